// `tw fix` end to end on this machine, in a sandbox: copies of `tw` named burner keep processors
// busy, and the test answers yes only to the question about them, "n" to every other one (the
// machine has other work whose programs may be proposed too). Start-at-login entries live in the
// sandbox's XDG folders.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "fix_history.h"
#include "fix_priority.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::test::Child;
using tw::test::Dialog;
using tw::test::EnvChanges;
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

// Copies of `tw` named burner, each keeping one processor busy; killed when dropped.
class Burners {
public:
    // The kernel names a process after the file it was started from, so the link gives the workers
    // their name. A hard link can't cross file systems; the copy covers that case.
    Burners(const Sandbox& sb, std::size_t count) {
        const fs::path exe = sb.root() / "burner";
        std::error_code ec;
        fs::create_hard_link(tw::test::tw_exe(), exe, ec);
        if (ec) fs::copy_file(tw::test::tw_exe(), exe);
        // The same span as the 900 seconds each worker is told to run. All watches, retries and
        // undos of the test have to fit into it.
        const auto opts = with(sb.env(), 15min);
        for (std::size_t i = 0; i < count; ++i) {
            // A worker that fails to start is left out, so size() can be smaller than count. The
            // caller has to compare the two.
            if (auto c = Child::spawn(exe, {"selftest-worker", "cpu", "--secs", "900"}, opts))
                procs_.push_back(std::move(*c));
        }
        // A process takes its new name only when it executes the file. Waiting here keeps alone()
        // and the first watch from looking at a worker that still has another name.
        for (const auto& c : procs_) tw::test::wait_for_name(c.pid(), "burner");
    }

    // Sorted, because alone() does a binary search in it and the test compares it with a sorted
    // list from the history.
    std::vector<std::uint32_t> pids() const {
        std::vector<std::uint32_t> out;
        for (const auto& c : procs_) out.push_back(static_cast<std::uint32_t>(c.pid()));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t size() const { return procs_.size(); }

    // Whether every process on the machine named burner is one of these.
    bool alone() const {
        const auto ours = pids();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            // Process folders in /proc have all-digit names; skipping the rest also keeps
            // std::stoul below from throwing on names such as "self".
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // The kernel ends comm with a newline, so it is part of the comparison.
            if (read_file(e.path() / "comm") != "burner\n") continue;
            if (!std::binary_search(ours.begin(), ours.end(), static_cast<std::uint32_t>(std::stoul(name))))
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
    // The question is cut out from between these two texts, so they must match what `tw fix`
    // prints to the character.
    constexpr std::string_view apply = "\nApply: ";
    constexpr std::string_view prompt = "? [y/N] ";
    // Ends before the measured share, which differs from run to run. The process count is part of
    // it, so a question about more or fewer processes gets "n".
    const std::string ours =
        fmt::format("Lower the priority of burner ({} process(es)); together they used ", burners.size());
    Dialog d(sb, {"--db", sb.db().string(), "fix"}, env);
    Talk t;
    // Length of the output when the last answer was given. Until more text arrives, the output
    // still ends with the old prompt, and without this it would be answered a second time.
    std::size_t answered = 0;
    auto killing = [&](std::string_view out) { return kill_after && out.find(*kill_after) != std::string_view::npos; };
    while (d.read_until(
        [&](std::string_view out) { return (out.size() > answered && out.ends_with(prompt)) || killing(out); }, 2min)) {
        const std::string out = d.out();
        // Comes before the parsing, since the text that triggers the kill is not a question and
        // rfind would find an older one.
        if (killing(out)) {
            d.signal(SIGKILL);
            break;
        }
        const auto at = out.rfind(apply);
        // Both markers are 8 characters long. For an output of just "\nApply: Do X? [y/N] ", 20
        // characters with at = 0, the length is 20 - 0 - 8 - 8 = 4, which gives "Do X".
        const std::string question = out.substr(at + apply.size(), out.size() - at - apply.size() - prompt.size());
        // The machine is searched again at the moment of the answer, because a process of that
        // name may have started since the last look.
        const bool yes = question.starts_with(ours) && burners.alone();
        d.answer(yes ? "y" : "n");
        // Stays true once set, so a later "n" to another program doesn't hide the earlier yes.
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

// How often a run is repeated when the burners were not among its proposals.
constexpr int attempts = 3;

TEST(FixEndToEnd, LowersTheBurnersAndPutsThemBack) {
    if (!tw::fix::can_raise_to(static_cast<std::uint32_t>(::getpid()), 0)) {
        GTEST_SKIP() << "this process may not raise priorities (no CAP_SYS_NICE), so none is offered";
    }
    // Children inherit the nice value, and every check for the restored state expects exactly 0.
    if (::getpriority(PRIO_PROCESS, 0) != 0)
        GTEST_SKIP() << "the test runs below normal priority, so would the burners";
    Sandbox sb;
    const EnvChanges env = fix_env(sb);
    Burners burners(sb, burner_count());
    ASSERT_EQ(burners.size(), burner_count());
    ASSERT_EQ(burners.nices(), burners.all(0));
    // Yes is never answered while a program of that name that is not ours could be changed.
    if (!burners.alone()) GTEST_SKIP() << "another program named burner runs on this machine";
    const fs::path history = sb.root() / "fixes.json";
    const std::vector<std::string> undo{"--db", sb.db().string(), "fix", "--undo"};
    // {0} is used twice, so all burners must still be alive and restored: with 4 of them the text
    // is "4 of 4".
    const std::string restored =
        fmt::format("  restored the priority of {0} of {0} burner process(es)\nUndone.\n", burners.size());
    // Other programs can outrank the burners on a busy machine; another watch may then see them.
    const std::string listed =
        fmt::format(". Lower the priority of burner ({} process(es)); together they used ", burners.size());

    {
        SCOPED_TRACE("--dry-run");
        // Taken before the first dry run and compared after the last, so a new history file or a
        // changed database would show up.
        const auto files = files_below(sb.root());
        RunResult r;
        // r.out is empty at first, so at least one run is made; the loop ends with the first run
        // that lists the burners.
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
        // Repeating is harmless: a conversation without a yes to the burners has answered "n"
        // throughout, so it leaves no batch. That is why exactly one batch is expected below.
        for (int i = 0; i < attempts && !t.burners_accepted; ++i) t = converse(sb, burners, env);
        ASSERT_TRUE(t.burners_accepted) << t.result.out;
        EXPECT_EQ(t.result.exit_code, 0) << t.result.out;
        EXPECT_NE(t.result.out.find("\nApplied "), std::string::npos) << t.result.out;
        // Lines for other programs may come before the burner line. The percentages depend on the
        // load of the machine, so only their form is checked.
        EXPECT_TRUE(std::regex_search(
            t.result.out, std::regex("\nBefore -> after:\n(  .*\n)*  burner: [0-9]+% -> [0-9]+% of the CPU\n")))
            << t.result.out;
        EXPECT_EQ(burners.nices(), burners.all(10));

        const auto batches = tw::fix::load_batches(sb.db());
        ASSERT_EQ(batches.size(), 1u) << read_file(history);
        ASSERT_EQ(batches[0].actions.size(), 1u);
        const auto* lowered = std::get_if<tw::fix::Priority>(&batches[0].actions[0]);
        ASSERT_NE(lowered, nullptr);
        EXPECT_EQ(lowered->name, "burner");
        std::vector<std::uint32_t> pids;
        // The recorded old class is what the undo goes back to, so it must be the one from before
        // the change.
        for (const auto& [pid, old_class] : lowered->pids) {
            pids.push_back(pid);
            EXPECT_EQ(old_class, tw::fix::normal_priority_class);
        }
        std::sort(pids.begin(), pids.end());
        EXPECT_EQ(pids, burners.pids());
        // Set because this run got through its second watch; the killed run below lacks it.
        EXPECT_TRUE(batches[0].after);
    }
    {
        SCOPED_TRACE("--undo");
        const auto r = tw::test::run_tw(sb, undo, with(env));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, restored);
        EXPECT_EQ(burners.nices(), burners.all(0));
        // Undoing the only batch leaves an empty list in the file rather than removing the file.
        EXPECT_EQ(read_file(history), "[]");
    }
    {
        SCOPED_TRACE("killed during the second watch");
        Talk t;
        for (int i = 0; i < attempts && !t.burners_accepted; ++i) {
            // This text is printed once the change has been made and before the second watch ends,
            // so the kill falls between the two.
            t = converse(sb, burners, env, "Measuring again for 8 seconds...\n");
        }
        ASSERT_TRUE(t.burners_accepted) << t.result.out;
        EXPECT_EQ(t.result.signal, SIGKILL) << t.result.out;
        EXPECT_EQ(burners.nices(), burners.all(10));
        const auto batches = tw::fix::load_batches(sb.db());
        ASSERT_EQ(batches.size(), 1u) << read_file(history);
        // The batch was already on disk when the process died, only without a second measurement.
        // The undo below has to work from that alone.
        EXPECT_FALSE(batches[0].after);

        const auto r = tw::test::run_tw(sb, undo, with(env));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, restored);
        EXPECT_EQ(burners.nices(), burners.all(0));
        EXPECT_EQ(read_file(history), "[]");
    }
}

TEST(FixEndToEnd, StartupEntryTurnedOffAndOnAgain) {
    Sandbox sb;
    const EnvChanges env = fix_env(sb);
    const fs::path system = sb.root() / "xdg" / "autostart" / "app.desktop";
    const fs::path user = sb.config() / "autostart" / "app.desktop";
    const std::string entry = "[Desktop Entry]\nType=Application\nName=App\nExec=app --tray\n";
    fs::create_directories(system.parent_path());
    tw::test::write_bytes(system, entry);

    // -y accepts whatever is proposed, so --only startup is essential here: it keeps programs
    // running on this machine out of the proposals.
    const auto r = tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--only", "startup", "-y"}, with(env, 1min));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\n  1. Don't start \"app.desktop\" at login (you can turn it back on)\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Apply:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nApplied 1 change(s). Measuring again for 8 seconds...\n"), std::string::npos) << r.out;
    // Turning the entry off writes a file of the same name to the user's folder, which takes
    // precedence over the system-wide one. The system file itself must stay as it was.
    EXPECT_NE(read_file(user).find("\nHidden=true\n"), std::string::npos) << read_file(user);
    const auto batches = tw::fix::load_batches(sb.db());
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].actions, (std::vector<tw::fix::Action>{tw::fix::Startup{"app.desktop"}}));

    const auto u = tw::test::run_tw(sb, {"--db", sb.db().string(), "fix", "--undo"}, with(env));
    EXPECT_EQ(u.exit_code, 0) << u.err;
    EXPECT_EQ(u.out, "  \"app.desktop\" will start at login again\nUndone.\n");
    // There was no user file before the change, so the undo has to remove it instead of leaving an
    // edited copy behind.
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

}  // namespace
