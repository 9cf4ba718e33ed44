// End-to-end runs of the built `tw`.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "tw/db.h"
#include "tw/recorder_check.h"

namespace {

namespace fs = std::filesystem;
using tw::test::run_tw;
using tw::test::Sandbox;

// Asking for help and getting it by mistake are kept apart: `--help` prints to standard output
// with status 0, while the same text after a bare `tw` goes to standard error with status 2. A
// script that captures the output therefore never takes usage text for a result.
TEST(Entry, HelpVersionAndUsageErrorsUseTheirStreamsAndStatuses) {
    Sandbox sb;
    const auto version = run_tw(sb, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // Compared whole, line break included, so a new version number must be entered here too, as
    // well as in the clean-up test below.
    EXPECT_EQ(version.out, "tw 0.5.1\n");
    EXPECT_EQ(version.err, "");

    const auto help = run_tw(sb, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Record one sample per interval until Ctrl+C"), std::string::npos);
    EXPECT_EQ(help.err, "");

    const auto bare = run_tw(sb, {});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("Record one sample per interval until Ctrl+C"), std::string::npos);

    // The refusal has to quote the word that failed and show the usage of `top` itself, not just
    // the general help.
    const auto usage = run_tw(sb, {"top", "-n", "ten"});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_NE(usage.err.find("'ten'"), std::string::npos);
    EXPECT_NE(usage.err.find("Usage: tw top"), std::string::npos) << usage.err;
}

// The command line itself is well formed here, and only the time given to `why` makes no sense.
// That is status 1, where a wrong command line gives 2.
TEST(Entry, CommandErrorIsPrintedWithThePrefixAndStatusOne) {
    Sandbox sb;
    const auto r = run_tw(sb, {"--db", sb.db().string(), "why", "soon"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tw: couldn't understand 'soon'. Try 15:40, 15:40:30, \"10m ago\" or now\n");
    // Resolving the database path creates nothing.
    EXPECT_FALSE(fs::exists(sb.db()));
    EXPECT_FALSE(fs::exists(sb.localappdata() / "tarnwick"));
}

// The content is of no interest, as the tests only look at whether the file is there. The folder
// must exist already, since a stream doesn't create one.
void touch(const fs::path& p) { std::ofstream(p) << "old"; }

// A copy of the built program in a folder of its own, so the clean-up beside it can be watched.
fs::path copy_of_tw(const Sandbox& sb, const std::string& name) {
    const fs::path bin = sb.root() / "bin";
    // Copies made under different names in one sandbox share this folder, which is no error if it
    // exists. The tests below rely on that to put `tw` and `tw.old` side by side.
    fs::create_directories(bin);
    const fs::path exe = bin / name;
    fs::copy_file(tw::test::tw_exe(), exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
}

TEST(Entry, StartRemovesTheCopiesKeptByAnUpdate) {
    Sandbox sb;
    const fs::path exe = copy_of_tw(sb, "tw");
    const fs::path dir = exe.parent_path();
    // One run for each way to end: success, a usage error and a failing command. The clean-up is
    // expected in all three, so it can't depend on the arguments being good.
    const struct {
        std::vector<std::string> args;
        int status;
    } runs[] = {{{"--version"}, 0}, {{"--interval", "1", "run"}, 2}, {{"--db", sb.db().string(), "why", "soon"}, 1}};
    for (const auto& run : runs) {
        // Put back in every round, as the run before has deleted the first two.
        touch(dir / "tw.old");
        touch(dir / "tw-gui.old");
        touch(dir / "tw.exe.old");  // another system's names are not ours to delete
        const auto r = run_tw(sb, exe, run.args);
        EXPECT_EQ(r.exit_code, run.status) << r.err;
        EXPECT_FALSE(fs::exists(dir / "tw.old"));
        EXPECT_FALSE(fs::exists(dir / "tw-gui.old"));
        EXPECT_TRUE(fs::exists(dir / "tw.exe.old"));
    }
    // Nothing there to delete is no error either.
    const auto r = run_tw(sb, exe, {"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Entry, CleanUpFailuresAreSilentAndTheRunningProgramIsKept) {
    Sandbox sb;
    // Started under the kept name itself: the running file stays, the other copy goes.
    const fs::path exe = copy_of_tw(sb, "tw.old");
    const fs::path dir = exe.parent_path();
    touch(dir / "tw-gui.old");
    auto r = run_tw(sb, exe, {"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "tw 0.5.1\n");
    EXPECT_TRUE(fs::exists(exe));
    EXPECT_FALSE(fs::exists(dir / "tw-gui.old"));

    // A folder under a kept name cannot be unlinked; that is ignored.
    const fs::path exe2 = copy_of_tw(sb, "tw");
    // The folder has content, so neither unlinking it nor removing it as an empty folder could
    // succeed.
    fs::create_directories(dir / "tw-gui.old" / "inside");
    r = run_tw(sb, exe2, {"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "tw 0.5.1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(dir / "tw-gui.old" / "inside"));
}

// An update in progress runs from its kept copy; a program it starts must not take that away.
TEST(Entry, AKeptCopyThatAProcessStillRunsIsLeftUntilItEnds) {
    Sandbox sb;
    const fs::path kept = copy_of_tw(sb, "tw.old");
    const fs::path exe = copy_of_tw(sb, "tw");
    const fs::path dir = exe.parent_path();
    tw::test::RunOptions opts;
    // `spawn` is called directly here, without `run_tw`, so the sandbox's environment has to be
    // handed over explicitly. Otherwise the recorder would run with the environment of the tests.
    opts.env = sb.env();
    auto recorder = tw::test::Child::spawn(kept, {"--db", sb.db().string(), "run"}, opts);
    ASSERT_TRUE(recorder) << recorder.error();
    // Waits up to 100 times 50 ms, about 5 seconds, and goes on as soon as the recorder is known.
    // Before that, nothing proves that the kept copy is running, and the check below would mean
    // little.
    for (int i = 0; i < 100 && !tw::recorder::recorder_pid(sb.db()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(tw::recorder::recorder_pid(sb.db()));

    // Created only now because the recorder's own start cleans up this folder as well. Its removal
    // below shows that the clean-up did run and spared just the copy in use.
    touch(dir / "tw-gui.old");
    auto r = run_tw(sb, exe, {"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(dir / "tw-gui.old"));

    recorder->signal(SIGINT);
    // Waiting comes before the next run: until the process has ended, its program file still
    // counts as in use.
    const auto ended = recorder->wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    r = run_tw(sb, exe, {"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(fs::exists(kept));
}

// Output that cannot be written is a failure, whichever command printed it: one line on
// standard error and status 1, never a success that said nothing.
TEST(Entry, OutputThatCannotBeWrittenFails) {
    // Every write to this Linux device fails with "No space left on device", which gives a full
    // disk without filling one.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    Sandbox sb;
    const std::string db = sb.db().string();
    {
        // The connection lives only in this block, so it is gone before the runs below open the
        // same database.
        auto conn = tw::db::open(sb.db());
        ASSERT_TRUE(conn) << conn.error();
        std::vector<tw::Sample> samples(3);
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        // The samples lie one second apart, newest first: now, now - 1 and now - 2.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i].ts = now - static_cast<std::int64_t>(i);
        ASSERT_TRUE(tw::db::insert_samples(*conn, samples));
        const std::vector<std::string> titles = {"Heavy disk activity"};
        ASSERT_TRUE(tw::db::log_why(*conn, now, now - 60, now, titles));
    }
    const std::string full = "tw: can't write the output: No space left on device\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The order matters, as the cases share one database. The first `stop` comes before any
    // recorder was started; the quiet start then leaves one running, and the second `stop` has to
    // end it although its message can't be written.
    const Case cases[] = {
        {{"--version"}, 1, full},
        {{"--help"}, 1, full},
        {{"--db", db, "status"}, 1, full},
        {{"--db", (sb.root() / "none.db").string(), "status"}, 1, full},
        {{"--db", db, "feedback", "--export"}, 1, full},
        {{"--db", db, "feedback", "--summary"}, 1, full},
        {{"--db", db, "why", "now"}, 1, full},
        {{"--db", db, "blame"}, 1, full},
        {{"--db", db, "stop"}, 1, full},
        {{"sensors"}, 1, full},
        // Nothing to write: nothing lost.
        {{"--db", db, "start", "--quiet"}, 0, ""},
        {{"--db", db, "stop"}, 1, full},
        // A command that fails on its own says only why.
        {{"--db", db, "why", "soon"}, 1, "tw: couldn't understand 'soon'. Try 15:40, 15:40:30, \"10m ago\" or now\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        // With `-c`, the shell takes the next argument as `$0`, here the path of `tw`, and the
        // rest as `$@`. Through `exec`, the program replaces the shell, so status and standard
        // error are its own; only standard output goes to the full device.
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >/dev/full", tw::test::tw_exe().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = tw::test::run_in(sb, "/bin/sh", args);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(tw::recorder::recorder_pid(sb.db())) << "the quiet start's recorder was stopped";
}

}  // namespace
