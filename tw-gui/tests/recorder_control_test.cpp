// Starting and stopping the recorder by running `tw`: small stand-in scripts for the outcomes
// `tw` can have, the real program for the real thing, and the identity rule of the pid file.

#include "recorder_control.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app.h"
#include "child.h"
#include "server.h"
#include "temp_dir.h"
#include "tw/recorder_check.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An executable shell script named `tw` in its own folder.
fs::path fake_tw(const fs::path& dir, const std::string& body) {
    fs::create_directories(dir);
    const fs::path p = dir / "tw";
    // The stream is a temporary, closed at the end of the statement, so the script is complete
    // before it is run; Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
}

// Another process writes the file, so a missing or empty one is tried again, 200 times with 10 ms
// between, about 2 s in all. Without a positive number by then the result is empty.
std::optional<pid_t> pid_in(const fs::path& file) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(file);
        long pid = 0;
        if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

class RecorderCommand : public testing::Test {
protected:
    tw::test::TempDir dir{"tw-gui-recorder"};
    fs::path db = dir.path() / "data" / "tw.db";
};

TEST_F(RecorderCommand, OutcomesOfTw) {
    struct Case {
        const char* what;
        std::string body;
        const char* command;
        std::string want;
    };
    // The exit status decides the message: with 0 the output is ignored, as "stopped it" shows.
    // Otherwise the text after the colon is the trimmed stderr, or stdout if stderr is blank, or
    // nothing. The byte \377 can't occur in UTF-8 and becomes U+FFFD. The last case writes 300000
    // bytes to each pipe, more than the 64 KiB a Linux pipe holds by default, so reading one to
    // its end first would block the script.
    const std::vector<Case> cases = {
        {"start succeeds", "exit 0", "start", "Recording started"},
        {"stop succeeds", "echo stopped it; exit 0", "stop", "Recording stopped"},
        {"stderr only, trimmed", "printf '  tw: couldn'\\''t stop pid 42 \\n\\n' >&2; exit 1", "stop",
         "Couldn't stop the recorder: tw: couldn't stop pid 42"},
        {"stdout only", "printf '\\n  the recorder did not come up\\n'; exit 2", "start",
         "Couldn't start the recorder: the recorder did not come up"},
        {"stderr before stdout", "echo on stdout; echo on stderr >&2; exit 1", "start",
         "Couldn't start the recorder: on stderr"},
        {"blank stderr falls back to stdout", "echo '   ' >&2; echo on stdout; exit 1", "stop",
         "Couldn't stop the recorder: on stdout"},
        {"no output at all", "exit 1", "start", "Couldn't start the recorder: "},
        {"ended by a signal", "kill -9 $$", "stop", "Couldn't stop the recorder: "},
        {"broken UTF-8 is replaced", "printf 'bad \\377 byte' >&2; exit 1", "start",
         "Couldn't start the recorder: bad \xEF\xBF\xBD byte"},
        // Neither pipe may fill up while the other is read.
        {"much on both pipes",
         "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; exit 1", "start",
         "Couldn't start the recorder: " + std::string(300000, 'e')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path tw = fake_tw(dir.path() / "bin", c.body);
        EXPECT_EQ(tw::gui::run_recorder_command(tw, db, c.command, 20s), c.want);
    }
}

TEST_F(RecorderCommand, ArgumentsNameTheDatabase) {
    struct Case {
        const char* command;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"start", {"--db", db.string(), "start", "--quiet"}},
        {"stop", {"--db", db.string(), "stop"}},
    };
    for (const Case& c : cases) {
        // The script notes its arguments one per line beside itself: $0 is its own path, so the
        // file is bin/tw.args. The redirection empties it first, so the stop case doesn't see the
        // lines of start.
        const fs::path tw =
            fake_tw(dir.path() / "bin", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"");
        tw::gui::run_recorder_command(tw, db, c.command, 20s);
        std::ifstream in(tw.string() + ".args");
        std::vector<std::string> got;
        for (std::string line; std::getline(in, line);) got.push_back(line);
        EXPECT_EQ(got, c.want) << c.command;
    }
}

TEST_F(RecorderCommand, ProgramThatCannotBeStarted) {
    const fs::path missing = dir.path() / "nowhere" / "tw";
    EXPECT_EQ(tw::gui::run_recorder_command(missing, db, "start", 20s),
              fmt::format("Couldn't start the recorder: couldn't run {}: No such file or directory (os error 2)",
                          missing.string()));

    const fs::path plain = dir.path() / "plain" / "tw";
    fs::create_directories(plain.parent_path());
    std::ofstream(plain) << "not a program\n";
    ::chmod(plain.c_str(), 0644);
    EXPECT_EQ(
        tw::gui::run_recorder_command(plain, db, "stop", 20s),
        fmt::format("Couldn't stop the recorder: couldn't run {}: Permission denied (os error 13)", plain.string()));
}

TEST_F(RecorderCommand, HungProgramIsEndedAtTheTimeLimitWithWhatItStarted) {
    // The shell starts a sleep, notes its pid and waits, so both would outlast the 1 s limit.
    // Ending just the shell would leave the sleep running, which the noted pid lets the test
    // check.
    const fs::path tw = fake_tw(dir.path() / "bin", "sleep 120 & echo $! > \"$0.child\"; wait");
    EXPECT_EQ(tw::gui::run_recorder_command(tw, db, "start", 1s),
              fmt::format("Couldn't start the recorder: couldn't run {}: timed out after 1 s", tw.string()));
    const auto child = pid_in(tw.string() + ".child");
    ASSERT_TRUE(child);
    // A killed process may take a moment to disappear, so the test allows about 2 s before it
    // judges.
    for (int i = 0; i < 200 && tw::test::process_alive(*child); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(tw::test::process_alive(*child)) << "the hung program's own child was left running";
}

TEST_F(RecorderCommand, BackgroundChildOnThePipesDoesNotHoldTheWindow) {
    // The child ends at once but leaves a process behind that keeps its output pipes open;
    // waiting for the end of that output would hit the time limit.
    const fs::path tw = fake_tw(dir.path() / "bin", "sleep 120 & echo $! > \"$0.child\"; echo started; exit 0");
    EXPECT_EQ(tw::gui::run_recorder_command(tw, db, "start", 15s), "Recording started");
    const auto child = pid_in(tw.string() + ".child");
    ASSERT_TRUE(child);
    // After a normal end the background process must survive, just as a started recorder has to,
    // unlike after a timeout. The test therefore ends it itself.
    EXPECT_TRUE(tw::test::process_alive(*child));
    ::kill(*child, SIGKILL);
}

// A `tw` that hangs: the frame goes on while it runs, its button waits, and the time limit still
// ends it, on a thread of its own as in the window.
TEST_F(RecorderCommand, TheWindowGoesOnWhileTwHangs) {
    const fs::path tw = fake_tw(dir.path() / "bin", "echo $$ >> \"$0.pid\"; exec sleep 60");
    struct KillAtEnd {
        fs::path pid_file;
        ~KillAtEnd() {
            if (const auto pid = pid_in(pid_file); pid && tw::test::process_alive(*pid)) ::kill(*pid, SIGKILL);
        }
    } kill_at_end{tw.string() + ".pid"};
    tw::gui::App app(tw::gui::LaunchOptions{db, std::nullopt, std::nullopt},
                     tw::gui::AppEnv{.start_loader = [](auto, auto, auto, auto) {},
                                     .find_cli = [tw] { return std::optional<fs::path>(tw); },
                                     .recorder_limit = 2s});
    app.apply(std::vector<tw::gui::UiAction>{tw::gui::action::Recorder{"start"}});
    const auto hung = pid_in(tw.string() + ".pid");
    ASSERT_TRUE(hung) << "the stand-in never ran";

    // The frames after the click return while `tw` still runs, with the button waiting for it.
    for (int i = 0; i < 3; ++i) {
        app.before_frame();
        app.apply(std::vector<tw::gui::UiAction>{tw::gui::action::Recorder{"start"}});  // ignored meanwhile
    }
    EXPECT_TRUE(tw::test::process_alive(*hung));
    EXPECT_EQ(app.recorder.busy, "start");
    EXPECT_FALSE(app.status);

    for (int i = 0; i < 1000 && !app.status; ++i) {
        std::this_thread::sleep_for(20ms);
        app.before_frame();
    }
    EXPECT_EQ(app.status,
              fmt::format("Couldn't start the recorder: couldn't run {}: timed out after 2 s", tw.string()));
    EXPECT_FALSE(app.recorder.busy);
    EXPECT_FALSE(tw::test::process_alive(*hung));
    EXPECT_EQ(tw::test::read_file(tw.string() + ".pid"), fmt::format("{}\n", *hung)) << "`tw` ran once";
}

TEST(RecorderRunning, OnlyTheRecorderOfThisDatabaseCounts) {
    tw::test::TempDir dir{"tw-gui-identity"};
    const fs::path db = dir.path() / "tw.db";
    const fs::path pid_file = tw::recorder::pid_file(db);
    EXPECT_FALSE(tw::gui::recorder_running(db)) << "no pid file";

    // Opening the file anew replaces its content, so one pid file goes through all the cases:
    // first text that is no number, then pids of live processes that are not the recorder. A live
    // pid alone proves nothing, since the system reuses the numbers.
    std::ofstream(pid_file) << "garbage\n";
    EXPECT_FALSE(tw::gui::recorder_running(db));

    // A stale pid that now names another live program.
    auto sleeper = tw::test::Child::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(sleeper) << sleeper.error();
    std::ofstream(pid_file) << sleeper->pid() << "\n";
    EXPECT_FALSE(tw::gui::recorder_running(db));

    // One whose name begins with "tw" but that was never started for this database.
    tw::test::NamedChild tweak(dir.path(), "tweak", "/bin/sleep", {"30"});
    ASSERT_GT(tweak.pid(), 0);
    std::ofstream(pid_file) << " +" << tweak.pid() << " \n";
    EXPECT_FALSE(tw::gui::recorder_running(db));
}

// The real `tw` starts and stops a real recorder, and the App follows.
TEST(RecorderWithTw, StartAndStopThroughTheApp) {
    tw::test::Sandbox sb;
    const fs::path db = sb.root() / "rec" / "tw.db";
    // Whatever happens below, no recorder outlives the test.
    struct StopAtEnd {
        fs::path db;
        ~StopAtEnd() { tw::test::run(TW_EXE, {"--db", db.string(), "stop"}); }
    } stop_at_end{db};

    // The command's work is done as soon as it is asked for; its outcome comes with the next frame.
    tw::gui::App app(tw::gui::LaunchOptions{db, std::nullopt, std::nullopt},
                     tw::gui::AppEnv{.start_loader = [](auto, auto, auto, auto) {},
                                     .find_cli = [] { return std::optional<fs::path>(TW_EXE); },
                                     .run_job = [](std::function<void()> job) { job(); }});
    ASSERT_EQ(app.cli_path, fs::path(TW_EXE));
    EXPECT_FALSE(app.recorder.running);
    const auto command = [&app](std::string_view c) {
        app.recorder_command(c);
        app.before_frame();
    };

    const auto checked = app.last_recorder_check;
    command("start");
    EXPECT_EQ(app.status, "Recording started");
    EXPECT_TRUE(app.recorder.running);
    EXPECT_TRUE(tw::recorder::recorder_pid(db));
    EXPECT_EQ(app.last_recorder_check, checked) << "the 2 s timer is not reset";

    // Starting again changes nothing and succeeds.
    command("start");
    EXPECT_EQ(app.status, "Recording started");

    command("stop");
    EXPECT_EQ(app.status, "Recording stopped");
    EXPECT_FALSE(app.recorder.running);
    EXPECT_FALSE(tw::recorder::recorder_pid(db));
}

}  // namespace
