// The pid file: its path, its parsing, and which processes count as the running recorder.

#include "pid_file.h"
#include "recorder.h"
#include "schedule.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Opening the stream truncates an existing file but keeps its inode, so descriptors and links made
// earlier still lead to it. The temporary stream is closed at the end of the statement, so the
// text can be read on return and this process no longer holds the file.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Moves the file's times `by` away from now: into the past when negative, the future when positive.
void shift_mtime(const fs::path& p, std::chrono::seconds by) {
    // Both times are computed from the current clock, not from the file's old times, so repeated
    // calls don't add up. Entry 0 is the access time, entry 1 the modification time.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {now, now};
    times[0].tv_sec += by.count();
    times[1].tv_sec += by.count();
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A child process started from a copy of a system program under a name of our choosing,
// optionally holding a file open as descriptor 3 the way the recorder holds its pid file.
class Child {
public:
    // The kernel takes a process name from the file that is executed, so the program is copied to
    // the wanted name first. A failed spawn leaves pid_ at -1, which callers check before they use
    // the pid.
    Child(const fs::path& dir, const std::string& name, const char* program, std::vector<std::string> args,
          const std::optional<fs::path>& held = std::nullopt) {
        const fs::path exe = dir / name;
        fs::copy_file(program, exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms::owner_all);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // The open happens in the child only, so the test process never holds the file itself.
        // There is no O_CREAT, so the file must exist before the spawn.
        if (held) posix_spawn_file_actions_addopen(&files, 3, held->c_str(), O_RDONLY, 0);
        if (posix_spawn(&pid_, exe.c_str(), &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        // Let exec give the child its name before anyone looks.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            // Until exec the child may still show the test program's name. Linux keeps 15
            // characters of a name, hence the substr. The wait ends after about 1 s (100 times 10
            // ms) without an error, leaving the checks to the caller.
            const auto p = tw::cli::read_process("/proc", static_cast<std::uint32_t>(pid_));
            if (p && p->name == name.substr(0, 15)) break;
            std::this_thread::sleep_for(10ms);
        }
    }
    // The wait after the kill reaps the child, which would otherwise stay a zombie until the test
    // program ends. The check on pid_ matters, since kill with -1 would signal every process the
    // user may signal.
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // After a failed spawn this would give 4294967295, so check pid() > 0 first.
    std::uint32_t upid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
};

// A pid file that a child started from `program` holds open and that names that child, as the
// recorder leaves it. The file is rewritten in place, so the held descriptor stays on it.
std::unique_ptr<Child> holder_of(const fs::path& pid_path, const fs::path& dir, const std::string& name,
                                 const char* program, std::vector<std::string> args) {
    // The order is forced: the child can open only a file that exists, and its pid is known only
    // after the spawn. So the file starts empty and gets its number last.
    write_file(pid_path, "");
    auto child = std::make_unique<Child>(dir, name, program, std::move(args), pid_path);
    write_file(pid_path, fmt::format("{}", child->pid()));
    return child;
}

TEST(PidFile, PathReplacesTheExtension) {
    struct Case {
        const char* db;
        const char* want;
    };
    // Only the last extension is replaced, so a.b.c gives a.b.pid. A leading dot starts a name and
    // not an extension, so .hidden gains .pid, while .hidden.db loses only .db. A dot in a folder
    // name, as in /x.d/tw, plays no part.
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
    // Blanks around the number, one plus sign and leading zeros are accepted. 4294967295 is the
    // largest 32-bit value; one more must give nothing, since wrapping round would turn it into
    // pid 0.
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
    // The check carries our own pid and uid as plain values, so the rules can be tested without
    // real processes.
    RecorderCheck check;
    check.own_pid = 100;
    check.own_uid = 1000;

    const auto facts = [](std::string name, char state, uid_t uid, bool holds) {
        ProcessFacts p;
        p.name = std::move(name);
        p.state = state;
        p.uid = uid;
        p.holds_pid_file = holds;
        return p;
    };
    struct Case {
        const char* what;
        std::uint32_t pid;
        ProcessFacts p;
        bool want;
    };
    // Each refused row differs from an accepted one in a single fact, so each refusal pins one
    // rule. "ourselves", for example, is the row "running, not sleeping" with pid 100 in place of
    // 200.
    const Case cases[] = {
        {"the recorder", 200, facts("tw", 'S', 1000, true), true},
        {"running, not sleeping", 200, facts("tw", 'R', 1000, true), true},
        {"upper-case name", 200, facts("TW", 'S', 1000, true), true},
        {"any name beginning with tw", 200, facts("tw-gui", 'S', 1000, true), true},
        {"one letter", 200, facts("t", 'S', 1000, true), false},
        {"unrelated program", 200, facts("sleep", 'S', 1000, true), false},
        {"name only contains tw", 200, facts("xtw", 'S', 1000, true), false},
        {"ourselves", 100, facts("tw", 'R', 1000, true), false},
        {"another user", 200, facts("tw", 'S', 0, true), false},
        {"zombie", 200, facts("tw", 'Z', 1000, true), false},
        {"dead", 200, facts("tw", 'X', 1000, true), false},
        {"a tw program that never opened this pid file", 200, facts("tw", 'S', 1000, false), false},
        {"the window, not holding the pid file", 200, facts("tw-gui", 'S', 1000, false), false},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::cli::counts_as_recorder(c.pid, c.p, check), c.want) << c.what;
}

TEST(PidFile, ReadsProcessFactsFromAFakeProcTree) {
    TempDir tmp;
    const fs::path proc = tmp.path() / "proc";
    // The comm may hold spaces and a ")".
    write_file(proc / "42" / "stat", "42 (tw run) x) S 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 15 -5 1 0 25000 1000 200\n");
    write_file(proc / "43" / "stat", "43 (tw)\n");  // cut short: no state
    const auto p = tw::cli::read_process(proc, 42);
    ASSERT_TRUE(p);
    // The name runs from the first "(" to the last ")". Stopping at the first ")" would give "tw
    // run" and take the x for the state.
    EXPECT_EQ(p->name, "tw run) x");
    EXPECT_EQ(p->state, 'S');
    // The stat line holds no uid; the expected value is the owner of the files this test has just
    // written.
    EXPECT_EQ(p->uid, geteuid());
    EXPECT_FALSE(p->holds_pid_file);
    EXPECT_FALSE(tw::cli::read_process(proc, 43));
    EXPECT_FALSE(tw::cli::read_process(proc, 44));
}

TEST(PidFile, FindsTheHeldFileAmongTheDescriptors) {
    TempDir tmp;
    const fs::path proc = tmp.path() / "proc";
    const fs::path wanted = tmp.path() / "tw.pid";
    const fs::path other = tmp.path() / "other";
    write_file(wanted, "42");
    write_file(other, "x");
    struct stat st {};
    // A file is recognised by device and inode together, not by its path, so a descriptor counts
    // only if it leads to this very file.
    ASSERT_EQ(::stat(wanted.c_str(), &st), 0);
    const fs::path fd = proc / "42" / "fd";
    fs::create_directories(fd);
    // Symlinks stand in for the kernel's fd entries: following one leads to the open file. Entry
    // 7, added after the first check, is the only one that leads to the wanted file.
    fs::create_symlink("/dev/null", fd / "0");
    fs::create_symlink(other, fd / "1");
    fs::create_symlink(tmp.path() / "gone", fd / "2");  // a dangling entry is skipped
    EXPECT_FALSE(tw::cli::holds_file(proc, 42, st.st_dev, st.st_ino));
    fs::create_symlink(wanted, fd / "7");
    EXPECT_TRUE(tw::cli::holds_file(proc, 42, st.st_dev, st.st_ino));
    EXPECT_FALSE(tw::cli::holds_file(proc, 43, st.st_dev, st.st_ino)) << "no fd folder";

    fs::create_directories(proc / "44" / "fd");
    fs::create_symlink(wanted, proc / "44" / "fd" / "3");
    fs::permissions(proc / "44" / "fd", fs::perms::none);
    if (::access((proc / "44" / "fd").c_str(), R_OK) != 0) {  // root reads it anyway
        EXPECT_FALSE(tw::cli::holds_file(proc, 44, st.st_dev, st.st_ino)) << "an unreadable fd folder";
    }
    // Removing a folder's contents means listing it first, so the permissions are put back before
    // the temporary folder goes.
    fs::permissions(proc / "44" / "fd", fs::perms::owner_all);

    // Our own descriptors, through the real magic links.
    const int mine = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mine, 0);
    struct stat ost {};
    ASSERT_EQ(::stat(other.c_str(), &ost), 0);
    // The same inode is looked up before and after close, so the changed answer can come only from
    // the descriptor and not from the file, which still exists.
    const auto self = static_cast<std::uint32_t>(getpid());
    EXPECT_TRUE(tw::cli::holds_file("/proc", self, ost.st_dev, ost.st_ino));
    ::close(mine);
    EXPECT_FALSE(tw::cli::holds_file("/proc", self, ost.st_dev, ost.st_ino));
}

TEST(PidFile, FakeProcTreeDecidesAliveness) {
    TempDir tmp;
    const fs::path proc = tmp.path() / "proc";
    const fs::path db = tmp.path() / "data" / "tw.db";
    const fs::path pid_path = pid_file(db);
    const fs::path earlier = tmp.path() / "data" / "tw.pid.before-reboot";
    // 4242 is the recorder, holding its pid file; 4343 is a tw program that got a pid from an
    // earlier run and holds other files, one of them the pid file's former self.
    write_file(proc / "4242" / "stat", "4242 (tw) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
    write_file(proc / "4343" / "stat", "4343 (tw-other) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
    write_file(earlier, "4343");
    fs::create_directories(proc / "4242" / "fd");
    fs::create_directories(proc / "4343" / "fd");
    fs::create_symlink("/dev/null", proc / "4242" / "fd" / "0");
    // The link dangles for now, as the pid file doesn't exist yet. It starts to resolve once the
    // loop below writes the file, and later rewrites keep it valid because they keep the inode.
    fs::create_symlink(pid_path, proc / "4242" / "fd" / "3");
    fs::create_symlink("/dev/null", proc / "4343" / "fd" / "0");
    fs::create_symlink(earlier, proc / "4343" / "fd" / "3");
    write_file(proc / "4444" / "stat", "4444 (tw) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");  // no fd folder

    struct Case {
        const char* what;
        std::string text;
        std::optional<std::uint32_t> want;
    };
    // The literal in the non-UTF-8 row is split because a hex escape takes in every hex digit that
    // follows, so \xff42 would be read as one escape. For 4444, name and state fit, but without an
    // fd folder nothing proves that it holds the file.
    const Case cases[] = {
        {"the recorder", "4242", 4242u},
        {"blanks and a sign", " +4242\n", 4242u},
        {"no such process", "4245", std::nullopt},
        {"not UTF-8", "42\xff" "42", std::nullopt},
        {"a stale pid now used by a tw program", "4343", std::nullopt},
        {"descriptors that cannot be listed", "4444", std::nullopt},
    };
    // This has to come before the loop, whose first write creates the file.
    EXPECT_FALSE(recorder_pid_in(db, proc)) << "no pid file";
    for (const auto& c : cases) {
        write_file(pid_path, c.text);
        EXPECT_EQ(recorder_pid_in(db, proc), c.want) << c.what;
    }
    // This process doesn't hold the pid file open either, so more than one rule refuses it here.
    // The row "ourselves" in RecorderIdentityRules tests the pid rule alone.
    write_file(pid_path, fmt::format("{}", getpid()));
    EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "ourselves";

    // The file's times say nothing: a clock stepped either way after the start changes nothing.
    write_file(pid_path, "4242");
    for (const auto by : {-10 * 365 * 86400s, -3600s, 3600s, 10 * 365 * 86400s}) {
        shift_mtime(pid_path, by);
        EXPECT_EQ(recorder_pid_in(db, proc), 4242u) << by.count();
    }
}

TEST(PidFile, RealProcesses) {
    TempDir tmp;
    const fs::path db = tmp.path() / "tw.db";
    const fs::path pid_path = pid_file(db);

    {
        // The sleeper does hold the file as descriptor 3, so only its name rules it out. The block
        // ends its life before the pid file is used for the next process.
        const auto sleeper = holder_of(pid_path, tmp.path(), "sleep", "/bin/sleep", {"30"});
        ASSERT_GT(sleeper->pid(), 0);
        EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "an unrelated program, even holding the file";
    }

    // A live program named like ours that a stale pid file names: never the recorder.
    Child stranger(tmp.path(), "twsleep", "/bin/sleep", {"30"});
    ASSERT_GT(stranger.pid(), 0);
    // The stranger has a fitting name, user and state but was started without a held file, so the
    // missing descriptor alone must decide.
    write_file(pid_path, fmt::format("{}", stranger.pid()));
    EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "a stale pid naming a tw program";

    const auto holder = holder_of(pid_path, tmp.path(), "twholder", "/bin/sleep", {"30"});
    ASSERT_GT(holder->pid(), 0);
    EXPECT_EQ(recorder_pid_in(db, "/proc"), holder->upid());
    // A recorder started before a wall-clock step, forward or back, is still found.
    for (const auto by : {-10 * 365 * 86400s, 10 * 365 * 86400s}) {
        shift_mtime(pid_path, by);
        EXPECT_EQ(recorder_pid_in(db, "/proc"), holder->upid()) << by.count();
    }
    // A new pid file in its place naming the same pid (a later boot): the process holds the old one.
    const fs::path replacement = tmp.path() / "tw.pid.new";
    write_file(replacement, fmt::format("{}", holder->pid()));
    // Unlike write_file, rename puts a different inode under the path. The holder's descriptor 3
    // stays on the old inode, so the pid in the text still fits but the file doesn't.
    ASSERT_EQ(::rename(replacement.c_str(), pid_path.c_str()), 0);
    EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "holds a former pid file";

    Child zombie(tmp.path(), "twtrue", "/bin/true", {});
    ASSERT_GT(zombie.pid(), 0);
    // The program exits at once, and nothing waits for it before Child's destructor, so it stays
    // in state Z. The loop gives it up to about 2 s to get there.
    for (int i = 0; i < 100; ++i) {
        const auto p = tw::cli::read_process("/proc", zombie.upid());
        if (p && p->state == 'Z') break;
        std::this_thread::sleep_for(20ms);
    }
    write_file(pid_path, fmt::format("{}", zombie.pid()));
    EXPECT_FALSE(recorder_pid_in(db, "/proc")) << "a zombie";
}

TEST(StopRecorder, QuietStopPrintsNothingAndEndsTheRecorderWithSigterm) {
    TempDir tmp;
    const fs::path db = tmp.path() / "tw.db";
    testing::internal::CaptureStdout();
    // With no pid file at all, the stop counts as a success: the wanted state is already reached.
    EXPECT_TRUE(tw::cli::stop_recorder(db, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing running";

    // Child doesn't fit here: this test reaps the process itself to read its exit status, and
    // Child's destructor would then send SIGKILL to a pid that is no longer its own.
    const fs::path exe = tmp.path() / "twsleep";
    fs::copy_file("/bin/sleep", exe);
    std::string a0 = exe.string(), a1 = "30";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    write_file(pid_file(db), "");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 3, pid_file(db).c_str(), O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    ASSERT_EQ(rc, 0);
    write_file(pid_file(db), fmt::format("{}", pid));
    // Waits until exec has replaced the test program's name with twsleep. Before that, the child
    // holds the file but doesn't count as the recorder, and stop_recorder would find nothing to
    // stop.
    for (int i = 0; i < 100 && !recorder_pid_in(db, "/proc"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(recorder_pid_in(db, "/proc"), static_cast<std::uint32_t>(pid));

    testing::internal::CaptureStdout();
    // The child isn't reaped until the waitpid below, so once ended it remains as a zombie during
    // this call. Waiting for the pid to vanish would never succeed; a zombie has to count as
    // stopped.
    EXPECT_TRUE(tw::cli::stop_recorder(db, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // sleep knows nothing of the pid file, so its removal must be the work of stop_recorder.
    EXPECT_FALSE(fs::exists(pid_file(db)));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // sleep doesn't catch SIGTERM and dies of it, so the wait status names the signal that ended
    // it. A SIGKILL sent first would show up here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the clean stop is asked for first";
}

TEST(StopRecorder, LeavesAProgramNamedLikeTheRecorderAlone) {
    TempDir tmp;
    const fs::path db = tmp.path() / "tw.db";
    Child stranger(tmp.path(), "twsleep", "/bin/sleep", {"30"});
    ASSERT_GT(stranger.pid(), 0);
    write_file(pid_file(db), fmt::format("{}", stranger.pid()));  // left behind by a crashed recorder

    testing::internal::CaptureStdout();
    EXPECT_TRUE(tw::cli::stop_recorder(db, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "The recorder isn't running.\n");
    // With WNOHANG, 0 means the child exists and hasn't ended; a killed one would give its pid.
    // The kill with signal 0 below would also succeed on a zombie, so it couldn't show this alone.
    EXPECT_EQ(waitpid(stranger.pid(), nullptr, WNOHANG), 0) << "still running";
    EXPECT_EQ(kill(stranger.pid(), 0), 0);
}

TEST(Schedule, IntervalIsAtLeastOneSecondAndRepresentable) {
    const auto now = tw::cli::MonoClock::now();
    // 0 is raised to 1 s, since a zero interval would make every deadline due at once.
    EXPECT_EQ(tw::cli::recorder_interval(0, now), 1s);
    EXPECT_EQ(tw::cli::recorder_interval(1, now), 1s);
    EXPECT_EQ(tw::cli::recorder_interval(86400, now), 86400s);
    // 2^40 s is about 1.1 million million seconds, while a 64-bit count of nanoseconds ends near
    // 9.2 thousand million. Such a deadline can't be represented, so an error is expected instead
    // of an overflowed time.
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
    // The next deadline is the old one plus the interval, unless that already lies in the past;
    // then it is now plus the interval. Deadline 1 s, now 5.3 s, interval 1 s: 2 s has passed, so
    // 6.3 s. With now at 2 s, 2 s isn't past yet and stays. The last row must stop at the maximum,
    // as adding 5 s would overflow.
    const Case cases[] = {
        {"on time", t0 + 1s, t0 + 1s, 1s, t0 + 2s},
        {"slightly late keeps the schedule", t0 + 1s, t0 + 1s + 900ms, 1s, t0 + 2s},
        {"late by exactly one interval keeps it", t0 + 1s, t0 + 2s, 1s, t0 + 2s},
        {"late by more skips the missed slots", t0 + 1s, t0 + 5s + 300ms, 1s, t0 + 6s + 300ms},
        {"long interval", t0 + 10s, t0 + 12s, 10s, t0 + 20s},
        {"saturates at the clock's end", tp::max() - 1s, tp::max() - 1s, 5s, tp::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::cli::next_deadline(c.deadline, c.now, c.interval), c.want) << c.what;

    // A wait is cut into steps of at most 100 ms: 1 s left gives 100 ms, 30 ms left gives 30 ms. A
    // deadline already past gives zero, not a negative duration.
    EXPECT_EQ(tw::cli::wait_step(t0 + 1s, t0), 100ms);
    EXPECT_EQ(tw::cli::wait_step(t0 + 30ms, t0), 30ms);
    EXPECT_EQ(tw::cli::wait_step(t0, t0 + 1s), tw::cli::MonoClock::duration::zero());
}

}  // namespace
