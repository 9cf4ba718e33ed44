// The pid file: its path, its parsing, and which processes count as the running recorder.

#include "pid_file.h"
#include "recorder.h"
#include "schedule.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::cli::parse_pid;
using tw::cli::pid_file;
using tw::cli::recorder_pid_in;

using tw::test::TempDir;

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

void set_mtime(const fs::path& p, std::chrono::seconds ago) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {now, now};
    times[0].tv_sec -= ago.count();
    times[1].tv_sec -= ago.count();
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A child process started from a copy of a system program under a name of our choosing.
class Child {
public:
    Child(const fs::path& dir, const std::string& name, const char* program, std::vector<std::string> args) {
        const fs::path exe = dir / name;
        fs::copy_file(program, exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms::owner_all);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST(PidFile, PathReplacesTheExtension) {
    struct Case {
        const char* db;
        const char* want;
    };
    const Case cases[] = {
        {"tw.db", "tw.pid"},
        {"/x/mine.db", "/x/mine.pid"},
        {"/x/a.b.c", "/x/a.b.pid"},
        {"/x/file.", "/x/file.pid"},
        {"/x/tw", "/x/tw.pid"},
        {"/x/.hidden", "/x/.hidden.pid"},
        {"/x/.hidden.db", "/x/.hidden.pid"},
        {"/x/..", "/x/...pid"},
        {"/x.d/tw", "/x.d/tw.pid"},
    };
    for (const auto& c : cases) EXPECT_EQ(pid_file(c.db), fs::path(c.want)) << c.db;
}

TEST(PidFile, ParsesOnlyPlainUnsignedNumbers) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> want;
    };
    const Case cases[] = {
        {"1234", 1234},
        {"  1234 \n", 1234},
        {"\t1234\r\n", 1234},
        {"+1234", 1234},
        {"0001234", 1234},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1234", std::nullopt},
        {"12a4", std::nullopt},
        {"12 34", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.want) << '"' << c.text << '"';
}

TEST(PidFile, RecorderIdentityRules) {
    using tw::cli::ProcessFacts;
    using tw::cli::RecorderCheck;
    RecorderCheck check;
    check.own_pid = 100;
    check.own_uid = 1000;
    check.boot_wall = 1'700'000'000s;
    check.pid_file_written = 1'700'000'000s + 3600s;  // an hour after boot

    const auto facts = [](std::string name, char state, uid_t uid, std::chrono::seconds started) {
        ProcessFacts p;
        p.name = std::move(name);
        p.state = state;
        p.uid = uid;
        p.started = started;
        return p;
    };
    struct Case {
        const char* what;
        std::uint32_t pid;
        ProcessFacts p;
        bool want;
    };
    const Case cases[] = {
        {"the recorder", 200, facts("tw", 'S', 1000, 3500s), true},
        {"the window counts too", 200, facts("tw-gui", 'R', 1000, 3500s), true},
        {"upper-case name", 200, facts("TW", 'S', 1000, 3500s), true},
        {"one letter", 200, facts("t", 'S', 1000, 3500s), false},
        {"unrelated program", 200, facts("sleep", 'S', 1000, 3500s), false},
        {"name only contains tw", 200, facts("xtw", 'S', 1000, 3500s), false},
        {"ourselves", 100, facts("tw", 'R', 1000, 3500s), false},
        {"another user", 200, facts("tw", 'S', 0, 3500s), false},
        {"zombie", 200, facts("tw", 'Z', 1000, 3500s), false},
        {"dead", 200, facts("tw", 'X', 1000, 3500s), false},
        {"started just before writing", 200, facts("tw", 'S', 1000, 3600s), true},
        {"within the clock slack", 200, facts("tw", 'S', 1000, 3601s), true},
        {"younger than its pid file", 200, facts("tw", 'S', 1000, 3700s), false},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::cli::counts_as_recorder(c.pid, c.p, check), c.want) << c.what;
}

TEST(PidFile, ReadsProcessFactsFromAFakeProcTree) {
    TempDir tmp;
    const fs::path proc = tmp.path() / "proc";
    const long hz = sysconf(_SC_CLK_TCK);
    // The comm may hold spaces and a ")".
    write_file(proc / "42" / "stat",
               fmt::format("42 (tw run) x) S 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 15 -5 1 0 {} 1000 200\n",
                           250 * hz));
    write_file(proc / "43" / "stat", "43 (tw) S 1 2 3\n");  // cut short: no start time
    const auto p = tw::cli::read_process(proc, 42);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "tw run) x");
    EXPECT_EQ(p->state, 'S');
    EXPECT_EQ(p->uid, geteuid());
    EXPECT_EQ(p->started, 250s);
    EXPECT_FALSE(tw::cli::read_process(proc, 43));
    EXPECT_FALSE(tw::cli::read_process(proc, 44));
}

TEST(PidFile, FakeProcTreeDecidesAliveness) {
    TempDir tmp;
    const fs::path proc = tmp.path() / "proc";
    const fs::path db = tmp.path() / "data" / "tw.db";
    const long hz = sysconf(_SC_CLK_TCK);
    timespec up{};
    clock_gettime(CLOCK_BOOTTIME, &up);
    const long long started_ticks = (static_cast<long long>(up.tv_sec) - 5) * hz;  // five seconds ago
    write_file(proc / "4242" / "stat",
               fmt::format("4242 (tw) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 {} 0 0\n", started_ticks));

    EXPECT_FALSE(recorder_pid_in(db, proc)) << "no pid file";
    write_file(pid_file(db), "4242");
    EXPECT_EQ(recorder_pid_in(db, proc), 4242u);
    write_file(pid_file(db), " +4242\n");
    EXPECT_EQ(recorder_pid_in(db, proc), 4242u);
    write_file(pid_file(db), "4243");
    EXPECT_FALSE(recorder_pid_in(db, proc)) << "no such process";
    write_file(pid_file(db), "42\xff" "42");
    EXPECT_FALSE(recorder_pid_in(db, proc)) << "not UTF-8";
    write_file(pid_file(db), fmt::format("{}", getpid()));
    EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "ourselves";

    write_file(pid_file(db), "4242");
    set_mtime(pid_file(db), 3600s);  // written long before the process started: a reused pid
    EXPECT_FALSE(recorder_pid_in(db, proc));
}

TEST(PidFile, RealProcesses) {
    TempDir tmp;
    const fs::path db = tmp.path() / "tw.db";

    Child sleeper(tmp.path(), "sleep", "/bin/sleep", {"30"});
    ASSERT_GT(sleeper.pid(), 0);
    write_file(pid_file(db), fmt::format("{}", sleeper.pid()));
    EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "a stale pid naming an unrelated program";

    Child tw_like(tmp.path(), "twsleep", "/bin/sleep", {"30"});
    ASSERT_GT(tw_like.pid(), 0);
    std::this_thread::sleep_for(50ms);  // let exec give the child its name
    write_file(pid_file(db), fmt::format("{}", tw_like.pid()));
    EXPECT_EQ(recorder_pid_in(db, "/proc"), static_cast<std::uint32_t>(tw_like.pid()));
    set_mtime(pid_file(db), 600s);
    EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "the process is younger than the pid file";

    Child zombie(tmp.path(), "twtrue", "/bin/true", {});
    ASSERT_GT(zombie.pid(), 0);
    for (int i = 0; i < 100; ++i) {
        const auto p = tw::cli::read_process("/proc", static_cast<std::uint32_t>(zombie.pid()));
        if (p && p->state == 'Z') break;
        std::this_thread::sleep_for(20ms);
    }
    write_file(pid_file(db), fmt::format("{}", zombie.pid()));
    EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "a zombie";
}

TEST(StopRecorder, QuietStopPrintsNothingAndEndsTheRecorderWithSigterm) {
    TempDir tmp;
    const fs::path db = tmp.path() / "tw.db";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(tw::cli::stop_recorder(db, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing running";

    const fs::path exe = tmp.path() / "twsleep";
    fs::copy_file("/bin/sleep", exe);
    std::string a0 = exe.string(), a1 = "30";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    write_file(pid_file(db), fmt::format("{}", pid));
    ASSERT_EQ(recorder_pid_in(db, "/proc"), static_cast<std::uint32_t>(pid));

    testing::internal::CaptureStdout();
    EXPECT_TRUE(tw::cli::stop_recorder(db, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(pid_file(db)));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the clean stop is asked for first";
}

TEST(Schedule, IntervalIsAtLeastOneSecondAndRepresentable) {
    const auto now = tw::cli::MonoClock::now();
    EXPECT_EQ(tw::cli::recorder_interval(0, now), 1s);
    EXPECT_EQ(tw::cli::recorder_interval(1, now), 1s);
    EXPECT_EQ(tw::cli::recorder_interval(86400, now), 86400s);
    for (std::uint64_t huge : {std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
        const auto r = tw::cli::recorder_interval(huge, now);
        ASSERT_FALSE(r) << huge;
        EXPECT_NE(r.error().find("too long"), std::string::npos) << r.error();
    }
}

TEST(Schedule, NoCatchUpAfterAStall) {
    using tp = tw::cli::MonoClock::time_point;
    const tp t0{};
    struct Case {
        const char* what;
        tp deadline, now;
        std::chrono::seconds interval;
        tp want;
    };
    const Case cases[] = {
        {"on time", t0 + 1s, t0 + 1s, 1s, t0 + 2s},
        {"slightly late keeps the schedule", t0 + 1s, t0 + 1s + 900ms, 1s, t0 + 2s},
        {"late by exactly one interval keeps it", t0 + 1s, t0 + 2s, 1s, t0 + 2s},
        {"late by more skips the missed slots", t0 + 1s, t0 + 5s + 300ms, 1s, t0 + 6s + 300ms},
        {"long interval", t0 + 10s, t0 + 12s, 10s, t0 + 20s},
        {"saturates at the clock's end", tp::max() - 1s, tp::max() - 1s, 5s, tp::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::cli::next_deadline(c.deadline, c.now, c.interval), c.want) << c.what;

    EXPECT_EQ(tw::cli::wait_step(t0 + 1s, t0), 100ms);
    EXPECT_EQ(tw::cli::wait_step(t0 + 30ms, t0), 30ms);
    EXPECT_EQ(tw::cli::wait_step(t0, t0 + 1s), tw::cli::MonoClock::duration::zero());
}

}  // namespace
