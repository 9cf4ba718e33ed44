// What `tw fix` proposes from a watch of the machine: the candidates and their thresholds, the
// never-touch list, the power scheme line, start-at-login entries and the --only filter.

#include <sys/resource.h>
#include <unistd.h>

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
using Sizes = std::vector<std::pair<std::string, double>>;

// A NaN compares false with every number, itself included, so it cannot reach a threshold, and a
// result that held one could not equal the expected list.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
// Both identifiers are in lower case, the form parse_active_scheme returns, so they also serve as
// the expected result for output in capitals.
constexpr const char* saver_guid = "a1841308-3541-4fab-bc81-f71556f20b4a";
constexpr const char* balanced_guid = "381b4222-f694-41f0-9685-ff5bb260df2e";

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

// The threshold here is 1024 MiB, inclusive. The foreground program is left out whatever its size
// and takes no place, so the next two programs move up.
TEST(FixCandidates, MemoryCandidatesFromTheWatch) {
    struct Case {
        const char* what;
        Sizes top_mem;
        // Absent when no foreground program is given; then no program gets an exemption for being
        // in use.
        std::optional<std::string_view> foreground;
        Sizes want;
    };
    const Case cases[] = {
        {"1024.0 MiB is enough, just below is not", {{"a", 1024.0}, {"b", 1023.99}}, {}, {{"a", 1024.0}}},
        {"at most two", {{"a", 4000}, {"b", 3000}, {"c", 2000}}, {}, {{"a", 4000}, {"b", 3000}}},
        {"the foreground program, by letter case only",
         {{"Firefox-ESR", 4000}, {"b", 3000}, {"c", 2000}},
         "firefox-esr",
         {{"b", 3000}, {"c", 2000}}},
        {"never-touch names", {{"MsMpEng.exe", 4000}, {"gnome-shell", 3000}, {"c", 2000}}, {}, {{"c", 2000}}},
        {"not a number", {{"a", std::nan("")}}, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::fix::memory_candidates(c.top_mem, c.foreground), c.want) << c.what;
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

TEST(FixCandidates, ProposalsAndTheirTexts) {
    constexpr std::uint32_t normal = tw::fix::normal_priority_class;
    constexpr std::uint32_t below = tw::fix::below_normal_priority_class;

    // Process 11 is already below normal and drops out, so the text speaks of two processes and
    // the action holds 10 and 12. The share of 37.5 is printed as 38.
    const auto p = tw::fix::priority_proposal({"make", 37.5f},
                                              std::vector<tw::fix::PidValue>{{10, normal}, {11, below}, {12, normal}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text,
              "Lower the priority of make (2 process(es)); together they used 38% of the CPU, so other programs "
              "stay responsive");
    // The action keeps each process with the class it had, not the one it is going to get.
    EXPECT_EQ(p->action, tw::fix::Action(tw::fix::Priority{"make", {{10, normal}, {12, normal}}}));
    EXPECT_FALSE(p->only_when_named);
    // Already lowered (say by an earlier run): nothing left to propose.
    EXPECT_FALSE(tw::fix::priority_proposal({"make", 50}, std::vector<tw::fix::PidValue>{{10, below}}));
    // Without a process to change there is no proposal, however high the share.
    EXPECT_FALSE(tw::fix::priority_proposal({"make", 50}, {}));

    // The size comes in MiB and is shown in units of 1024 of them: 2560 becomes 2.5 GB. Process 7
    // at 5 is kept and process 8 at 2 is dropped; with process 8 alone there is no proposal. The
    // 85.5 is printed as 86.
    const auto m = tw::fix::memory_proposal({"java", 2560.0}, std::vector<tw::fix::PidValue>{{7, 5}, {8, 2}}, 85.5f);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text,
              "Let the system page out java first: it holds 2.5 GB in the background while memory is 86% full, so "
              "the app you're using keeps its RAM");
    EXPECT_EQ(m->action, tw::fix::Action(tw::fix::MemPriority{"java", {{7, 5}}}));
    EXPECT_FALSE(tw::fix::memory_proposal({"java", 2560.0}, std::vector<tw::fix::PidValue>{{8, 2}}, 90));

    const std::vector<std::string> names{"a.desktop", "b.desktop"};
    const auto s = tw::fix::startup_proposals(names);
    ASSERT_EQ(s.size(), 2u);
    // The last member is true, unlike for the other kinds: a start-at-login entry is proposed just
    // when the user names that kind.
    EXPECT_EQ(s[0], (Proposal{"Don't start \"a.desktop\" at login (you can turn it back on)",
                              tw::fix::Startup{"a.desktop"}, true}));
}

TEST(FixCandidates, ActiveSchemeLine) {
    using tw::fix::ActiveScheme;
    struct Case {
        std::string output;
        std::optional<ActiveScheme> want;
    };
    // The identifier has to follow "GUID:", in capitals, and be exactly 36 characters long: 32
    // digits and 4 hyphens. It decides whether there is a result; the name is optional. If either
    // bracket is missing the name stays empty and the scheme still counts, and spaces inside the
    // brackets are trimmed.
    const Case cases[] = {
        {"Power Scheme GUID: a1841308-3541-4fab-bc81-f71556f20b4a  (Power saver)\n",
         ActiveScheme{saver_guid, "Power saver"}},
        {"Power Scheme GUID: A1841308-3541-4FAB-BC81-F71556F20B4A  (Power saver)",
         ActiveScheme{saver_guid, "Power saver"}},
        {"GUID:381b4222-f694-41f0-9685-ff5bb260df2e( Balanced )", ActiveScheme{balanced_guid, "Balanced"}},
        {"Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e", ActiveScheme{balanced_guid, ""}},
        {"Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced", ActiveScheme{balanced_guid, ""}},
        {"Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  Balanced)", ActiveScheme{balanced_guid, ""}},
        // The piece ends at a second "GUID:", brackets beyond it do not count.
        {"GUID: 381b4222-f694-41f0-9685-ff5bb260df2e GUID: (x)", ActiveScheme{balanced_guid, ""}},
        {"Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2  (Balanced)", std::nullopt},    // 35
        {"Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2ee  (Balanced)", std::nullopt},  // 37
        {"Power Scheme 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)", std::nullopt},
        {"Power Scheme guid: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::fix::parse_active_scheme(c.output), c.want) << c.output;
}

// The proposal needs both facts: the saver scheme is active and mains power is known to be on.
// Unknown mains power is treated like battery, so in doubt the user's choice stays.
TEST(FixCandidates, PowerSaverIsLeftOnlyOnMains) {
    const tw::fix::ActiveScheme saver{saver_guid, "Power saver"};
    const auto p = tw::fix::power_proposal(saver, true);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text, "Switch from Power saver to Balanced; you're plugged in, and Power saver caps CPU speed");
    // The action names the old scheme as well as the new one, so it holds what is needed to switch
    // back.
    EXPECT_EQ(p->action, tw::fix::Action(tw::fix::PowerPlan{saver_guid, "Power saver", balanced_guid, "Balanced"}));
    EXPECT_FALSE(p->only_when_named);

    EXPECT_FALSE(tw::fix::power_proposal(saver, false));         // on battery
    EXPECT_FALSE(tw::fix::power_proposal(saver, std::nullopt));  // no system battery: mains state unknown
    EXPECT_FALSE(tw::fix::power_proposal(tw::fix::ActiveScheme{balanced_guid, "Balanced"}, true));
    // Output that could not be parsed gives no scheme, and then nothing is proposed.
    EXPECT_FALSE(tw::fix::power_proposal(std::nullopt, true));
}

TEST(FixCandidates, KindFilter) {
    // The kind is taken from the type of the action, so the texts can stay empty here.
    const Proposal priority{"", tw::fix::Priority{}, false};
    const Proposal memory{"", tw::fix::MemPriority{}, false};
    const Proposal power{"", tw::fix::PowerPlan{}, false};
    const Proposal startup{"", tw::fix::Startup{}, true};
    struct Case {
        std::vector<std::string> only;
        bool priority, memory, power, startup;
    };
    // An empty filter lets through what is not marked only_when_named, which leaves out startup.
    // Once a filter is given it alone decides: naming startup shuts out the rest. Words are
    // compared exactly, so "Priority" and "power " match nothing, and neither does an unknown word
    // such as "cpu".
    const Case cases[] = {
        {{}, true, true, true, false},
        {{"startup"}, false, false, false, true},
        {{"startup", "priority"}, true, false, false, true},
        {{"cpu"}, false, false, false, false},
        {{"Priority", "power "}, false, false, false, false},
        {{"memory", "power"}, false, true, true, false},
    };
    for (const auto& c : cases) {
        const std::string what = fmt::format("--only {}", fmt::join(c.only, ","));
        EXPECT_EQ(tw::fix::kind_filter(c.only, priority), c.priority) << what;
        EXPECT_EQ(tw::fix::kind_filter(c.only, memory), c.memory) << what;
        EXPECT_EQ(tw::fix::kind_filter(c.only, power), c.power) << what;
        EXPECT_EQ(tw::fix::kind_filter(c.only, startup), c.startup) << what;
    }
}

TEST(FixCandidates, StartupEntriesThatAreOnNow) {
    TempDir dir;
    const fs::path user = dir.path() / "config" / "autostart";
    const fs::path sys = dir.path() / "xdg" / "autostart";
    fs::create_directories(user);
    fs::create_directories(sys);
    // Ends in a line break, so that an appended Hidden=true is a line of its own within the same
    // group.
    const std::string entry = "[Desktop Entry]\nType=Application\nExec=x\n";
    write_bytes(sys / "on.desktop", entry);
    write_bytes(sys / "off.desktop", entry + "Hidden=true\n");
    write_bytes(sys / "hidden-by-user.desktop", entry);
    write_bytes(user / "hidden-by-user.desktop", entry + "Hidden=true\n");
    write_bytes(user / "mine.desktop", entry);
    write_bytes(user / "tarnwick.desktop", entry);  // our own start at login
    const auto dirs = tw::fix::AutostartDirs::from({.xdg_config_home = (dir.path() / "config").string(),
                                                    .xdg_config_dirs = (dir.path() / "xdg").string(),
                                                    .home = (dir.path() / "home").string()});
    // Entries that are off already are left out, whether the system's file or the user's says so.
    // The two that remain come from different folders and are sorted by name together.
    EXPECT_EQ(tw::fix::startup_entries(dirs), (std::vector<std::string>{"mine.desktop", "on.desktop"}));
}

// The limit of two counts candidates: a candidate without a process to lower still takes its
// place, and the third program is not considered.
TEST(FixCandidates, ProposalsFromTheLiveProcessTable) {
    // Asks whether this process could bring a priority back up to 0. The expected proposal depends
    // on that right, so without it the test is skipped.
    if (!tw::fix::can_raise_to(static_cast<std::uint32_t>(::getpid()), 0)) {
        GTEST_SKIP() << "this process may not raise priorities (no CAP_SYS_NICE)";
    }
    // A child inherits the nice value of its parent. If this process did not run at 0, neither
    // would the two children, and the values expected below would not fit them.
    if (::getpriority(PRIO_PROCESS, 0) != 0) GTEST_SKIP() << "the test runs below normal priority";
    TempDir dir;
    // Both names stay within the 15 bytes that comm can hold, so they are found in the process
    // table uncut.
    tw::test::NamedChild second(dir.path(), "fixcand-second", TW_FIX_HELPER, {"threads"});
    tw::test::NamedChild third(dir.path(), "fixcand-third", TW_FIX_HELPER, {"threads"});
    ASSERT_GT(second.pid(), 0);
    ASSERT_GT(third.pid(), 0);

    tw::fix::Measure before;
    // All three shares are above 15, but the first two take both places. fixcand-gone has no
    // process and yields nothing, so one proposal remains. The second name differs from its
    // process in letter case and still has to find it.
    before.top = {{"fixcand-gone", 50}, {"FixCand-Second", 40}, {"fixcand-third", 30}};
    // Sizes of 0 are far below the 1024 MiB threshold, which keeps memory proposals out of the
    // result.
    before.top_mem = {{"fixcand-gone", 0}, {"FixCand-Second", 0}, {"fixcand-third", 0}};
    // There are no autostart folders, and the second path is never created, so the kinds that
    // depend on these have nothing to offer.
    const tw::fix::Levers levers{tw::fix::AutostartDirs{}, (dir.path() / "no-tools").string()};
    const auto got = tw::fix::proposals(before, levers);
    ASSERT_EQ(got.size(), 1u);
    // The text and the action use the name as the watch measured it, not as the process table
    // spells it.
    EXPECT_EQ(got[0].text,
              "Lower the priority of FixCand-Second (1 process(es)); together they used 40% of the CPU, so other "
              "programs stay responsive");
    EXPECT_EQ(got[0].action, tw::fix::Action(tw::fix::Priority{"FixCand-Second", {{second.upid(), 0x20}}}));
}

}  // namespace
