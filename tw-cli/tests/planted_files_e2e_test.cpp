// A FIFO or a device where tw expects a file of its own (the pid file, ~/.profile): every command
// answers at once with a clear refusal, and leaves the planted thing as it is.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "tw/recorder_check.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::test::Sandbox;

// Plants a FIFO, then a link to a device, at a path where `tw` keeps or edits a file, and runs
// commands against it. Each row of `planted` pairs a way to put the thing there with a check that
// it is still the same thing. Both tests walk that table with a fresh sandbox per row, run `tw`
// through `run_briefly`, and compare exit codes and messages exactly. The time limit matters as
// much as the text: opening a FIFO can block without a peer, and reading /dev/zero has no end.
struct Planted {
    const char* what;
    void (*plant)(const fs::path& at);
    // Must look at the path itself and not follow a link, so a command that swapped the link for a
    // plain file is noticed.
    bool (*still_there)(const fs::path& at);
};

const Planted planted[] = {
    {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
     [](const fs::path& at) { return fs::is_fifo(fs::symlink_status(at)); }},
    {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
     [](const fs::path& at) { return fs::is_symlink(fs::symlink_status(at)) && fs::read_symlink(at) == "/dev/zero"; }},
};

tw::test::RunResult run_briefly(const Sandbox& sb, const std::vector<std::string>& args) {
    tw::test::RunOptions o;
    o.timeout = 10s;  // a command that hung on the planted file is ended here
    return tw::test::run_tw(sb, args, o);
}

TEST(PlantedFiles, AtThePidFilePath) {
    for (const auto& p : planted) {
        SCOPED_TRACE(p.what);
        Sandbox sb;
        const fs::path db = sb.db();
        const fs::path pid = tw::recorder::pid_file(db);
        p.plant(pid);

        const auto run = run_briefly(sb, {"--db", db.string(), "run"});
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "tw: can't write " + pid.string() + ": not a regular file\n");

        // Nothing holds the pid file, so `stop` counts this as no recorder running and succeeds,
        // while `run` and `start` must fail.
        const auto stop = run_briefly(sb, {"--db", db.string(), "stop"});
        EXPECT_FALSE(stop.timed_out);
        EXPECT_EQ(stop.exit_code, 0) << stop.err;
        EXPECT_EQ(stop.out, "The recorder isn't running.\n");

        const auto start = run_briefly(sb, {"--db", db.string(), "start"});
        EXPECT_FALSE(start.timed_out);
        EXPECT_EQ(start.exit_code, 1);
        EXPECT_EQ(start.err, "tw: the recorder didn't start. Try `tw run` to see the error.\n");
        EXPECT_EQ(tw::test::recorders_of(db), std::vector<pid_t>{});
        EXPECT_TRUE(p.still_there(pid));
    }
}

TEST(PlantedFiles, AtTheProfile) {
    for (const auto& p : planted) {
        SCOPED_TRACE(p.what);
        Sandbox sb;
        const fs::path profile = sb.home() / ".profile";
        p.plant(profile);
        const std::string db = sb.db().string();
        struct Command {
            std::vector<std::string> args;
            std::string err;
        };
        const Command commands[] = {
            {{"--db", db, "install", "--no-start", "--no-autostart"},
             "tw: can't read " + profile.string() + ": not a regular file\n"},
            {{"--db", db, "uninstall"}, "tw: can't read " + profile.string() + ": not a regular file\n"},
        };
        for (const auto& c : commands) {
            // args[0] and args[1] are `--db` and its path, so args[2] is the command name that
            // labels a failure.
            SCOPED_TRACE(c.args[2]);
            const auto r = run_briefly(sb, c.args);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, c.err);
            // Checked after each command, so the label tells which of the two replaced the file.
            EXPECT_TRUE(p.still_there(profile));
        }
    }
}

}  // namespace
