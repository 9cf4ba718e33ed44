// Recorder control under races: two `tw start` at the same moment, `tw stop` meeting `tw start`,
// and `tw start` while a `tw stop` is ending the recorder.

#include "e2e.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tw/db.h"
#include "tw/recorder_check.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::test::Child;
using tw::test::recorders_of;
using tw::test::RecordersGuard;
using tw::test::Sandbox;

Child spawn_tw(const Sandbox& sb, const std::vector<std::string>& args) {
    tw::test::RunOptions o;
    o.env = sb.env();
    auto c = Child::spawn(tw::test::tw_exe(), args, o);
    if (!c) {
        std::fprintf(stderr, "%s\n", c.error().c_str());
        std::abort();  // the built tw must start
    }
    return std::move(*c);
}

// The pid a start reported, whether it started the recorder or found it.
std::optional<pid_t> reported_pid(const std::string& out) {
    static const std::regex line(
        R"((?:Recording in the background \(pid (\d+)\)\. Stop it with `tw stop`\.|Already recording \(pid (\d+)\)\.)\n)");
    std::smatch m;
    if (!std::regex_match(out, m, line)) return std::nullopt;
    return static_cast<pid_t>(std::stol(m[1].matched ? m[1].str() : m[2].str()));
}

// The recorders once those that lost a race have gone: a recorder that finds another one
// announced gives up within moments.
std::vector<pid_t> settled_recorders(const fs::path& db) {
    auto pids = recorders_of(db);
    for (int i = 0; i < 100 && pids.size() > 1; ++i) {
        std::this_thread::sleep_for(20ms);
        pids = recorders_of(db);
    }
    return pids;
}

void expect_stopped(const Sandbox& sb, const fs::path& db, pid_t pid) {
    const auto stopped = tw::test::run_tw(sb, {"--db", db.string(), "stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, fmt::format("Stopped the recorder (pid {}).\n", pid));
    EXPECT_EQ(recorders_of(db), std::vector<pid_t>{}) << "stop ended it";
    EXPECT_FALSE(fs::exists(tw::recorder::pid_file(db)));
}

// A `stop` of the recorder `old`, then a `start` once `between` has returned; both waited for.
// The stop must have ended `old`; the start's result is returned.
tw::test::RunResult stop_then_start(const Sandbox& sb, const std::string& dbs, pid_t old,
                                    const std::function<void()>& between) {
    Child stop = spawn_tw(sb, {"--db", dbs, "stop"});
    between();
    Child start = spawn_tw(sb, {"--db", dbs, "start"});
    const auto rs = stop.wait();
    auto rt = start.wait();
    EXPECT_EQ(rs.exit_code, 0) << rs.err;
    EXPECT_EQ(rs.out, fmt::format("Stopped the recorder (pid {}).\n", old));
    EXPECT_EQ(rt.exit_code, 0) << rt.out << rt.err;
    return rt;
}

TEST(RecorderRace, TwoStartsAtOnceLeaveExactlyOneRecorder) {
    Sandbox sb;
    const fs::path existing = sb.root() / "existing.db";
    ASSERT_TRUE(tw::db::open(existing));
    for (const bool fresh : {true, false}) {
        for (int i = 0; i < 30; ++i) {
            SCOPED_TRACE(fmt::format("{} database, pair {}", fresh ? "fresh" : "existing", i));
            const fs::path db = fresh ? sb.root() / fmt::format("fresh-{}.db", i) : existing;
            RecordersGuard guard(db);
            Child a = spawn_tw(sb, {"--db", db.string(), "start"});
            Child b = spawn_tw(sb, {"--db", db.string(), "start"});
            const auto ra = a.wait();
            const auto rb = b.wait();
            ASSERT_EQ(ra.exit_code, 0) << ra.out << ra.err;
            ASSERT_EQ(rb.exit_code, 0) << rb.out << rb.err;
            const auto pa = reported_pid(ra.out);
            const auto pb = reported_pid(rb.out);
            ASSERT_TRUE(pa) << ra.out;
            EXPECT_EQ(pa, pb) << "both name the one recorder: " << ra.out << rb.out;

            const auto running = settled_recorders(db);
            ASSERT_EQ(running, std::vector<pid_t>{*pa});
            EXPECT_EQ(tw::test::read_file(tw::recorder::pid_file(db)), fmt::format("{}", *pa));
            expect_stopped(sb, db, *pa);
        }
    }
}

// `stop` meets a `start` that comes 0 to 90 ms later. Either the start came too late to find
// the old recorder and started one, which then records with its pid file; or it found the old
// one still recording and said so, and the stop then ended it. Never a recorder without its pid
// file, and never a start that failed.
TEST(RecorderRace, StopMeetingStartEndsWithOneRecorderOrNone) {
    Sandbox sb;
    const fs::path db = sb.db();
    const std::string dbs = db.string();
    RecordersGuard guard(db);
    int started_anew = 0;
    int found_the_old_one = 0;
    for (int i = 0; i < 15; ++i) {
        const auto apart = std::chrono::milliseconds(i * 90 / 14);
        SCOPED_TRACE(fmt::format("start {} ms after stop", apart.count()));
        const auto first = tw::test::run_tw(sb, {"--db", dbs, "start"});
        ASSERT_EQ(first.exit_code, 0) << first.err;
        const auto old = reported_pid(first.out);
        ASSERT_TRUE(old) << first.out;

        const auto rt = stop_then_start(sb, dbs, *old, [&] { std::this_thread::sleep_for(apart); });
        const auto said = reported_pid(rt.out);
        ASSERT_TRUE(said) << rt.out;

        const auto running = settled_recorders(db);
        if (*said == *old) {
            ++found_the_old_one;
            EXPECT_EQ(rt.out, fmt::format("Already recording (pid {}).\n", *old));
            EXPECT_EQ(running, std::vector<pid_t>{});
            EXPECT_FALSE(tw::recorder::recorder_pid(db));
        } else {
            ++started_anew;
            EXPECT_EQ(rt.out, fmt::format("Recording in the background (pid {}). Stop it with `tw stop`.\n", *said));
            ASSERT_EQ(running, std::vector<pid_t>{*said});
            EXPECT_EQ(tw::test::read_file(tw::recorder::pid_file(db)), fmt::format("{}", *said));
            expect_stopped(sb, db, *said);
        }
    }
    RecordProperty("started_anew", started_anew);
    RecordProperty("found_the_old_one", found_the_old_one);
    std::printf("stop/start races: %d started a new recorder, %d found the old one still recording\n", started_anew,
                found_the_old_one);
}

// A `start` that comes while a `stop` is ending the recorder, from the moment the stop has marked
// the pid file (before it signals) to 135 ms later: the start never reports the recorder that is
// going as running. It waits for it to go and starts one that then records.
TEST(RecorderRace, AStartDuringAStopWaitsAndStartsAnew) {
    Sandbox sb;
    const fs::path db = sb.db();
    const std::string dbs = db.string();
    RecordersGuard guard(db);
    static const std::regex started(R"(Recording in the background \(pid (\d+)\)\. Stop it with `tw stop`\.\n)");
    const auto first = tw::test::run_tw(sb, {"--db", dbs, "start"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto old = reported_pid(first.out);
    ASSERT_TRUE(old) << first.out;
    // A round whose stop came and went between two looks did not race; 50 rounds must have.
    int raced = 0;
    int already = 0;
    for (int i = 0; raced < 50 && i < 100; ++i) {
        const auto apart = std::chrono::milliseconds(raced % 10 * 15);
        SCOPED_TRACE(fmt::format("round {}: start {} ms after the stop marked the file", i, apart.count()));
        bool marked = false;
        const auto rt = stop_then_start(sb, dbs, *old, [&] {
            // The mark is held from before the signal until the recorder has gone.
            const auto limit = std::chrono::steady_clock::now() + 4s;
            while (!marked && std::chrono::steady_clock::now() < limit) {
                marked = tw::recorder::recorder_state(db).stopping;
                if (!marked) std::this_thread::sleep_for(200us);
            }
            if (marked) std::this_thread::sleep_for(apart);
        });
        if (marked) ++raced;
        if (rt.out.starts_with("Already recording")) ++already;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(rt.out, m, started)) << rt.out;
        const auto fresh = static_cast<pid_t>(std::stol(m[1]));
        EXPECT_NE(fresh, *old);
        ASSERT_EQ(settled_recorders(db), std::vector<pid_t>{fresh}) << "and it records";
        ASSERT_EQ(tw::recorder::recorder_pid(db), static_cast<std::uint32_t>(fresh));
        old = fresh;
    }
    EXPECT_EQ(raced, 50) << "a start meanwhile can tell that the recorder is being stopped";
    EXPECT_EQ(already, 0);
    expect_stopped(sb, db, *old);
}

// A stop that does not end within its own limit: `start` says it could not start rather than
// report the recorder as running, and once the stop is over it finds the recorder that stayed.
TEST(RecorderRace, AStartGivesUpOnAStopThatDoesNotEnd) {
    Sandbox sb;
    const fs::path db = sb.db();
    const fs::path pid_path = tw::recorder::pid_file(db);
    tw::test::NamedChild holder(sb.root(), "twholder", "/bin/sleep", {"60"}, pid_path);
    ASSERT_GT(holder.pid(), 0);
    tw::test::write_bytes(pid_path, fmt::format("{}", holder.pid()));  // in place: it records
    const auto state = tw::recorder::recorder_state(db);
    ASSERT_EQ(state.pid, holder.upid());
    {
        // The stop that never ends is ours.
        const auto mark = tw::recorder::StopMark::place(pid_path, state.file);
        ASSERT_TRUE(mark);
        const auto r = tw::test::run_tw(sb, {"--db", db.string(), "start"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fmt::format("tw: a recorder is starting or stopping on this database (it holds {}). "
                                     "Try again in a moment.\n",
                                     pid_path.string()));
    }
    const auto r = tw::test::run_tw(sb, {"--db", db.string(), "start"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("Already recording (pid {}).\n", holder.pid()));
}

// A recorder that has claimed its pid file but not yet said its pid (it is opening its database)
// is waited for: `stop` stops it once it has. One that never does is reported, and left alone.
TEST(RecorderRace, AClaimWithoutAPidIsWaitedForAWhile) {
    Sandbox sb;
    const fs::path db = sb.db();
    const fs::path pid_path = tw::recorder::pid_file(db);
    {
        tw::test::NamedChild starting(sb.root(), "twstarting", "/bin/sleep", {"30"}, pid_path);
        ASSERT_GT(starting.pid(), 0);
        Child stop = spawn_tw(sb, {"--db", db.string(), "stop"});
        std::this_thread::sleep_for(500ms);
        tw::test::write_bytes(pid_path, fmt::format("{}", starting.pid()));  // in place: it has come up
        const auto r = stop.wait();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, fmt::format("Stopped the recorder (pid {}).\n", starting.pid()));
        EXPECT_FALSE(fs::exists(pid_path));
    }

    tw::test::NamedChild silent(sb.root(), "twsilent", "/bin/sleep", {"60"}, pid_path);
    ASSERT_GT(silent.pid(), 0);
    Child run = spawn_tw(sb, {"--db", db.string(), "run"});
    Child stop = spawn_tw(sb, {"--db", db.string(), "stop"});
    const auto rr = run.wait();
    const auto rs = stop.wait();
    EXPECT_EQ(rr.exit_code, 1);
    EXPECT_EQ(rr.err, fmt::format("tw: another recorder is starting or stopping on this database (it holds {}). "
                                  "Try again in a moment.\n",
                                  pid_path.string()));
    EXPECT_EQ(rs.exit_code, 1);
    EXPECT_EQ(rs.err, fmt::format("tw: a recorder is starting or stopping on this database (it holds {}). "
                                  "Try again in a moment.\n",
                                  pid_path.string()));
    EXPECT_EQ(::kill(silent.pid(), 0), 0) << "left alone";
    EXPECT_TRUE(tw::recorder::recorder_state(db).claimed);
}

}  // namespace
