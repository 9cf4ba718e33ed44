// The recorder end to end: the built `tw` recording, started, stopped and killed on scratch databases.

#include "e2e.h"
#include "recorder.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tw/db.h"
#include "tw/platform/process_facts.h"
#include "tw/process.h"
#include "tw/recorder_check.h"
#include "tw/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::test::read_file;
using tw::test::run_tw;
using tw::test::Sandbox;

// Puts a backslash before each character that has a meaning in a regex, so that a path can be set
// into a pattern and match only itself: `tw.db` becomes `tw\.db`. In the replacement text `$&`
// stands for the matched character.
std::string re_escape(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// Child::spawn is given a program and options rather than a Sandbox, so the sandbox's environment
// has to be passed this way for the child to run inside it.
tw::test::RunOptions env_of(const Sandbox& sb) {
    tw::test::RunOptions o;
    o.env = sb.env();
    return o;
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Whatever a test leaves running is killed at its end, so a failing test leaves no recorder behind.
class RecorderGuard {
public:
    // Declare it after the Sandbox: locals are destroyed in reverse order, so the guard then runs
    // while the sandbox still exists and the pid file can still be looked up.
    explicit RecorderGuard(fs::path db) : db_(std::move(db)) {}
    ~RecorderGuard() {
        // The pid is looked up here and not at construction, so a recorder started at any later
        // point in the test is found, and after a clean stop there is nobody to kill. SIGKILL
        // can't be caught or ignored.
        if (const auto pid = tw::recorder::recorder_pid(db_)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }

private:
    fs::path db_;
};

// Reads through a connection of its own, so it may be called while a recorder is writing. A failed
// open is reported with EXPECT and an empty list, because ASSERT can only return from a void
// function.
std::vector<std::int64_t> sample_times(const fs::path& db) {
    std::vector<std::int64_t> out;
    auto conn = tw::db::open(db);
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) return out;
    auto st = conn->prepare("SELECT ts FROM samples ORDER BY ts");
    // A failed prepare fails the test and skips the loop. A step that gives an error ends the loop
    // just as the last row does, and a time that can't be read shows up as -1.
    EXPECT_TRUE(st) << st.error();
    while (st && st->step().value_or(false)) out.push_back(st->column_int(0).value_or(-1));
    return out;
}

// Gives SQLite's own verdict, which is "ok" for a sound database. Every failure on the way comes
// back as some other text, so a caller compares with "ok" and the test output shows the reason.
std::string integrity(const fs::path& db) {
    auto conn = tw::db::open(db);
    if (!conn) return conn.error();
    auto st = conn->prepare("PRAGMA integrity_check");
    if (!st || !st->step().value_or(false)) return "no answer";
    return st->column_text(0).value_or("no text");
}

// Samples of a one-second recorder lie one second apart; now and then two, when the sampling
// moment falls right on the edge of a wall-clock second.
void expect_about_one_second_apart(const std::vector<std::int64_t>& ts) {
    // Compares each time with the one before it, so a list of none or one passes; callers that
    // need samples check the size themselves. The lower bound of 1 also rules out two samples in
    // the same second.
    for (std::size_t i = 1; i < ts.size(); ++i) {
        EXPECT_GE(ts[i] - ts[i - 1], 1) << i;
        EXPECT_LE(ts[i] - ts[i - 1], 2) << i;
    }
    // With n samples there are n-1 gaps of at least one second, so a span of at most n leaves room
    // for a single two-second gap. Times 100, 101, 103 span 3 with 3 samples and pass; 100, 102,
    // 104 span 4 and fail.
    if (ts.size() >= 2) {
        EXPECT_LE(ts.back() - ts.front(), static_cast<std::int64_t>(ts.size()));
    }
}

// The write-ahead log after a clean stop: gone or empty.
void expect_empty_wal(const fs::path& db) {
    // `+=` appends to the file name itself, giving `tw.db-wal`; `/=` would name a file inside a
    // folder called `tw.db`.
    fs::path wal = db;
    wal += "-wal";
    std::error_code ec;
    // Given an error_code, file_size doesn't throw when the file is missing. The size means
    // something only when `ec` is clear, so `ec` is tested first.
    const auto size = fs::file_size(wal, ec);
    EXPECT_TRUE(ec || size == 0) << size << " bytes left in " << wal;
}

// Writes n samples one second apart, oldest first and ending at `newest`: newest 1000 with n 3
// gives 998, 999, 1000. The ASSERTs leave this helper only, so the calling test goes on after a
// failure here.
void write_samples(const fs::path& db, std::int64_t newest, int n) {
    auto conn = tw::db::open(db);
    ASSERT_TRUE(conn) << conn.error();
    std::vector<tw::Sample> batch;
    for (int i = n - 1; i >= 0; --i) {
        tw::Sample s;
        s.ts = newest - i;
        s.cpu = 5;
        s.mem_total = 8ULL << 30;
        s.mem_used = 2ULL << 30;
        s.mhz = 2400;
        s.procs = {{"bash", 1, 0.5f, 0, 4ULL << 20}};
        batch.push_back(s);
    }
    ASSERT_TRUE(tw::db::insert_samples(*conn, batch));
}

// Follows one recorder through its whole life. The pid that `start` prints is the thread through
// it: the pid file, the refusals and the answer of `stop` must all name that same process.
TEST(RecorderE2E, StartRecordRefuseStatusStop) {
    Sandbox sb;
    const fs::path db = sb.db();
    const std::string dbs = db.string();
    RecorderGuard guard(db);

    // The pid file is read right after this returns, with no wait, so `start` may come back only
    // once the recorder has written its pid.
    const auto started = run_tw(sb, {"--db", dbs, "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        started.out, m, std::regex(R"(Recording in the background \(pid (\d+)\)\. Stop it with `tw stop`\.\n)")))
        << started.out;
    // The group is copied into a string of its own; the match itself only points into
    // `started.out`. The pid file must hold these digits and nothing else, not even a newline.
    const std::string pid = m[1];
    const fs::path pid_path = tw::recorder::pid_file(db);
    EXPECT_EQ(pid_path, sb.root() / "tw.pid");
    EXPECT_EQ(read_file(pid_path), pid);
    EXPECT_EQ(tw::recorder::recorder_pid(db), static_cast<std::uint32_t>(std::stoul(pid)));

    // Three full seconds and a little more. A first sample at once and one each second after gives
    // four at most, and a slow start may cost some, hence the range of 2 to 4.
    std::this_thread::sleep_for(3200ms);
    const auto ts = sample_times(db);
    EXPECT_GE(ts.size(), 2u);
    EXPECT_LE(ts.size(), 4u);
    expect_about_one_second_apart(ts);

    // A second recorder on the same database is refused and leaves the pid file alone.
    struct stat before {};
    ASSERT_EQ(::stat(pid_path.c_str(), &before), 0);
    // An accepted `run` stays in the foreground until it is stopped, so this call returns by
    // itself only because it is refused.
    const auto second = run_tw(sb, {"--db", dbs, "run"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, fmt::format("tw: already recording (pid {}). Use `tw stop` first.\n", pid));
    struct stat after {};
    ASSERT_EQ(::stat(pid_path.c_str(), &after), 0);
    EXPECT_EQ(read_file(pid_path), pid);
    // The same inode shows that the file wasn't replaced by a new one with equal text, and the
    // same nanoseconds that it wasn't written again in place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // Unlike `run`, `start` counts a recorder that is already there as success: the state asked
    // for holds, so it exits with 0 and prints to standard output.
    const auto again = run_tw(sb, {"--db", dbs, "start"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, fmt::format("Already recording (pid {}).\n", pid));

    const auto status = run_tw(sb, {"--db", dbs, "status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with(fmt::format("Database: {}\nSize:     ", dbs))) << status.out;
    EXPECT_NE(status.out.find("\nSamples:  "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\n\nRecorder looks active (last sample "), std::string::npos) << status.out;

    const auto stopped = run_tw(sb, {"--db", dbs, "stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, fmt::format("Stopped the recorder (pid {}).\n", pid));
    // Looked at straight after `stop` returns, so `stop` has to wait until the recorder has
    // finished: pid file removed, log emptied, and no sample lost from those counted earlier.
    EXPECT_FALSE(fs::exists(pid_path));
    expect_empty_wal(db);
    EXPECT_EQ(integrity(db), "ok");
    EXPECT_GE(sample_times(db).size(), ts.size());

    const auto idle = run_tw(sb, {"--db", dbs, "stop"});
    EXPECT_EQ(idle.exit_code, 0);
    EXPECT_EQ(idle.out, "The recorder isn't running.\n");
}

// The wall clock stepped after the recorder started (a time sync, a clock kept in local time):
// the pid file's time then lies far before or after the process's start, and nothing changes.
TEST(RecorderE2E, AWallClockStepDoesNotHideTheRecorder) {
    Sandbox sb;
    const fs::path db = sb.db();
    const std::string dbs = db.string();
    RecorderGuard guard(db);

    const auto started = run_tw(sb, {"--db", dbs, "start", "--quiet"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto pid = tw::recorder::recorder_pid(db);
    ASSERT_TRUE(pid);
    const fs::path pid_path = tw::recorder::pid_file(db);

    // Ten years back, 3650 days, and five hours ahead, 18000 seconds: one shift far before the
    // start of the process and one after it.
    for (const std::int64_t by : {std::int64_t{-10} * 365 * 86400, std::int64_t{5} * 3600}) {
        // The time is taken anew in each round, so the second shift counts from now and doesn't
        // add to the first.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        timespec times[2] = {now, now};
        // Entry 0 is the access time and entry 1 the modification time; both are moved.
        times[0].tv_sec += by;
        times[1].tv_sec += by;
        ASSERT_EQ(::utimensat(AT_FDCWD, pid_path.c_str(), times, 0), 0);
        EXPECT_EQ(tw::recorder::recorder_pid(db), pid) << by;
        // `start` is asked as well as recorder_pid, since it is the command that would let a
        // second recorder in if the first were overlooked.
        const auto again = run_tw(sb, {"--db", dbs, "start"});
        EXPECT_EQ(again.out, fmt::format("Already recording (pid {}).\n", *pid)) << by;
    }

    const auto stopped = run_tw(sb, {"--db", dbs, "stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, fmt::format("Stopped the recorder (pid {}).\n", *pid));
    EXPECT_FALSE(fs::exists(pid_path));
    EXPECT_FALSE(tw::recorder::recorder_pid(db));
}

// The three states build on each other in this order: the missing case has to come before the open
// that creates the file, and the empty case before samples are written.
TEST(RecorderE2E, StatusOfAMissingAnEmptyAndAnOldDatabase) {
    Sandbox sb;
    const fs::path db = sb.db();
    const std::string dbs = db.string();

    const auto missing = run_tw(sb, {"--db", dbs, "status"});
    EXPECT_EQ(missing.exit_code, 0);
    EXPECT_EQ(missing.out, fmt::format("Database: {}\nNo database yet. Start the recorder with `tw run`.\n", dbs));
    EXPECT_FALSE(fs::exists(db)) << "status creates no database";

    // Opening creates the database without samples. The connection isn't kept, so the test holds
    // nothing open while `status` reads.
    ASSERT_TRUE(tw::db::open(db));
    const auto empty = run_tw(sb, {"--db", dbs, "status"});
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_TRUE(std::regex_match(
        empty.out,
        std::regex(fmt::format(R"(Database: {}\nSize:     \d+ KB\nSamples:  0\nNo samples yet\.\n)", re_escape(dbs)))))
        << empty.out;

    // A database whose newest sample is an hour old: the recorder is not working.
    const std::int64_t newest = unix_now() - 3600;
    // Three samples cover newest - 2 to newest, a span of 2 seconds, which is 0.0006 hours and so
    // prints as 0.0.
    write_samples(db, newest, 3);
    const auto old = run_tw(sb, {"--db", dbs, "status"});
    EXPECT_EQ(old.exit_code, 0);
    std::smatch m;
    // This pattern doesn't pass through fmt, so the braces of `\w{3}` stay single. The `$` makes
    // the warning the last thing printed.
    ASSERT_TRUE(std::regex_search(
        old.out, m,
        std::regex(R"(Samples:  3\nCovers:   (\w{3} \d\d:\d\d:\d\d) to (\w{3} \d\d:\d\d:\d\d)\nSpan:     0\.0 hours\n)"
                   R"(Best clock seen: 2400 MHz\n\nWarning: the last sample is (\d+)s old\. The recorder doesn't seem )"
                   R"(to be running\. Start it with `tw start`\.\n$)")))
        << old.out;
    EXPECT_EQ(m[1].str(), tw::day_time_text(newest - 2));
    EXPECT_EQ(m[2].str(), tw::day_time_text(newest));
    const auto age = std::stoll(m[3].str());
    // The sample was dated 3600 seconds before a moment already past, so its age can't be less.
    // The minute above that allows for a slow machine.
    EXPECT_GE(age, 3600);
    EXPECT_LE(age, 3660);
}

// The 20 rows written beforehand are 30 days old, well past the 7 days of retention that `start`
// passes on, so the first clean-up has something to remove.
TEST(RecorderE2E, QuietStartAtIntervalZeroRecordsEverySecondAndCleansUp) {
    Sandbox sb;
    const fs::path db = sb.db();
    const std::string dbs = db.string();
    RecorderGuard guard(db);
    // Rows beyond the retention go in the pass right after the first sample.
    write_samples(db, unix_now() - 30 * 86400, 20);

    // Zero is handed to the recorder as it is, which the command line below confirms, and the
    // recorder then samples once a second.
    const auto started = run_tw(sb, {"--db", dbs, "start", "--quiet", "--interval", "0"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(started.out, "");
    EXPECT_EQ(started.err, "");
    const auto pid = tw::recorder::recorder_pid(db);
    ASSERT_TRUE(pid);
    const auto cmdline = read_file(fmt::format("/proc/{}/cmdline", *pid));
    // /proc lists the arguments with a zero byte after each one, the last included, so the
    // expected text is built the same way. Retention and top-n weren't given to `start`; it spells
    // out their defaults.
    std::string want_args;
    for (const char* a : {"--db", dbs.c_str(), "run", "--interval", "0", "--retention-days", "7", "--top-n", "5"}) {
        want_args += a;
        want_args += '\0';
    }
    // Only the end is compared, because the program's own path comes first.
    EXPECT_TRUE(cmdline.ends_with(want_args)) << "the options are passed on unchanged";

    const auto again = run_tw(sb, {"--db", dbs, "start", "--quiet"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "");

    std::this_thread::sleep_for(2500ms);
    const auto ts = sample_times(db);
    EXPECT_GE(ts.size(), 2u);
    for (auto t : ts) EXPECT_GT(t, unix_now() - 60) << "rows beyond the retention were removed";
    // This also depends on the clean-up: one 30-day-old row left in the list would make a gap far
    // above two seconds.
    expect_about_one_second_apart(ts);
    EXPECT_EQ(run_tw(sb, {"--db", dbs, "stop"}).exit_code, 0);
}

TEST(RecorderE2E, ForegroundRunAtIntervalZeroStopsCleanlyOnCtrlC) {
    Sandbox sb;
    const fs::path db = sb.db();
    RecorderGuard guard(db);
    // Spawned directly instead of through `start`, so the test is the parent: it can send the
    // signal, wait for the exit code and read what was printed.
    auto child =
        tw::test::Child::spawn(tw::test::tw_exe(), {"--db", db.string(), "run", "--interval", "0"}, env_of(sb));
    ASSERT_TRUE(child) << child.error();
    std::this_thread::sleep_for(2600ms);
    EXPECT_TRUE(fs::exists(tw::recorder::pid_file(db)));
    // SIGINT is what a terminal sends for Ctrl+C.
    child->signal(SIGINT);
    const auto r = child->wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    // The whole output has to match. "every 1s" shows that an interval of 0 is raised to one
    // second before it is announced.
    ASSERT_TRUE(std::regex_match(r.out, m,
                                 std::regex(fmt::format(R"(Recording to {} every 1s\. Press Ctrl\+C to stop\.\n)"
                                                        R"(Stopped after (\d+) samples\.\n)",
                                                        re_escape(db.string())))))
        << r.out;
    const auto ts = sample_times(db);
    // The number the recorder reports must equal the rows that reached the database, so a sample
    // taken but not stored on the way out would show here.
    EXPECT_EQ(std::to_string(ts.size()), m[1].str());
    EXPECT_GE(ts.size(), 2u);
    expect_about_one_second_apart(ts);
    EXPECT_FALSE(fs::exists(tw::recorder::pid_file(db)));
    expect_empty_wal(db);
}

// The file holds 8192 bytes of `x`, which is no SQLite header. `run` has to name the reason, while
// `start`, whose recorder works in the background, can only point to `run`.
TEST(RecorderE2E, ADatabaseTheRecorderCannotOpen) {
    Sandbox sb;
    const fs::path db = sb.root() / "broken.db";
    const std::string dbs = db.string();
    { std::ofstream(db, std::ios::binary) << std::string(8192, 'x'); }
    RecorderGuard guard(db);

    const auto run = run_tw(sb, {"--db", dbs, "run"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with(fmt::format("tw: can't open database {}: ", dbs))) << run.err;
    // A pid file left by a failed start would outlive its process, so neither command may leave
    // one.
    EXPECT_FALSE(fs::exists(tw::recorder::pid_file(db)));

    const auto start = run_tw(sb, {"--db", dbs, "start", "--quiet"});
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.out, "");
    EXPECT_EQ(start.err, "tw: the recorder didn't start. Try `tw run` to see the error.\n");
    EXPECT_FALSE(fs::exists(tw::recorder::pid_file(db)));
}

TEST(RecorderE2E, AnIntervalBeyondTheClockIsRefusedBeforeAnythingIsWritten) {
    Sandbox sb;
    const fs::path db = sb.db();
    // This is 2^64 - 1, the largest unsigned 64-bit value: it can still be read as a number, so
    // the refusal is about its length as a time.
    const auto r = run_tw(sb, {"--db", db.string(), "run", "--interval", "18446744073709551615"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("tw: the interval 18446744073709551615s is too long")) << r.err;
    EXPECT_FALSE(fs::exists(db));
    EXPECT_FALSE(fs::exists(tw::recorder::pid_file(db)));
}

TEST(RecorderE2E, KilledMidRecordingKeepsACleanDatabase) {
    Sandbox sb;
    const fs::path db = sb.db();
    RecorderGuard guard(db);
    auto child = tw::test::Child::spawn(tw::test::tw_exe(), {"--db", db.string(), "run"}, env_of(sb));
    ASSERT_TRUE(child) << child.error();
    std::this_thread::sleep_for(2500ms);
    // Another connection sees committed rows only, so whatever is read here before the kill has to
    // survive it.
    const auto committed = sample_times(db);
    ASSERT_GE(committed.size(), 1u);
    child->signal(SIGKILL);
    const auto r = child->wait();
    EXPECT_EQ(r.signal, SIGKILL);

    // The killed recorder had no chance to tidy its log; opening the database here lets SQLite
    // recover from it before the check.
    EXPECT_EQ(integrity(db), "ok");
    const auto kept = sample_times(db);
    // Only the rows seen earlier are required. More may be there, committed between that read and
    // the kill.
    for (auto t : committed) EXPECT_NE(std::find(kept.begin(), kept.end(), t), kept.end()) << t;
    // The pid file outlived its process and names nobody now.
    EXPECT_TRUE(fs::exists(tw::recorder::pid_file(db)));
    EXPECT_FALSE(tw::recorder::recorder_pid(db));
    EXPECT_EQ(run_tw(sb, {"--db", db.string(), "stop"}).out, "The recorder isn't running.\n");
}

TEST(RecorderE2E, StopEndsARecorderThatIgnoresSigterm) {
    Sandbox sb;
    const fs::path db = sb.db();
    // A process named like the recorder and holding its pid file, as the recorder does, that
    // never sees SIGTERM: an ignored signal stays ignored across exec.
    const fs::path exe = sb.root() / "twstubborn";
    // Linux names a process after the file it executes, cut to 15 characters, so a copy of `sleep`
    // under this 10-character name appears under the full name.
    fs::copy_file("/bin/sleep", exe);
    const fs::path pid_path = tw::recorder::pid_file(db);
    auto claim = tw::recorder::PidFileClaim::take(pid_path);
    ASSERT_TRUE(claim);
    // In `sh -c`, the first argument after the script becomes `$0`, here the copied program.
    // `exec` replaces the shell but keeps its pid, its open descriptors and the ignored SIGTERM,
    // so child->pid() stays right.
    auto child =
        tw::process::start("/bin/sh", {"-c", "trap '' TERM; exec \"$0\" 60", exe.string()}, {.fd3 = claim->fd()});
    // This must come after the start, which needs the descriptor open to pass it on.
    claim = std::unexpected(tw::recorder::PidFileClaim::Refused{});  // the child alone holds it now
    ASSERT_TRUE(child) << tw::errno_text(child.error());
    const pid_t pid = child->pid();
    // The name changes only at the `exec`, which follows the `trap`. Once it is seen, SIGTERM is
    // sure to be ignored; stopping earlier could end the plain shell and prove nothing.
    tw::test::wait_for_name(pid, "twstubborn");
    {
        // The block closes the stream, so the pid is in the file before recorder_pid reads it.
        std::ofstream(pid_path) << pid;  // in place: the held descriptor stays on this file
    }
    ASSERT_EQ(tw::recorder::recorder_pid(db), static_cast<std::uint32_t>(pid));

    const auto stopped = run_tw(sb, {"--db", db.string(), "stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, fmt::format("Stopped the recorder (pid {}).\n", pid));
    EXPECT_FALSE(fs::exists(tw::recorder::pid_file(db)));
    // Ended, not yet reaped by us: a zombie.
    const auto facts = tw::platform::read_process("/proc", static_cast<std::uint32_t>(pid));
    // An ended child stays listed as a zombie until its parent waits for it, so a missing entry
    // counts as a failure too. The check comes before wait(), which would otherwise sit out the
    // program's 60 seconds.
    if (!facts || facts->state != 'Z') FAIL() << "still running after stop";  // dropping the child kills it
    const auto ended = child->wait();
    ASSERT_TRUE(ended);
    // The signal tells how it ended: not by SIGTERM, which it ignores, nor by its sleep running
    // out, but by the SIGKILL that `stop` falls back on.
    EXPECT_EQ(ended->signal, SIGKILL);
}

// A recorder whose files were deleted or replaced under it stops within seconds, instead of
// writing on unseen by `stop` while `start` lets a second one in; what took their place is kept.
TEST(RecorderE2E, ARecorderWhoseFilesWentAwayStops) {
    Sandbox sb;
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing; all they
        // need comes in as arguments.
        void (*change)(const fs::path& dir, const fs::path& db);
        const char* gone;  // what the recorder reports as gone
    };
    // The order matters: the checks after the loop refer to these cases by index, as running[0],
    // running[1] and running[2].
    const Case cases[] = {
        {"the whole folder removed", [](const fs::path& dir, const fs::path&) { fs::remove_all(dir); }, "the database"},
        {"the database replaced by another",
         [](const fs::path& dir, const fs::path& db) {
             // Made in the same folder, so the rename stays within one file system and replaces
             // the database in a single step. Five samples mark the newcomer.
             const fs::path other = dir / "other.db";
             write_samples(other, unix_now() - 7200, 5);
             ASSERT_EQ(::rename(other.c_str(), db.c_str()), 0);
         },
         "the database"},
        {"the pid file deleted", [](const fs::path&, const fs::path& db) { fs::remove(tw::recorder::pid_file(db)); },
         "the pid file"},
    };
    struct Running {
        fs::path dir, db;
        std::optional<tw::test::Child> child;
    };
    // The three recorders run side by side, so the seconds each needs to notice its loss overlap
    // instead of adding up.
    std::vector<Running> running;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Running r;
        r.dir = sb.root() / fmt::format("case{}", i);
        r.db = r.dir / "tw.db";
        auto child = tw::test::Child::spawn(tw::test::tw_exe(), {"--db", r.db.string(), "run"}, env_of(sb));
        ASSERT_TRUE(child) << child.error();
        r.child.emplace(std::move(*child));
        running.push_back(std::move(r));
    }
    for (const auto& r : running) {
        // Polls for up to 100 times 20 ms, about two seconds, for each recorder. The folder was
        // not made by the test, so the recorder has to create it first.
        for (int i = 0; i < 100 && !tw::recorder::recorder_pid(r.db); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(tw::recorder::recorder_pid(r.db));
    }
    // Time for at least one sample, which the last check on running[2] counts on.
    std::this_thread::sleep_for(1200ms);
    // Every change is made before the first wait, and the clock starts after them, so the 15
    // seconds below bound all three cases together.
    for (std::size_t i = 0; i < std::size(cases); ++i) cases[i].change(running[i].dir, running[i].db);

    const auto since = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto& r = running[i];
        // No signal is sent: the wait ends only when the recorder gives up by itself.
        const auto ended = r.child->wait();
        EXPECT_LT(std::chrono::steady_clock::now() - since, 15s) << "noticed within seconds";
        EXPECT_EQ(ended.exit_code, 1) << ended.err;
        EXPECT_NE(ended.out.find("Stopped after "), std::string::npos) << ended.out;
        const std::string path =
            std::string(cases[i].gone) == "the pid file" ? tw::recorder::pid_file(r.db).string() : r.db.string();
        EXPECT_EQ(ended.err,
                  fmt::format("tw: {} {} was deleted or replaced, so recording stopped\n", cases[i].gone, path));
        EXPECT_EQ(tw::test::recorders_of(r.db), std::vector<pid_t>{});
    }
    EXPECT_FALSE(fs::exists(running[0].dir)) << "nothing is made again in a removed folder";
    // The replacement is whole: its own samples, nothing of ours, none of its files deleted.
    for (const char* suffix : {"-wal", "-shm"}) {
        EXPECT_FALSE(fs::exists(running[1].db.string() + suffix)) << "ours are not left for it to take as its own";
    }
    EXPECT_EQ(integrity(running[1].db), "ok");
    // Exactly the five samples it was made with; a single row from the recorder would make it six.
    EXPECT_EQ(sample_times(running[1].db).size(), 5u);
    EXPECT_FALSE(fs::exists(tw::recorder::pid_file(running[1].db)));
    // Here only the pid file went, so the database is still the recorder's own and must keep what
    // was recorded.
    EXPECT_EQ(integrity(running[2].db), "ok");
    EXPECT_GE(sample_times(running[2].db).size(), 1u);
}

// Under the usual umask, which leaves new files readable by every user: the data folder and
// every file of the recording are the user's alone.
TEST(RecorderE2E, TheRecordingStaysWithItsUser) {
    Sandbox sb;
    // The recorder inherits this mask. With 022 a file asked for as 0666 comes out as 0644, so the
    // modes below hold only if the program itself narrows them. The old mask is put back before
    // the first ASSERT that could leave the test.
    const mode_t old_mask = ::umask(022);
    const fs::path folder = sb.localappdata() / "tarnwick";
    const fs::path db = folder / "tw.db";
    RecorderGuard guard(db);
    const auto started = run_tw(sb, {"start", "--quiet"});  // the default database
    ::umask(old_mask);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    std::this_thread::sleep_for(1500ms);  // a sample written: the log files exist
    struct Want {
        fs::path path;
        mode_t mode;
    };
    // Checked while the recorder runs, because the `-wal` and `-shm` files belong to an open
    // database and may go when it closes.
    const Want wants[] = {
        {folder, 0700},
        {db, 0600},
        {db.string() + "-wal", 0600},
        {db.string() + "-shm", 0600},
        {folder / "tw.pid", 0600},
    };
    for (const auto& w : wants) {
        struct stat st {};
        ASSERT_EQ(::stat(w.path.c_str(), &st), 0) << w.path;
        // `st_mode` also holds the file type; the mask keeps the permission bits and the set-id
        // and sticky bits, so none of those may be set either.
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    }
    EXPECT_EQ(run_tw(sb, {"stop"}).exit_code, 0);
}

// The first clean-up pass on a nearly full disk, with days of rows beyond the retention: it
// deletes in small steps, each giving its space back, instead of one step too big to fit.
TEST(RecorderE2E, TheCleanUpMakesProgressOnANearlyFullDisk) {
    Sandbox sb;
    const fs::path seed = sb.root() / "seed.db";
    {
        auto conn = tw::db::open(seed);
        ASSERT_TRUE(conn) << conn.error();
        const std::int64_t old = unix_now() - 10 * 86400;
        std::vector<tw::Sample> batch;
        // 120,000 samples one second apart cover about 33 hours. Starting ten days ago, they end
        // more than eight days ago, so all lie beyond the one day of retention. Two long-named
        // programs in each make the rows bulky.
        for (std::int64_t t = old; t < old + 120'000; ++t) {
            tw::Sample s;
            s.ts = t;
            s.cpu = 5;
            s.mem_total = 8ULL << 30;
            s.procs = {{"firefox-esr-content-process", 7, 3.5f, 4096, 500ULL << 20},
                       {"gnome-shell-with-a-long-name", 1, 1.0f, 0, 300ULL << 20}};
            batch.push_back(std::move(s));
        }
        ASSERT_TRUE(tw::db::insert_samples(*conn, batch));
    }
    // Measured after the block above has closed its connection, so the one file holds the whole
    // recording and can be copied alone.
    const auto seed_size = fs::file_size(seed);
    const fs::path disk = sb.root() / "disk";
    const fs::path db = disk / "tw.db";
    const std::string tw = tw::test::tw_exe().string();
    // About 1.5 MB left free: far less than the rows to delete, enough for a step.
    const std::string script =
        fmt::format("set -u\n"
                    "cp '{3}' '{2}'\n"
                    "dd if=/dev/zero of='{0}/fill' bs=4k 2>/dev/null\n"
                    "truncate -s -1536K '{0}/fill'\n"
                    "'{1}' --db '{2}' run --retention-days 1 >'{4}/run.out' 2>&1 &\n"
                    "recorder=$!\n"
                    "i=0; while [ ! -s '{0}/tw.pid' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
                    "sleep 4\n"
                    "kill -INT $recorder; wait $recorder\n"
                    "'{1}' --db '{2}' status\n",
                    disk.string(), tw, db.string(), seed.string(), sb.root().string());
    // The disk is the seed plus 3 MB: a seed of 20480 KB gives 23552k. The fill takes what the
    // copy leaves, and cutting it by 1536 KB sets the free space.
    const auto ran = tw::test::run_on_small_disk(sb, disk, fmt::format("{}k", seed_size / 1024 + 3072), script);
    if (!ran) GTEST_SKIP() << "no mount namespace to be had here";
    // The recorder's output goes to the sandbox's root and not to the small disk, so its messages
    // can be written even when that disk is full.
    const std::string run = tw::test::read_file(sb.root() / "run.out");
    EXPECT_EQ(run.find("cleanup failed"), std::string::npos) << run;
    EXPECT_NE(run.find("Stopped after "), std::string::npos) << run;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ran->out, m, std::regex(R"(Samples:  (\d+)\n)"))) << ran->out << ran->err;
    // Four seconds of recording add only a few samples, so a count below 100 means that
    // practically all of the 120,000 were deleted.
    EXPECT_LT(std::stoll(m[1]), 100) << "the old rows are gone";
}

// A recorder that runs on a full disk: `status` says that it runs but cannot write, and why,
// instead of advising a start. The disk is the test's own, in a mount namespace of its own.
TEST(RecorderE2E, StatusSaysARecorderThatCannotWrite) {
    Sandbox sb;
    const fs::path disk = sb.root() / "disk";
    const fs::path db = disk / "tw.db";
    const std::string tw = tw::test::tw_exe().string();
    // The script asks for the status three times: while there is room, after the disk is filled,
    // and after the fill is removed. The pauses let the recorder try to write in each state, and
    // the `==` lines mark where the answers begin.
    const std::string script =
        fmt::format("set -u\n"
                    "'{1}' --db '{2}' run >'{3}/run.out' 2>&1 &\n"
                    "recorder=$!\n"
                    "i=0; while [ ! -s '{0}/tw.pid' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
                    "sleep 1.5\n"
                    "'{1}' --db '{2}' status\n"
                    "dd if=/dev/zero of='{0}/fill' bs=4k 2>/dev/null\n"
                    "sleep 3\n"
                    "echo ==full; '{1}' --db '{2}' status\n"
                    "rm '{0}/fill'\n"
                    "sleep 2.5\n"
                    "echo ==freed; '{1}' --db '{2}' status\n"
                    "echo \"pid=$recorder\"\n"
                    "kill -INT $recorder; wait $recorder\n",
                    disk.string(), tw, db.string(), sb.root().string());
    const auto ran = tw::test::run_on_small_disk(sb, disk, "4m", script);
    if (!ran) GTEST_SKIP() << "no mount namespace to be had here";
    const std::string run = tw::test::read_file(sb.root() / "run.out");
    EXPECT_NE(run.find("tw: write failed: database or disk is full\n"), std::string::npos) << run;

    std::smatch m;
    // The shell prints the recorder's pid itself, so the pid named by `status` is compared with an
    // independent source.
    ASSERT_TRUE(std::regex_search(ran->out, m, std::regex(R"(pid=(\d+)\n)"))) << ran->out << ran->err;
    const std::string pid = m[1];
    const auto full_at = ran->out.find("==full\n");
    const auto freed_at = ran->out.find("==freed\n");
    // Without a marker there is nothing to cut, and substr would throw on npos, so the test ends
    // here and shows the output.
    ASSERT_NE(full_at, std::string::npos) << ran->out;
    ASSERT_NE(freed_at, std::string::npos) << ran->out;
    // Each answer is cut out and checked alone. In the output as a whole, "Recorder looks active"
    // from the first status would also satisfy the check meant for the last.
    const std::string before = ran->out.substr(0, full_at);
    const std::string full = ran->out.substr(full_at, freed_at - full_at);
    const std::string freed = ran->out.substr(freed_at);
    EXPECT_NE(before.find("\nRecorder looks active"), std::string::npos) << before;
    // The pid is digits only, so it can go into the pattern without re_escape.
    EXPECT_TRUE(std::regex_search(full, std::regex("\nWarning: the last sample is \\d+s old: the recorder is running "
                                                   "\\(pid " +
                                                   pid +
                                                   "\\), but its last write failed: database or disk is "
                                                   "full\\.\n")))
        << full;
    EXPECT_EQ(full.find("tw start"), std::string::npos) << full;
    // Writing again, it is said to be active again.
    EXPECT_NE(freed.find("\nRecorder looks active"), std::string::npos) << freed;
}

}  // namespace
