// The power profile for `tw fix` through a stand-in powerprofilesctl first on the search path,
// which keeps the active profile in a file of its own folder.

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix_apply.h"
#include "fix_power.h"
#include "fix_test_support.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tw::test::FakePowerTool;
using tw::test::read_file;
using tw::test::TempDir;
using tw::test::write_bytes;

// The old profile comes first, then the new one: apply switches to the second and undo returns to
// the first.
const tw::fix::PowerPlan leave_saver{"power-saver", "balanced"};

// The autostart part stays at its defaults, as the power tests need only the search path.
tw::fix::Levers levers(std::string search_path) { return tw::fix::Levers{{}, std::move(search_path)}; }

// Folds success and failure into one string. The prefix keeps a failure from passing for a success
// message with the same text.
std::string said(const tw::fix::Undone& u) { return u.said ? *u.said : "error: " + u.said.error(); }

TEST(FixPower, ActiveProfileAsTheToolNamesIt) {
    for (const char* profile : {"power-saver", "balanced", "performance"}) {
        FakePowerTool tool(profile);
        EXPECT_EQ(tw::fix::active_profile(tool.search_path()), profile);
    }
    // Whatever it answers, trimmed; only power-saver is ever proposed for a change.
    FakePowerTool custom("  custom  ");
    EXPECT_EQ(tw::fix::active_profile(custom.search_path()), "custom");
}

TEST(FixPower, SwitchAndSwitchBack) {
    FakePowerTool tool("power-saver");
    ASSERT_TRUE(tw::fix::apply(leave_saver, levers(tool.search_path())));
    EXPECT_EQ(tool.profile(), "balanced");
    const auto undone = tw::fix::undo(leave_saver, levers(tool.search_path()));
    EXPECT_EQ(said(undone), "switched back to power-saver");
    // `left` holds what a later undo would still have to do, so it is empty after a full success.
    EXPECT_FALSE(undone.left);
    EXPECT_EQ(tool.profile(), "power-saver");

    // The active profile is power-saver here, not the plan's new profile balanced. Undo still
    // switches to the plan's old profile, without requiring that the plan's change is still in
    // effect.
    const auto other = tw::fix::undo(tw::fix::PowerPlan{"performance", "balanced"}, levers(tool.search_path()));
    EXPECT_EQ(said(other), "switched back to performance");
    EXPECT_EQ(tool.profile(), "performance");
}

TEST(FixPower, FailuresNameTheToolAndChangeNothing) {
    FakePowerTool tool("power-saver");
    TempDir empty;
    struct Case {
        const char* what;
        tw::fix::PowerPlan action;
        std::string search_path;
        std::string error;
        bool may_pass;  // kept for another undo
    };
    // The last two cases use the path of the working tool, so the profile name alone makes them
    // fail. Names must match exactly: capitals or a space instead of the hyphen are refused. The
    // message names the profile being switched to, hence Balanced and not Power saver.
    const Case cases[] = {
        {"no tool on the path", leave_saver, empty.path().string(),
         "couldn't run powerprofilesctl: No such file or directory (os error 2)", true},
        {"no path at all", leave_saver, "", "couldn't run powerprofilesctl: No such file or directory (os error 2)",
         true},
        {"a name that is no profile", tw::fix::PowerPlan{"--help", "--help"}, tool.search_path(),
         "there is no power profile named --help", false},
        {"a profile's name in another form", tw::fix::PowerPlan{"Power saver", "Balanced"}, tool.search_path(),
         "there is no power profile named Balanced", false},
    };
    for (const auto& c : cases) {
        const auto r = tw::fix::apply(c.action, levers(c.search_path));
        // Stops the test on an unexpected success, since `error()` may be read only from a failed
        // result.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_EQ(tool.profile(), "power-saver") << c.what;
    }
    for (const auto& c : cases) {
        // Undo targets the old profile, so the plan is turned round to make it try the same name
        // apply just did. That is why one expected error serves both loops: the fourth case again
        // fails on Balanced.
        const tw::fix::PowerPlan back{c.action.new_profile, c.action.old_profile};
        const auto u = tw::fix::undo(back, levers(c.search_path));
        EXPECT_EQ(said(u), "error: " + c.error) << c.what;
        // A missing tool leaves the plan to be tried again, while an unknown profile name leaves
        // nothing, as repeating it could not succeed.
        EXPECT_EQ(u.left.has_value(), c.may_pass) << c.what;
        EXPECT_EQ(tool.profile(), "power-saver") << c.what;
    }

    // No daemon: the tool's own message, trimmed.
    FakePowerTool no_daemon(std::nullopt);
    const auto r = tw::fix::active_profile(no_daemon.search_path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to communicate with power-profiles-daemon");
    // Apply passes on the tool's message unchanged, just as reading the active profile does.
    EXPECT_EQ(tw::fix::apply(leave_saver, levers(no_daemon.search_path())).error(),
              "Failed to communicate with power-profiles-daemon");
}

TEST(FixLevers, ComeFromTheEnvironment) {
    FakePowerTool tool("power-saver");
    TempDir dir;
    // Only the path is made up here; the folder is not created, so apply has to create it along
    // with its autostart folder.
    const fs::path config = dir.path() / "config";
    const fs::path xdg = dir.path() / "xdg";
    fs::create_directories(xdg / "autostart");
    write_bytes(xdg / "autostart" / "sync.desktop", "[Desktop Entry]\nExec=sync\n");
    const std::string path = tool.bin().string() + ":/usr/bin:/bin";
    // The variables have to be set before `from_process()` reads them below.
    const tw::test::ScopedEnv env[] = {{"PATH", path.c_str()},
                                       {"XDG_CONFIG_HOME", config.c_str()},
                                       {"XDG_CONFIG_DIRS", xdg.c_str()},
                                       {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
                                       {"HOME", (dir.path() / "home").c_str()}};
    // This local variable hides the `levers()` helper for the rest of the test.
    const auto levers = tw::fix::Levers::from_process();
    EXPECT_EQ(levers.search_path, path);
    EXPECT_EQ(levers.autostart.search_path, path);
    // The desktop list is split at the colons, keeping order and letter case.
    EXPECT_EQ(levers.autostart.desktops, (std::vector<std::string>{"ubuntu", "GNOME"}));

    ASSERT_TRUE(tw::fix::apply(leave_saver, levers));
    EXPECT_EQ(tool.profile(), "balanced");
    ASSERT_TRUE(tw::fix::apply(tw::fix::Startup{"sync.desktop"}, levers));
    // The entry itself lives in the system-wide folder. Disabling it writes a file of the same
    // name in the user's folder, which takes precedence under the XDG autostart rules.
    EXPECT_TRUE(fs::exists(config / "autostart" / "sync.desktop"));

    EXPECT_EQ(said(tw::fix::undo(tw::fix::Startup{"sync.desktop"}, levers)),
              "\"sync.desktop\" will start at login again");
    // Undo removes the user's file again, so the system-wide entry applies once more.
    EXPECT_FALSE(fs::exists(config / "autostart" / "sync.desktop"));
    EXPECT_EQ(said(tw::fix::undo(leave_saver, levers)), "switched back to power-saver");
    EXPECT_EQ(tool.profile(), "power-saver");
}

}  // namespace
