// `tw fix` end to end on this machine, in a sandbox: copies of `tw` under a name of this test's
// own keep processors busy. As this user, the test answers yes only to the question about them,
// "n" to every other one (the machine has other work whose programs may be proposed too). As an
// ordinary user of its own, only that user's burners can be changed at all. Start-at-login
// entries live in the sandbox's XDG folders.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "fix_autostart.h"
#include "fix_history.h"
#include "fix_priority.h"
#include "fix_test_support.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::test::Child;
using tw::test::Dialog;
using tw::test::EnvChanges;
using tw::test::OrdinaryUser;
using tw::test::read_file;
using tw::test::RunResult;
using tw::test::Sandbox;

// Starts real processor load and start-at-login entries inside a sandbox, runs the tw binary
// against them and checks its output, the nice values of the threads and the history file. The
// load comes from Burners, which also tells whether another process shares its name; converse
// relies on that before it accepts a change. The first test is one chain on the same burners: dry
// run, accept, undo, accept again with a kill, undo. Each step needs the state the one before it
// left, so their order matters. The other two tests use a sandbox of their own.
tw::test::RunOptions with(EnvChanges env, std::chrono::milliseconds timeout = 30s) {
    tw::test::RunOptions opts;
    opts.env = std::move(env);
    opts.timeout = timeout;
    return opts;
}

// About 40% of the machine: well past the 15% that makes a program a candidate, also when other
// work shares the processors.
std::size_t burner_count() {
    // sysconf returns -1 when it can't tell, and the max turns that into one processor. With 8
    // processors the result is ceil(3.2) = 4; with 2 it would be ceil(0.8) = 1, which the lower
    // bound raises to 2.
    const long n = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    return std::max<std::size_t>(2, static_cast<std::size_t>(std::ceil(0.4 * static_cast<double>(n))));
}

// A name no other test's burners have, within the 15 bytes of a process name.
std::string burner_name() { return fmt::format("burn{}", ::getpid()); }

// Copies of `tw` under burner_name(), each keeping one processor busy, started as `user` when
// given (with RLIMIT_NICE 0, at `nice`); killed when dropped.
class Burners {
public:
    Burners(const Sandbox& sb, std::size_t count, const OrdinaryUser* user = nullptr, int nice = 0)
        : name_(burner_name()) {
        const fs::path exe = sb.root() / name_;
        // A copy, not a link: the sandbox may be handed to another user, and the built `tw` stays ours.
        fs::copy_file(tw::test::tw_exe(), exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                 fs::perms::group_read | fs::perms::others_read);
        const auto opts = with(sb.env(), 15min);
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<std::string> args{"selftest-worker", "cpu", "--secs", "900"};
            if (nice != 0) {
                args.insert(args.begin(), {"-n", std::to_string(nice), exe.string()});
            }
            const fs::path program = nice != 0 ? fs::path("/usr/bin/nice") : exe;
            std::optional<OrdinaryUser::Command> cmd;
            if (user) cmd = user->command(program, args, 0);
            if (auto c = cmd ? Child::spawn(cmd->exe, cmd->args, opts) : Child::spawn(program, args, opts)) {
                procs_.push_back(std::move(*c));
            }
        }
        for (const auto& c : procs_) tw::test::wait_for_name(c.pid(), name_);
    }

    const std::string& name() const { return name_; }
    std::vector<std::uint32_t> pids() const {
        std::vector<std::uint32_t> out;
        for (const auto& c : procs_) out.push_back(static_cast<std::uint32_t>(c.pid()));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t size() const { return procs_.size(); }

    // Whether every process on the machine with this name is one of these.
    bool alone() const {
        const auto ours = pids();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string pid = e.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (read_file(e.path() / "comm") != name_ + "\n") continue;
            if (!std::binary_search(ours.begin(), ours.end(), static_cast<std::uint32_t>(std::stoul(pid))))
                return false;
        }
        return true;
    }

    // The nice value of every thread of every burner.
    std::vector<int> nices() const {
        // On Linux each thread has its own nice value, so looking at the main thread alone could
        // miss one that was not changed.
        std::vector<int> out;
        for (const auto& c : procs_) {
            const auto n = tw::test::thread_nices(c.pid());
            out.insert(out.end(), n.begin(), n.end());
        }
        return out;
    }
    // The expected value for a comparison with nices(): the same number for as many threads as
    // there are now, so the test needn't know how many threads a worker has.
    std::vector<int> all(int nice) const { return std::vector<int>(nices().size(), nice); }

private:
    std::string name_;
    std::vector<Child> procs_;
};

// What one conversation gave. burners_accepted only says that "y" was sent, not that the change
// worked; the callers check that separately.
struct Talk {
    RunResult result;
    bool burners_accepted = false;
};

// Runs `tw fix` and answers each question as it comes: "y" only to the one that lowers exactly
// our burners while no other program of that name runs, "n" to everything else. With
// `kill_after`, `tw fix` is killed with SIGKILL as soon as its output holds that text.
Talk converse(const Sandbox& sb, const Burners& burners, const EnvChanges& env,
              const std::optional<std::string>& kill_after = std::nullopt) {
    constexpr std::string_view apply = "\nApply: ";
    constexpr std::string_view prompt = "? [y/N] ";
    const std::string ours =
        fmt::format("Lower the priority of {} ({} process(es)); together they used ", burners.name(), burners.size());
    Dialog d(sb, {"--db", sb.db().string(), "fix"}, env);
    Talk t;
    std::size_t answered = 0;
    auto killing = [&](std::string_view out) { return kill_after && out.find(*kill_after) != std::string_view::npos; };
    while (d.read_until(
        [&](std::string_view out) { return (out.size() > answered && out.ends_with(prompt)) || killing(out); }, 2min)) {
        const std::string out = d.out();
        if (killing(out)) {
            d.signal(SIGKILL);
            break;
        }
        const auto at = out.rfind(apply);
        const std::string question = out.substr(at + apply.size(), out.size() - at - apply.size() - prompt.size());
        const bool yes = question.starts_with(ours) && burners.alone();
        d.answer(yes ? "y" : "n");
        t.burners_accepted = t.burners_accepted || yes;
        answered = out.size();
    }
    t.result = d.finish(1min);
    return t;
}

// Every file below the folder with its content.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Paths are kept relative to the folder, and only regular files are recorded. Two such
        // maps are equal when the same files hold the same bytes.
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
    }
    return out;
}

// PATH names a folder that stays empty, so no tool of the machine is found through it, and
// XDG_CONFIG_DIRS keeps the machine's own system-wide login entries out of the run.
EnvChanges fix_env(const Sandbox& sb) {
    fs::create_directories(sb.root() / "bin");
    return {{"XDG_CONFIG_DIRS", (sb.root() / "xdg").string()}, {"PATH", (sb.root() / "bin").string()}};
}

// A sandbox handed to an ordinary user, with the environment of these tests. The user goes last,
// after the processes a test started as it.
struct UserSandbox {
    OrdinaryUser user;
    Sandbox sb;
    EnvChanges env = fix_env(sb);

    explicit UserSandbox(OrdinaryUser u) : user(std::move(u)) { user.own(sb.root()); }
};

// `tw` with `args` as `user`, RLIMIT_NICE 0 unless CAP_SYS_NICE is given, in the sandbox.
RunResult tw_as(const OrdinaryUser& user, const Sandbox& sb, std::vector<std::string> args, const EnvChanges& env,
                bool sys_nice = false) {
    const auto cmd = user.command(tw::test::tw_exe(), std::move(args), 0, sys_nice);
    return tw::test::run_tw(sb, cmd.exe, cmd.args, with(env, 2min));
}

// How often a run is repeated when the burners were not among its proposals.
constexpr int attempts = 3;

TEST(FixEndToEnd, LowersTheBurnersAndPutsThemBack) {
    if (!tw::fix::can_raise_to(static_cast<std::uint32_t>(::getpid()), 0)) {
        GTEST_SKIP() << "this process may not raise priorities (no CAP_SYS_NICE), so none is offered";
    }
    if (::getpriority(PRIO_PROCESS, 0) != 0)
        GTEST_SKIP() << "the test runs below normal priority, so would the burners";
    Sandbox sb;
    const EnvChanges env = fix_env(sb);
    Burners burners(sb, burner_count());
    ASSERT_EQ(burners.size(), burner_count());
    ASSERT_EQ(burners.nices(), burners.all(0));
    // Yes is never answered while a program of that name that is not ours could be changed.
    if (!burners.alone()) GTEST_SKIP() << "another program named " << burners.name() << " runs on this machine";
    const fs::path history = sb.root() / "fixes.json";
    const std::vector<std::string> undo{"--db", sb.db().string(), "fix", "--undo"};
    const std::string restored =
        fmt::format("  restored the priority of {0} of {0} {1} process(es)\nUndone.\n", burners.size(), burners.name());
    // Other programs can outrank the burners on a busy machine; another watch may then see them.
    const std::string listed =
        fmt::format(". Lower the priority of {} ({} process(es)); together they used ", burners.name(), burners.size());

    {
        SCOPED_TRACE("--dry-run");
        const auto files = files_below(sb.root());
        RunResult r;
        for (int i = 0; i < attempts && r.out.find(listed) == std::string::npos; ++i) {
            r = tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--dry-run"}, with(env, 1min));
        }
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(listed), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("\nDry run: nothing was changed.\n")) << r.out;
        EXPECT_EQ(files_below(sb.root()), files);
        EXPECT_EQ(burners.nices(), burners.all(0));
    }
    {
        SCOPED_TRACE("yes to the burners");
        Talk t;
        for (int i = 0; i < attempts && !t.burners_accepted; ++i) t = converse(sb, burners, env);
        ASSERT_TRUE(t.burners_accepted) << t.result.out;
        EXPECT_EQ(t.result.exit_code, 0) << t.result.out;
        EXPECT_NE(t.result.out.find("\nApplied "), std::string::npos) << t.result.out;
        EXPECT_TRUE(std::regex_search(t.result.out, std::regex("\nBefore -> after:\n(  .*\n)*  " + burners.name() +
                                                               ": [0-9]+% -> [0-9]+% of the CPU\n")))
            << t.result.out;
        EXPECT_EQ(burners.nices(), burners.all(10));

        const auto batches = tw::fix::load_batches(sb.db()).value();
        ASSERT_EQ(batches.size(), 1u) << read_file(history);
        ASSERT_EQ(batches[0].actions.size(), 1u);
        const auto* lowered = std::get_if<tw::fix::Priority>(&batches[0].actions[0]);
        ASSERT_NE(lowered, nullptr);
        EXPECT_EQ(lowered->name, burners.name());
        std::vector<std::uint32_t> pids;
        for (const auto& [pid, old_nice] : lowered->pids) {
            pids.push_back(pid);
            EXPECT_EQ(old_nice, 0);
        }
        std::sort(pids.begin(), pids.end());
        EXPECT_EQ(pids, burners.pids());
        EXPECT_TRUE(batches[0].after);
    }
    {
        SCOPED_TRACE("--undo");
        const auto r = tw::test::run_tw(sb, undo, with(env));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, restored);
        EXPECT_EQ(burners.nices(), burners.all(0));
        EXPECT_EQ(read_file(history), "[]");
    }
    {
        SCOPED_TRACE("killed during the second watch");
        Talk t;
        for (int i = 0; i < attempts && !t.burners_accepted; ++i) {
            t = converse(sb, burners, env, "Measuring again for 8 seconds...\n");
        }
        ASSERT_TRUE(t.burners_accepted) << t.result.out;
        EXPECT_EQ(t.result.signal, SIGKILL) << t.result.out;
        EXPECT_EQ(burners.nices(), burners.all(10));
        const auto batches = tw::fix::load_batches(sb.db()).value();
        ASSERT_EQ(batches.size(), 1u) << read_file(history);
        EXPECT_FALSE(batches[0].after);

        const auto r = tw::test::run_tw(sb, undo, with(env));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, restored);
        EXPECT_EQ(burners.nices(), burners.all(0));
        EXPECT_EQ(read_file(history), "[]");
    }
}

TEST(FixEndToEnd, AnOrdinaryUserIsToldWhyItsBusyProgramIsNotProposed) {
    auto made = OrdinaryUser::get();
    if (!made) GTEST_SKIP() << made.error();
    UserSandbox s(std::move(*made));
    const auto& [user, sb, env] = s;
    // RLIMIT_NICE 0, as an ordinary Debian user has it: a lowered priority could not be set back.
    Burners burners(sb, burner_count(), &user);
    ASSERT_EQ(burners.size(), burner_count());
    const std::string note = fmt::format("\nNot proposed: {} used ", burners.name());
    const std::string why = fmt::format(
        "% of the CPU, but its priority could not be set back after lowering it: RLIMIT_NICE is 0 for its {} "
        "process(es), and setting nice 10 back to 0 takes RLIMIT_NICE 20 (a \"nice 0\" limit for you in "
        "/etc/security/limits.conf) or CAP_SYS_NICE\n",
        burners.size());
    RunResult r;
    for (int i = 0; i < attempts && r.out.find(note) == std::string::npos; ++i) {
        r = tw_as(user, sb, {"--db", sb.db().string(), "fix"}, env);
    }
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto at = r.out.find(note);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(why, at), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no program is hogging the CPU"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nNothing else worth changing right now: "), std::string::npos) << r.out;
    EXPECT_EQ(burners.nices(), burners.all(0));
    EXPECT_FALSE(fs::exists(sb.root() / "fixes.json"));
}

TEST(FixEndToEnd, AnOrdinaryUserAllowedToRaiseGetsTheProposalAndItsUndo) {
    if (::getuid() != 0) GTEST_SKIP() << "only root can hand CAP_SYS_NICE to an ordinary user";
    auto made = OrdinaryUser::get();
    if (!made) GTEST_SKIP() << made.error();
    UserSandbox s(std::move(*made));
    const auto& [user, sb, env] = s;
    Burners burners(sb, burner_count(), &user);
    // No --db: the data folder, which does not exist yet, is made for the history.
    const fs::path data = sb.localappdata() / "tarnwick";
    ASSERT_FALSE(fs::exists(data));
    const std::string listed = fmt::format("  1. Lower the priority of {} ({} process(es)); together they used ",
                                           burners.name(), burners.size());
    RunResult r;
    // Only this user's processes can be proposed, and this user has no others: -y lowers the burners.
    for (int i = 0; i < attempts && r.out.find(listed) == std::string::npos; ++i) {
        r = tw_as(user, sb, {"fix", "-y"}, env, true);
    }
    ASSERT_NE(r.out.find(listed), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(burners.nices(), burners.all(10));
    const auto batches = tw::fix::load_batches(data / "tw.db");
    ASSERT_TRUE(batches) << batches.error().text;
    ASSERT_EQ(batches->size(), 1u);

    const auto u = tw_as(user, sb, {"fix", "--undo"}, env, true);
    EXPECT_EQ(u.exit_code, 0) << u.out << u.err;
    EXPECT_EQ(u.out, fmt::format("  restored the priority of {0} of {0} {1} process(es)\nUndone.\n", burners.size(),
                                 burners.name()));
    EXPECT_EQ(burners.nices(), burners.all(0));
}

TEST(FixEndToEnd, AnUndoTheSystemRefusesKeepsItsBatch) {
    auto made = OrdinaryUser::get();
    if (!made) GTEST_SKIP() << made.error();
    UserSandbox s(std::move(*made));
    const auto& [user, sb, env] = s;
    // Lowered as by an earlier run, with the batch that says so (in the form earlier versions
    // wrote, which they read too); this user may not raise them back.
    Burners burners(sb, 2, &user, 10);
    ASSERT_EQ(burners.nices(), burners.all(10));
    tw::fix::Priority lowered{burners.name(), {}};
    std::vector<std::string> pairs;
    for (const auto pid : burners.pids()) {
        lowered.pids.emplace_back(pid, 0);
        pairs.push_back(fmt::format("[{}, 32]", pid));
    }
    tw::test::write_bytes(sb.root() / "fixes.json",
                          fmt::format(R"([{{"ts": 1718000000, "actions": [{{"kind": "Priority", "name": "{}", )"
                                      R"("pids": [{}]}}], "before": {{"cpu_pct": 0.0, "top": []}}}}])",
                                      burners.name(), fmt::join(pairs, ", ")));
    const tw::fix::Batch batch{1718000000, {lowered}, {}, std::nullopt};
    ASSERT_EQ(tw::fix::load_batches(sb.db()), std::vector<tw::fix::Batch>{batch});
    user.own(sb.root());

    for (int round = 0; round < 2; ++round) {
        const auto r = tw_as(user, sb, {"--db", sb.db().string(), "fix", "--undo"}, env);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.out, fmt::format("  restored the priority of 0 of 2 {} process(es); the system refused the rest\n",
                                     burners.name()));
        EXPECT_EQ(r.err, fmt::format("tw: 1 change(s) could not be undone and stay in {} for another `tw fix --undo`\n",
                                     (sb.root() / "fixes.json").string()));
        EXPECT_EQ(tw::fix::load_batches(sb.db()), std::vector<tw::fix::Batch>{batch});
        EXPECT_EQ(burners.nices(), burners.all(10));
    }
}

TEST(FixEndToEnd, OnlyStartupProposesWhatWouldStartInThisSession) {
    Sandbox sb;
    EnvChanges env = fix_env(sb);
    env["XDG_CURRENT_DESKTOP"] = "GNOME";
    const fs::path system = sb.root() / "xdg" / "autostart";
    fs::create_directories(system);
    const std::string head = "[Desktop Entry]\nType=Application\n";
    tw::test::write_bytes(system / "notes.desktop", head + "Name=Notes\nExec=notes --tray\n");
    tw::test::write_bytes(system / "kde-only.desktop", head + "Name=KDE thing\nExec=k\nOnlyShowIn=KDE;\n");
    tw::test::write_bytes(system / "gnome-off.desktop",
                          head + "Name=Off for GNOME\nExec=g\nX-GNOME-Autostart-enabled=false\n");
    tw::test::write_bytes(system / "not-here.desktop",
                          head + "Name=Not here\nExec=n\nTryExec=fix-e2e-no-such-program\n");
    tw::test::write_bytes(system / "at-spi-dbus-bus.desktop",
                          head + "Name=AT-SPI D-Bus Bus\nExec=/usr/libexec/at-spi-bus-launcher --launch-immediately\n"
                                 "NoDisplay=true\nX-GNOME-AutoRestart=true\nX-GNOME-Autostart-Phase=Initialization\n");

    const auto r =
        tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--only", "startup", "--dry-run"}, with(env, 1min));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\nProposed changes (none need administrator rights; `tw fix --undo` reverses them):\n"
                                "  1. Don't start \"Notes\" (notes.desktop) at login (you can turn it back on)\n"
                                "\nDry run: nothing was changed.\n"))
        << r.out;
}

TEST(FixEndToEnd, StartupEntryTurnedOffAndOnAgain) {
    Sandbox sb;
    const EnvChanges env = fix_env(sb);
    const fs::path system = sb.root() / "xdg" / "autostart" / "app.desktop";
    const fs::path user = sb.config() / "autostart" / "app.desktop";
    const std::string entry = "[Desktop Entry]\nType=Application\nName=App\nExec=app --tray\n";
    fs::create_directories(system.parent_path());
    tw::test::write_bytes(system, entry);

    const auto r = tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--only", "startup", "-y"}, with(env, 1min));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\n  1. Don't start \"App\" (app.desktop) at login (you can turn it back on)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Apply:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nApplied 1 change(s). Measuring again for 8 seconds...\n"), std::string::npos) << r.out;
    EXPECT_NE(read_file(user).find("\nHidden=true\n"), std::string::npos) << read_file(user);
    const auto batches = tw::fix::load_batches(sb.db()).value();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].actions, (std::vector<tw::fix::Action>{tw::fix::Startup{"app.desktop"}}));

    const auto u = tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--undo"}, with(env));
    EXPECT_EQ(u.exit_code, 0) << u.err;
    EXPECT_EQ(u.out, "  \"app.desktop\" will start at login again\nUndone.\n");
    EXPECT_FALSE(fs::exists(user));
    EXPECT_EQ(read_file(system), entry);
    EXPECT_EQ(read_file(sb.root() / "fixes.json"), "[]");
}

TEST(FixEndToEnd, NothingToUndo) {
    Sandbox sb;
    // An undo without any history is a success, and it must not create the history file either.
    const auto r = tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--undo"}, with(fix_env(sb)));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Nothing to undo.\n");
    EXPECT_FALSE(fs::exists(sb.root() / "fixes.json"));
}

TEST(FixEndToEnd, OnAFullDiskNothingIsChanged) {
    Sandbox sb;
    const EnvChanges env = fix_env(sb);
    const fs::path system = sb.root() / "xdg" / "autostart";
    fs::create_directories(system);
    tw::test::write_bytes(system / "older.desktop", "[Desktop Entry]\nName=Older\nExec=o\n");
    tw::test::write_bytes(system / "app.desktop", "[Desktop Entry]\nName=App\nExec=a\n");
    const auto dirs = tw::fix::AutostartDirs::from({.xdg_config_home = sb.config().string(),
                                                    .xdg_config_dirs = (sb.root() / "xdg").string(),
                                                    .home = sb.home().string()});
    ASSERT_TRUE(tw::fix::disable_autostart(dirs, "older.desktop"));
    // The older batch that turned it off, in a form every version reads.
    const fs::path seed = sb.root() / "seed.json";
    tw::test::write_bytes(seed, R"([{"ts": 1718000000, "actions": [{"kind": "Startup", "name": "older.desktop"}], )"
                                R"("before": {"cpu_pct": 1.0, "top": []}}])");
    const fs::path disk = sb.root() / "disk";
    std::string vars;
    for (const auto& [k, v] : env) vars += fmt::format("{}='{}' ", k, *v);
    const std::string tw =
        fmt::format("{}'{}' --db '{}'", vars, tw::test::tw_exe().string(), (disk / "tw.db").string());
    const std::string script = fmt::format("set -u\n"
                                           "cp '{2}' '{1}/fixes.json'\n"
                                           "dd if=/dev/zero of='{1}/fill' bs=4k 2>/dev/null\n"
                                           "echo '==fix'; {0} fix --only startup -y </dev/null 2>&1; echo \"rc=$?\"\n"
                                           "rm '{1}/fill'\n"
                                           "echo '==undo'; {0} fix --undo 2>&1; echo \"rc=$?\"\n",
                                           tw, disk.string(), seed.string());
    const auto ran = tw::test::run_on_small_disk(sb, disk, "256k", script);
    if (!ran) GTEST_SKIP() << "no mount namespace to be had here";
    const std::string& out = ran->out;
    const auto fix = out.find("==fix\n");
    const auto undo = out.find("==undo\n");
    ASSERT_NE(fix, std::string::npos) << out << ran->err;
    ASSERT_NE(undo, std::string::npos) << out << ran->err;
    const std::string fixed = out.substr(fix, undo - fix);
    EXPECT_NE(fixed.find(fmt::format("tw: can't write {}: No space left on device (os error 28); nothing was changed\n"
                                     "rc=1\n",
                                     (disk / "fixes.json").string())),
              std::string::npos)
        << fixed;
    EXPECT_EQ(fixed.find("Applied"), std::string::npos) << fixed;
    EXPECT_FALSE(fs::exists(sb.config() / "autostart" / "app.desktop"));
    // With room again, --undo reverses the older batch, the newest one that was made.
    EXPECT_EQ(out.substr(undo), "==undo\n  \"older.desktop\" will start at login again\nUndone.\nrc=0\n");
    EXPECT_FALSE(fs::exists(sb.config() / "autostart" / "older.desktop"));
}

TEST(FixEndToEnd, AnEditedCopyOfASystemEntryIsKeptOnUndo) {
    Sandbox sb;
    const EnvChanges env = fix_env(sb);
    const fs::path system = sb.root() / "xdg" / "autostart" / "app.desktop";
    const fs::path copy = sb.config() / "autostart" / "app.desktop";
    fs::create_directories(system.parent_path());
    tw::test::write_bytes(system, "[Desktop Entry]\nType=Application\nName=App\nExec=app\n");
    const auto r = tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--only", "startup", "-y"}, with(env, 1min));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(copy));
    // The user edits the copy while the entry is off.
    std::string text = read_file(copy);
    text.replace(text.find("Exec=app"), 8, "Exec=app --quiet");
    tw::test::write_bytes(copy, text);

    const auto u = tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--undo"}, with(env));
    EXPECT_EQ(u.exit_code, 0) << u.err;
    EXPECT_EQ(u.out, fmt::format("  \"app.desktop\" will start at login again; kept {}, which differs from the "
                                 "system's entry\nUndone.\n",
                                 copy.string()));
    EXPECT_EQ(read_file(copy), "[Desktop Entry]\nType=Application\nName=App\nExec=app --quiet\n");
}

TEST(FixEndToEnd, NamesReachTheTerminalCleaned) {
    Sandbox sb;
    const EnvChanges env = fix_env(sb);
    const fs::path system = sb.root() / "xdg" / "autostart";
    fs::create_directories(system);
    tw::test::write_bytes(system / "x\x1b[2J.desktop", "[Desktop Entry]\nName=Sync\x1b]0;owned\x07\nExec=x\n");
    const auto r =
        tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--only", "startup", "--dry-run"}, with(env, 1min));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Don't start \"Sync\xEF\xBF\xBD]0;owned\xEF\xBF\xBD\" (x\xEF\xBF\xBD[2J.desktop) at login"),
              std::string::npos)
        << r.out;

    // Names in the history, in a form every version reads.
    tw::test::write_bytes(sb.root() / "fixes.json",
                          "[{\"ts\": 1, \"actions\": [{\"kind\": \"Startup\", \"name\": \"y\\u001b[1m.desktop\"}], "
                          "\"before\": {\"cpu_pct\": 1.0, \"top\": []}}]");
    const auto u = tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--undo"}, with(env));
    EXPECT_EQ(u.out, "  couldn't undo one change: there is no autostart entry y\xEF\xBF\xBD[1m.desktop\nUndone.\n");
    for (const std::string& out : {r.out, u.out}) EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST(FixEndToEnd, AHistoryTooLargeToReadIsRefused) {
    Sandbox sb;
    const fs::path history = sb.root() / "fixes.json";
    { std::ofstream f(history, std::ios::binary); }
    fs::resize_file(history, std::uintmax_t{16} << 20);
    const auto r = tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--undo"}, with(fix_env(sb)));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, fmt::format("tw: {0} can't be read as a fix history: it is larger than 4 MiB; kept it as "
                                 "{0}.unreadable, and nothing was undone\n",
                                 history.string()));
    EXPECT_EQ(fs::file_size(history.string() + ".unreadable"), std::uintmax_t{16} << 20);
}

TEST(FixEndToEnd, EveryHistoryThatCannotBeReadIsKept) {
    Sandbox sb;
    const EnvChanges env = fix_env(sb);
    const fs::path system = sb.root() / "xdg" / "autostart";
    fs::create_directories(system);
    const fs::path history = sb.root() / "fixes.json";
    const std::string damaged[] = {"[{\"ts\": 1, \"actions\": [", "[{\"ts\": 2, \"actions\": ["};
    const std::string entries[] = {"a.desktop", "b.desktop"};
    for (std::size_t i = 0; i < 2; ++i) {
        tw::test::write_bytes(system / entries[i], "[Desktop Entry]\nExec=x\n");
        tw::test::write_bytes(history, damaged[i]);
        const auto r =
            tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--only", "startup", "-y"}, with(env, 1min));
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    EXPECT_EQ(read_file(history.string() + ".unreadable"), damaged[0]);
    EXPECT_EQ(read_file(history.string() + ".unreadable.2"), damaged[1]);
}

TEST(FixEndToEnd, UndoOfAHistoryThatCannotBeReadFails) {
    Sandbox sb;
    const fs::path history = sb.root() / "fixes.json";
    tw::test::write_bytes(history, "[{\"ts\": 1718000000, \"actions\": [");
    const auto r = tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--undo"}, with(fix_env(sb)));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("tw: {0} can't be read as a fix history: it is cut short or damaged; kept it as "
                                 "{0}.unreadable, and nothing was undone\n",
                                 history.string()));
    EXPECT_EQ(read_file(history.string() + ".unreadable"), "[{\"ts\": 1718000000, \"actions\": [");
}

}  // namespace
