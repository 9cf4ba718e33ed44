// The update's libraries: opened by name when an update needs them, named when they can't be, and
// never mapped by the recorder.

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "tw/recorder_check.h"
#include "update_libraries.h"
#include "update_settings.h"

namespace {

namespace fs = std::filesystem;
namespace settings = tw::update::build_settings;
using namespace std::chrono_literals;
using tw::test::read_file;
using tw::test::run_tw;
using tw::test::Sandbox;

template <typename T>
std::string error_of(const std::expected<T, std::string>& loaded) {
    return loaded ? std::string() : loaded.error();
}

TEST(UpdateLibraries, EachOpensByItsSonameAndOneMissingOrWrongIsNamed) {
    const std::string curl(settings::libcurl);
    const std::string crypto(settings::libcrypto);
    const std::string ssl(settings::libssl);
    const std::string zip(settings::libzip);
    const struct {
        const char* what;
        std::function<std::string()> load;
        std::string starts;  // empty: loaded
        std::string ends = "";
    } cases[] = {
        {"libcurl", [&] { return error_of(tw::update::load_curl(curl)); }, ""},
        {"libcrypto", [&] { return error_of(tw::update::load_crypto(crypto)); }, ""},
        {"libssl", [&] { return error_of(tw::update::load_ssl(ssl)); }, ""},
        {"libzip", [&] { return error_of(tw::update::load_zip(zip)); }, ""},
        {"a library that is not there", [] { return error_of(tw::update::load_zip("libtw-absent.so.9")); },
         "can't load libtw-absent.so.9, which `tw update` needs to unpack releases: libtw-absent.so.9: cannot open "
         "shared object file: No such file or directory"},
        {"a library without the entry points", [&] { return error_of(tw::update::load_curl(zip)); },
         fmt::format("can't load {}, which `tw update` needs to download releases: ", zip),
         "undefined symbol: curl_global_init"},
    };
    for (const auto& c : cases) {
        const std::string error = c.load();
        if (c.starts.empty()) {
            EXPECT_EQ(error, "") << c.what;
            continue;
        }
        EXPECT_TRUE(error.starts_with(c.starts)) << c.what << ": " << error;
        EXPECT_TRUE(error.ends_with(c.ends)) << c.what << ": " << error;
    }
}

// The recorder, like every command but `tw update`, starts without the network, TLS and archive
// libraries, and none of them comes in while it records.
TEST(UpdateLibraries, TheRecorderMapsNoneOfThem) {
    Sandbox sb;
    const std::string db = sb.db().string();
    // A failed test leaves no recorder behind.
    struct Guard {
        fs::path db;
        ~Guard() {
            if (const auto pid = tw::recorder::recorder_pid(db)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
        }
    } guard{sb.db()};
    const auto started = run_tw(sb, {"--db", db, "start", "--quiet"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto pid = tw::recorder::recorder_pid(sb.db());
    ASSERT_TRUE(pid);

    // Past its first samples and the clean-up after them.
    std::this_thread::sleep_for(2500ms);
    const std::string maps = read_file(fmt::format("/proc/{}/maps", *pid));
    ASSERT_NE(maps.find("libsqlite3"), std::string::npos) << "the maps show the libraries it uses";
    for (const auto name : {settings::libcurl, settings::libcrypto, settings::libssl, settings::libzip}) {
        EXPECT_EQ(maps.find(name), std::string::npos) << name;
    }
    EXPECT_EQ(run_tw(sb, {"--db", db, "stop"}).exit_code, 0);
}

}  // namespace
