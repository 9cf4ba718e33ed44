// Power plans for `tw fix` through a stand-in powerprofilesctl first on the search path, which
// keeps the active profile in a file of its temporary folder.

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix_apply.h"
#include "fix_power.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tw::test::read_file;
using tw::test::TempDir;
using tw::test::write_bytes;

constexpr const char* saver_guid = "a1841308-3541-4fab-bc81-f71556f20b4a";
constexpr const char* balanced_guid = "381b4222-f694-41f0-9685-ff5bb260df2e";

// powerprofilesctl as the daemon's tool answers: "get" prints the profile, "set" changes it.
// Without its state file it behaves as when the daemon is not running.
const std::string fake_tool = R"(#!/bin/sh
state="$(dirname "$0")/profile"
[ -f "$state" ] || { echo "  Failed to communicate with power-profiles-daemon  " >&2; exit 1; }
case "$1" in
  get) cat "$state"; echo ;;
  set)
    case "$2" in
      power-saver|balanced|performance) printf %s "$2" > "$state" ;;
      *) echo "invalid profile $2" >&2; exit 1 ;;
    esac ;;
  *) exit 2 ;;
esac
)";

struct FakeTool {
    TempDir dir;
    fs::path bin = dir.path() / "bin";
    fs::path state = bin / "profile";

    explicit FakeTool(std::optional<std::string> profile) {
        fs::create_directories(bin);
        write_bytes(bin / "powerprofilesctl", fake_tool);
        fs::permissions(bin / "powerprofilesctl", fs::perms::owner_all);
        if (profile) write_bytes(state, *profile);
    }
    // Our folder first, then an empty one, as a PATH value.
    std::string search_path() const { return fmt::format("{}:{}", bin.string(), (dir.path() / "none").string()); }
    tw::fix::Levers levers() const { return tw::fix::Levers{{}, search_path()}; }
};

const tw::fix::PowerPlan leave_saver{saver_guid, "Power saver", balanced_guid, "Balanced"};

TEST(FixPower, ProfileTable) {
    struct Case {
        const char* profile;
        const char* guid;
        const char* name;
    };
    const Case cases[] = {
        {"power-saver", saver_guid, "Power saver"},
        {"balanced", balanced_guid, "Balanced"},
        {"performance", "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", "High performance"},
    };
    ASSERT_EQ(std::size(cases), tw::fix::power_schemes.size());
    for (const auto& c : cases) {
        const auto s = tw::fix::scheme_of_profile(c.profile);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->guid, c.guid);
        EXPECT_EQ(s->name, c.name);
        EXPECT_EQ(tw::fix::scheme_of_guid(c.guid)->profile, c.profile);
    }
    EXPECT_EQ(tw::fix::scheme_of_guid("A1841308-3541-4FAB-BC81-F71556F20B4A")->profile, "power-saver");
    EXPECT_FALSE(tw::fix::scheme_of_profile("Balanced"));
    EXPECT_FALSE(tw::fix::scheme_of_guid("a1841308-3541-4fab-bc81-f71556f20b4"));
}

TEST(FixPower, ActiveSchemeInTheFormOfThePowerConfigurationTool) {
    FakeTool tool("power-saver");
    const std::string get[] = {"/getactivescheme"};
    const auto r = tw::fix::powercfg(get, tool.search_path());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, fmt::format("Power Scheme GUID: {}  (Power saver)\n", saver_guid));

    write_bytes(tool.state, "custom");
    const auto unknown = tw::fix::powercfg(get, tool.search_path());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "powerprofilesctl reports an unknown power profile: custom");
}

TEST(FixPower, SwitchAndSwitchBack) {
    FakeTool tool("power-saver");
    ASSERT_TRUE(tw::fix::apply(leave_saver, tool.levers()));
    EXPECT_EQ(read_file(tool.state), "balanced");
    const auto undone = tw::fix::undo(leave_saver, tool.levers());
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(*undone, "switched back to Power saver");
    EXPECT_EQ(read_file(tool.state), "power-saver");

    // A scheme that was read without a name is switched back to all the same.
    const auto nameless = tw::fix::undo(
        tw::fix::PowerPlan{"8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C", "", balanced_guid, "Balanced"}, tool.levers());
    ASSERT_TRUE(nameless);
    EXPECT_EQ(*nameless, "switched back to ");
    EXPECT_EQ(read_file(tool.state), "performance");
}

TEST(FixPower, FailuresNameTheToolAndChangeNothing) {
    FakeTool tool("power-saver");
    TempDir empty;
    struct Case {
        const char* what;
        tw::fix::PowerPlan action;
        std::string search_path;
        std::string error;
    };
    const Case cases[] = {
        {"no tool on the path", leave_saver, empty.path().string(),
         "couldn't run powerprofilesctl: No such file or directory (os error 2)"},
        {"no path at all", leave_saver, "", "couldn't run powerprofilesctl: No such file or directory (os error 2)"},
        {"a scheme without a profile", tw::fix::PowerPlan{saver_guid, "Power saver", "0000", "Other"},
         tool.search_path(), "no power profile stands for the power scheme 0000"},
    };
    for (const auto& c : cases) {
        const auto r = tw::fix::apply(c.action, tw::fix::Levers{{}, c.search_path});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_EQ(read_file(tool.state), "power-saver") << c.what;
    }
    const auto undo = tw::fix::undo(leave_saver, tw::fix::Levers{{}, empty.path().string()});
    ASSERT_FALSE(undo);
    EXPECT_EQ(undo.error(), "couldn't run powerprofilesctl: No such file or directory (os error 2)");

    // No daemon: the tool's own message, trimmed.
    FakeTool no_daemon(std::nullopt);
    const std::string get[] = {"/getactivescheme"};
    const auto r = tw::fix::powercfg(get, no_daemon.search_path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to communicate with power-profiles-daemon");
    EXPECT_EQ(tw::fix::apply(leave_saver, no_daemon.levers()).error(),
              "Failed to communicate with power-profiles-daemon");
}

// Sets environment variables of this test process and puts the old values back at the end.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(FixLevers, ComeFromTheEnvironment) {
    FakeTool tool("power-saver");
    const fs::path config = tool.dir.path() / "config";
    const fs::path xdg = tool.dir.path() / "xdg";
    fs::create_directories(xdg / "autostart");
    write_bytes(xdg / "autostart" / "sync.desktop", "[Desktop Entry]\nExec=sync\n");
    const ScopedEnv env{{"PATH", tool.bin.string() + ":/usr/bin:/bin"},
                        {"XDG_CONFIG_HOME", config.string()},
                        {"XDG_CONFIG_DIRS", xdg.string()},
                        {"HOME", (tool.dir.path() / "home").string()}};
    const auto levers = tw::fix::Levers::from_process();

    ASSERT_TRUE(tw::fix::apply(leave_saver, levers));
    EXPECT_EQ(read_file(tool.state), "balanced");
    ASSERT_TRUE(tw::fix::apply(tw::fix::Startup{"sync.desktop"}, levers));
    EXPECT_TRUE(fs::exists(config / "autostart" / "sync.desktop"));

    EXPECT_EQ(tw::fix::undo(tw::fix::Startup{"sync.desktop"}, levers).value(),
              "\"sync.desktop\" will start at login again");
    EXPECT_FALSE(fs::exists(config / "autostart" / "sync.desktop"));
    EXPECT_EQ(tw::fix::undo(leave_saver, levers).value(), "switched back to Power saver");
    EXPECT_EQ(read_file(tool.state), "power-saver");
}

}  // namespace
