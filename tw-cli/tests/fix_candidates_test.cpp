// What `tw fix` proposes from a watch of the machine: the candidates and their thresholds, the
// never-touch lists, what is said of a busy program that is not proposed, the power profile,
// start-at-login entries and the --only filter.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "child.h"
#include "fix_candidates.h"
#include "fix_priority.h"
#include "temp_dir.h"
#include "tw/unicode.h"

namespace {

namespace fs = std::filesystem;
using tw::fix::Proposal;
using tw::test::TempDir;
using tw::test::write_bytes;
using Shares = std::vector<std::pair<std::string, float>>;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// The threshold of 15 is inclusive. The never-touch names are taken out before the limit of two is
// applied: with dwm.exe at 90, a at 30, plasmashell at 25 and b at 20, the result is a and b, not
// a alone.
TEST(FixCandidates, PriorityCandidatesFromTheWatch) {
    struct Case {
        const char* what;
        Shares top;
        Shares want;
    };
    // gnome-session-b is a name cut to 15 bytes, the most the kernel keeps in comm. Names are
    // compared as a whole, so xorg2 and tw-cli-tests do not fall under the entries they begin
    // with.
    const Case cases[] = {
        {"15.0 is enough, 14.99 is not", {{"a", 15.0f}, {"b", 14.99f}}, {{"a", 15.0f}}},
        {"a share that is not a number is passed over", {{"a", nan_f}, {"b", 20.0f}}, {{"b", 20.0f}}},
        {"at most two, biggest first", {{"a", 60}, {"b", 40}, {"c", 30}}, {{"a", 60}, {"b", 40}}},
        {"the system's and the desktop's processes in any letter case",
         {{"EXPLORER.EXE", 90},
          {"SvcHost.exe", 80},
          {"tw-gui.exe", 70},
          {"tw", 65},
          {"Xorg", 60},
          {"gnome-shell", 55},
          {"kwin_wayland", 50},
          {"pipewire", 45},
          {"systemd", 44},
          {"gnome-session-b", 43},
          {"make", 30}},
         {{"make", 30}}},
        {"never-touch names take no place",
         {{"dwm.exe", 90}, {"a", 30}, {"plasmashell", 25}, {"b", 20}},
         {{"a", 30}, {"b", 20}}},
        {"a name only like a never-touch one is a candidate",
         {{"tw-cli-tests", 30}, {"xorg2", 20}},
         {{"tw-cli-tests", 30}, {"xorg2", 20}}},
        {"nothing measured", {}, {}},
    };
    // The shares are compared exactly: they are passed on as measured, not rounded.
    for (const auto& c : cases) EXPECT_EQ(tw::fix::priority_candidates(c.top), c.want) << c.what;
}

// Checks the list itself. It must have no doubles, be in lower case because looked-up names are
// lower-cased, and keep the entries named below. Adding a Linux name needs no change here as long
// as it has at most 15 bytes.
TEST(FixCandidates, NeverTouchList) {
    // These names may be longer than 15 bytes, as "system idle process" is with 19. They have to
    // be in the list, so removing one of them there fails this test.
    const std::set<std::string_view> windows{
        "system",       "system idle process", "registry",     "memory compression", "smss.exe",    "csrss.exe",
        "wininit.exe",  "winlogon.exe",        "services.exe", "lsass.exe",          "svchost.exe", "dwm.exe",
        "explorer.exe", "fontdrvhost.exe",     "audiodg.exe",  "msmpeng.exe",        "tw",          "tw.exe",
        "tw-gui",       "tw-gui.exe"};
    std::set<std::string_view> listed;
    for (const auto name : tw::fix::never_touch) {
        // insert reports false for a name it already holds, which is how a double is found.
        EXPECT_TRUE(listed.insert(name).second) << name << " twice";
        EXPECT_EQ(tw::unicode::lower(name), name) << name;
        // A Linux name is the kernel's comm, which holds at most 15 bytes; a longer entry never matches.
        EXPECT_TRUE(windows.contains(name) || name.size() <= 15) << name;
    }
    for (const auto name : windows) EXPECT_TRUE(listed.contains(name)) << name;
    // Full Unicode lower-casing, not only A-Z.
    EXPECT_TRUE(tw::fix::on_never_touch("SYSTEM IDLE PROCESS"));
    // The name has to match as a whole: a trailing space makes it a different one, and nothing is
    // trimmed.
    EXPECT_FALSE(tw::fix::on_never_touch("system "));
}

TEST(FixCandidates, NeverTouchEntries) {
    // One row for each of the desktop's own parts.
    const char* parts[] = {
        "at-spi-dbus-bus.desktop",
        "xdg-user-dirs.desktop",
        "xdg-user-dirs-kde.desktop",
        "user-dirs-update-gtk.desktop",
        "gnome-keyring-pkcs11.desktop",
        "gnome-keyring-secrets.desktop",
        "gnome-keyring-ssh.desktop",
        "pam_kwallet_init.desktop",
        "polkit-gnome-authentication-agent-1.desktop",
        "polkit-kde-authentication-agent-1.desktop",
        "polkit-mate-authentication-agent-1.desktop",
        "lxpolkit.desktop",
        "lxqt-policykit-agent.desktop",
        "xfce-polkit.desktop",
        "pulseaudio.desktop",
        "pipewire.desktop",
        "pipewire-pulse.desktop",
        "wireplumber.desktop",
        "org.gnome.SettingsDaemon.Power.desktop",
        "org.gnome.SettingsDaemon.MediaKeys.desktop",
        "gnome-shell-overrides-migration.desktop",
        "geoclue-demo-agent.desktop",
        "mate-settings-daemon.desktop",
        "xfsettingsd.desktop",
        "xdg-desktop-portal-gtk.desktop",
        "im-launch.desktop",
        "ibus.desktop",
        "fcitx.desktop",
        "fcitx5.desktop",
        "org.fcitx.Fcitx5.desktop",
        "AT-SPI-DBUS-BUS.desktop",
    };
    for (const char* file : parts) EXPECT_TRUE(tw::fix::on_never_touch_entries(file)) << file;
    for (const char* file : {"nextcloud.desktop", "at-spi-dbus-bus.desktop~", "my-xdg-user-dirs.desktop",
                             "org.gnome.Evolution-alarm-notify.desktop", "pulseaudio-x.desktop"}) {
        EXPECT_FALSE(tw::fix::on_never_touch_entries(file)) << file;
    }
    // Every entry of the list is matched by a row above.
    for (const auto pattern : tw::fix::never_touch_entries) {
        const bool covered = std::any_of(std::begin(parts), std::end(parts), [&](std::string_view file) {
            return pattern.ends_with('*') ? file.starts_with(pattern.substr(0, pattern.size() - 1)) : file == pattern;
        });
        EXPECT_TRUE(covered) << pattern;
    }
}

TEST(FixCandidates, ProposalsAndTheirTexts) {
    const auto p = tw::fix::priority_proposal({"make", 37.5f}, tw::fix::PriorityScan{{{10, 0}, {12, 0}}, 1, 0});
    ASSERT_TRUE(p.proposal);
    EXPECT_FALSE(p.not_proposed) << "some of it can be lowered";
    EXPECT_EQ(p.proposal->text,
              "Lower the priority of make (2 process(es)); together they used 38% of the CPU, so other programs "
              "stay responsive");
    EXPECT_EQ(p.proposal->action, tw::fix::Action(tw::fix::Priority{"make", {{10, 0}, {12, 0}}}));
    EXPECT_FALSE(p.proposal->only_when_named);
    // None of it at normal priority (say lowered by an earlier run), or another user's: nothing.
    const auto none = tw::fix::priority_proposal({"make", 50}, tw::fix::PriorityScan{});
    EXPECT_FALSE(none.proposal);
    EXPECT_FALSE(none.not_proposed);

    const auto stuck = tw::fix::priority_proposal({"burner", 26.4f}, tw::fix::PriorityScan{{}, 4, 0});
    EXPECT_FALSE(stuck.proposal);
    EXPECT_EQ(stuck.not_proposed,
              "Not proposed: burner used 26% of the CPU, but its priority could not be set back after lowering it: "
              "RLIMIT_NICE is 0 for its 4 process(es), and setting nice 10 back to 0 takes RLIMIT_NICE 20 (a \"nice "
              "0\" limit for you in /etc/security/limits.conf) or CAP_SYS_NICE");
    const auto unknown = tw::fix::priority_proposal({"burner", 26.4f}, tw::fix::PriorityScan{{}, 1, std::nullopt});
    EXPECT_EQ(unknown.not_proposed,
              "Not proposed: burner used 26% of the CPU, but its priority could not be set back after lowering it: "
              "setting nice 10 back to 0 takes RLIMIT_NICE 20 (a \"nice 0\" limit for you in "
              "/etc/security/limits.conf) or CAP_SYS_NICE");

    using tw::fix::AutostartEntry;
    const std::vector<AutostartEntry> entries{
        {"nextcloud.desktop", "Nextcloud", true}, {"sync.desktop", "", true}, {"App.desktop", "App", true}};
    const auto s = tw::fix::startup_proposals(entries);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], (Proposal{"Don't start \"Nextcloud\" (nextcloud.desktop) at login (you can turn it back on)",
                              tw::fix::Startup{"nextcloud.desktop"}, true}));
    EXPECT_EQ(s[1].text, "Don't start \"sync.desktop\" at login (you can turn it back on)");
    EXPECT_EQ(s[2].text, "Don't start \"App\" at login (you can turn it back on)");
}

TEST(FixCandidates, PowerSaverIsLeftOnlyOnMains) {
    const auto p = tw::fix::power_proposal("power-saver", true);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text, "Switch from Power saver to Balanced; you're plugged in, and Power saver caps CPU speed");
    EXPECT_EQ(p->action, tw::fix::Action(tw::fix::PowerPlan{"power-saver", "balanced"}));
    EXPECT_FALSE(p->only_when_named);

    EXPECT_FALSE(tw::fix::power_proposal("power-saver", false));         // on battery
    EXPECT_FALSE(tw::fix::power_proposal("power-saver", std::nullopt));  // no system battery: mains state unknown
    EXPECT_FALSE(tw::fix::power_proposal("balanced", true));
    EXPECT_FALSE(tw::fix::power_proposal("Power saver", true));
    EXPECT_FALSE(tw::fix::power_proposal(std::nullopt, true));
}

TEST(FixCandidates, KindFilter) {
    const Proposal priority{"", tw::fix::Priority{}, false};
    const Proposal power{"", tw::fix::PowerPlan{}, false};
    const Proposal startup{"", tw::fix::Startup{}, true};
    struct Case {
        std::vector<std::string> only;
        bool priority, power, startup;
    };
    const Case cases[] = {
        {{}, true, true, false},
        {{"startup"}, false, false, true},
        {{"startup", "priority"}, true, false, true},
        {{"cpu"}, false, false, false},
        {{"Priority", "power "}, false, false, false},
        {{"memory", "power"}, false, true, false},
    };
    for (const auto& c : cases) {
        const std::string what = fmt::format("--only {}", fmt::join(c.only, ","));
        EXPECT_EQ(tw::fix::kind_filter(c.only, priority), c.priority) << what;
        EXPECT_EQ(tw::fix::kind_filter(c.only, power), c.power) << what;
        EXPECT_EQ(tw::fix::kind_filter(c.only, startup), c.startup) << what;
    }
}

TEST(FixCandidates, StartupEntriesThatStartInThisSession) {
    TempDir dir;
    const fs::path user = dir.path() / "config" / "autostart";
    const fs::path sys = dir.path() / "xdg" / "autostart";
    fs::create_directories(user);
    fs::create_directories(sys);
    const std::string entry = "[Desktop Entry]\nType=Application\nExec=x\n";
    write_bytes(sys / "on.desktop", entry);
    write_bytes(sys / "off.desktop", entry + "Hidden=true\n");
    write_bytes(sys / "hidden-by-user.desktop", entry);
    write_bytes(user / "hidden-by-user.desktop", entry + "Hidden=true\n");
    write_bytes(user / "mine.desktop", entry);
    write_bytes(user / "tarnwick.desktop", entry);  // our own start at login
    write_bytes(sys / "kde-only.desktop", entry + "OnlyShowIn=KDE;\n");
    write_bytes(sys / "not-gnome.desktop", entry + "NotShowIn=GNOME;\n");
    write_bytes(sys / "gnome-off.desktop", entry + "X-GNOME-Autostart-enabled=false\n");
    write_bytes(sys / "missing.desktop", entry + "TryExec=fixcand-no-such-program\n");
    write_bytes(sys / "at-spi-dbus-bus.desktop", entry + "Name=AT-SPI D-Bus Bus\n");
    write_bytes(user / "gnome-keyring-ssh.desktop", entry);
    const auto dirs = tw::fix::AutostartDirs::from({.xdg_config_home = (dir.path() / "config").string(),
                                                    .xdg_config_dirs = (dir.path() / "xdg").string(),
                                                    .home = (dir.path() / "home").string(),
                                                    .xdg_current_desktop = "GNOME",
                                                    .path = (dir.path() / "bin").string()});
    std::vector<std::string> files;
    for (const auto& e : tw::fix::startup_entries(dirs)) files.push_back(e.file);
    EXPECT_EQ(files, (std::vector<std::string>{"mine.desktop", "on.desktop"}));
}

// The limit of two counts candidates: a candidate without a process to lower still takes its
// place, and the third program is not considered.
TEST(FixCandidates, ProposalsFromTheLiveProcessTable) {
    if (!tw::fix::can_raise_to(static_cast<std::uint32_t>(::getpid()), 0)) {
        GTEST_SKIP() << "this process may not raise priorities (no CAP_SYS_NICE)";
    }
    if (::getpriority(PRIO_PROCESS, 0) != 0) GTEST_SKIP() << "the test runs below normal priority";
    TempDir dir;
    tw::test::NamedChild second(dir.path(), "fixcand-second", TW_FIX_HELPER, {"threads"});
    tw::test::NamedChild third(dir.path(), "fixcand-third", TW_FIX_HELPER, {"threads"});
    ASSERT_GT(second.pid(), 0);
    ASSERT_GT(third.pid(), 0);

    tw::fix::Measure before;
    before.top = {{"fixcand-gone", 50}, {"FixCand-Second", 40}, {"fixcand-third", 30}};
    before.top_mem = {{"fixcand-gone", 0}, {"FixCand-Second", 0}, {"fixcand-third", 0}};
    const tw::fix::Levers levers{tw::fix::AutostartDirs{}, (dir.path() / "no-tools").string()};
    const auto got = tw::fix::proposals(before, levers);
    ASSERT_EQ(got.offered.size(), 1u);
    EXPECT_TRUE(got.not_proposed.empty());
    EXPECT_EQ(got.offered[0].text,
              "Lower the priority of FixCand-Second (1 process(es)); together they used 40% of the CPU, so other "
              "programs stay responsive");
    EXPECT_EQ(got.offered[0].action, tw::fix::Action(tw::fix::Priority{"FixCand-Second", {{second.upid(), 0}}}));
}

}  // namespace
