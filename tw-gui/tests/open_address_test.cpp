// The browser is started through a real xdg-open stand-in on a PATH of the test's own.

#include "open_address.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(OpenAddress, HandsTheAddressToXdgOpenAsOneArgument) {
    tw::test::TempDir dir{"tw-gui-open"};
    const fs::path got = dir.path() / "args";
    {
        std::ofstream script(dir.path() / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << got.string() << ".part'\nmv '" << got.string()
               << ".part' '" << got.string() << "'\n";
    }
    fs::permissions(dir.path() / "xdg-open", fs::perms::owner_all);

    // A shell would split this address and run what follows the semicolon.
    const std::string address = "https://example.invalid/a b;touch " + (dir.path() / "ran").string();
    ASSERT_TRUE(tw::gui::open_address(address, dir.path().string()));
    for (int i = 0; i < 200 && !fs::exists(got); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(got);
    std::string count;
    std::string arg;
    std::getline(in, count);
    std::getline(in, arg);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(arg, address);
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(OpenAddress, WithoutXdgOpenNothingHappens) {
    tw::test::TempDir dir{"tw-gui-open"};
    EXPECT_FALSE(tw::gui::open_address("https://example.invalid/", dir.path().string()));
    EXPECT_FALSE(tw::gui::open_address("https://example.invalid/", ""));
}

}  // namespace
