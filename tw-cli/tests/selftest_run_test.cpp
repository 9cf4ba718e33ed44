// `tw selftest` end to end, for runs that load nothing: ids that name no scenario, the clean-up
// of old scratch files, and the whole report of an empty run.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e.h"
#include "selftest_logic.h"

namespace fs = std::filesystem;
namespace st = tw::selftest;

namespace {

// Creates the file with the given size and moves both its access and modification times back by
// age. A failed ASSERT here leaves only this helper, not the calling test.
void old_file(const fs::path& p, std::size_t bytes, std::chrono::minutes age) {
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    const struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(SelftestRun, NothingToRunStillReportsAndSucceeds) {
    const std::vector<st::NotRun> not_run = {{"memory", st::memory_skip_reason}};
    const std::string empty_report = st::report({}, not_run, false);
    // The runs below are compared with text from the same st::report, so this literal pins the
    // wording. Without it, a wrong report would match itself.
    ASSERT_NE(empty_report.find("Detected 0 of 0 induced slowdowns (0 as the top explanation). False "
                                "alarms on a quiet machine: 0.\n"),
              std::string::npos);
    // Ids are compared whole and case-sensitively; unknown ones are ignored without a message.
    const std::vector<std::vector<std::string>> runs = {
        {"selftest", "--only", "Control"},
        {"selftest", "--only", "cpu"},
        {"selftest", "--only", "nothing,cpu_hog_x", "--only", "memory"},
    };
    for (const auto& args : runs) {
        tw::test::Sandbox sb;
        const auto r = tw::test::run_tw(sb, args);
        EXPECT_EQ(r.exit_code, 0) << args[2] << ": " << r.err;
        EXPECT_EQ(r.err, "") << args[2];
        EXPECT_EQ(r.out, st::opening(false) + empty_report) << args[2];
    }
}

TEST(SelftestRun, CleansUpOldScratchFilesFirst) {
    tw::test::Sandbox sb;
    // Of the three files, only this one is both old enough and named with digits alone. At 5
    // minutes the second is too recent, and the third has a letter in its number, so its 60
    // minutes do not matter. The 5 bytes beyond 2 MiB must not show in the reported size.
    old_file(sb.tmp() / "tw-selftest-123.tmp", 2 * 1024 * 1024 + 5, std::chrono::minutes(11));
    old_file(sb.tmp() / "tw-selftest-124.tmp", 1000, std::chrono::minutes(5));
    old_file(sb.tmp() / "tw-selftest-12a.tmp", 1000, std::chrono::minutes(60));
    const auto r = tw::test::run_tw(sb, {"selftest", "--only", "none"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With no newline in the output, npos + 1 wraps to 0 and the comparison fails on an empty
    // string instead of throwing.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "Cleaned up 2 MB of scratch files left by earlier selftest runs.\n");
    EXPECT_NE(r.out.find(st::opening(false)), std::string::npos);
    EXPECT_FALSE(fs::exists(sb.tmp() / "tw-selftest-123.tmp"));
    EXPECT_TRUE(fs::exists(sb.tmp() / "tw-selftest-124.tmp"));
    EXPECT_TRUE(fs::exists(sb.tmp() / "tw-selftest-12a.tmp"));

    // Same sandbox, so the two kept files are still there and must not be announced either.
    const auto again = tw::test::run_tw(sb, {"selftest", "--only", "none"});
    EXPECT_EQ(again.out.find("Cleaned up"), std::string::npos) << "nothing left to clean";
}

}  // namespace
