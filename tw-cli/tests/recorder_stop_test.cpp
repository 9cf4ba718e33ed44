// Stopping the recorder, and the recorder's sampling schedule.

#include "recorder.h"
#include "schedule.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child.h"
#include "temp_dir.h"
#include "tw/recorder_check.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::recorder::pid_file;
using tw::recorder::recorder_pid_in;

using tw::test::NamedChild;
using tw::test::TempDir;
using tw::test::write_bytes;

TEST(StopRecorder, QuietStopPrintsNothingAndEndsTheRecorderWithSigterm) {
    TempDir tmp;
    const fs::path db = tmp.path() / "tw.db";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(tw::cli::stop_recorder(db, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing running";

    // The pid is known only once the child runs, so the file starts empty, is handed to the child,
    // and gets the pid after that.
    write_bytes(pid_file(db), "");
    NamedChild holder(tmp.path(), "twsleep", "/bin/sleep", {"30"}, pid_file(db));
    ASSERT_TRUE(holder.child());
    const pid_t pid = holder.pid();
    write_bytes(pid_file(db), fmt::format("{}", pid));
    // Polls for up to 100 * 10 ms = 1 s until the lookup through /proc accepts the child. Stopping
    // before that could take the quiet path for nothing running, and the test would prove nothing.
    for (int i = 0; i < 100 && !recorder_pid_in(db, "/proc"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(recorder_pid_in(db, "/proc"), static_cast<std::uint32_t>(pid));

    testing::internal::CaptureStdout();
    EXPECT_TRUE(tw::cli::stop_recorder(db, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(pid_file(db)));
    // The exit status keeps the signal that ended the child, so a stop that went straight to
    // SIGKILL would show here.
    const auto ended = holder.child()->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGTERM) << "the clean stop is asked for first";
}

// Unlike the holder above, this child isn't given the pid file, so the file merely names a live
// process. That must not be enough to get it signalled, and the stop still returns true.
TEST(StopRecorder, LeavesAProgramNamedLikeTheRecorderAlone) {
    TempDir tmp;
    const fs::path db = tmp.path() / "tw.db";
    NamedChild stranger(tmp.path(), "twsleep", "/bin/sleep", {"30"});
    ASSERT_GT(stranger.pid(), 0);
    write_bytes(pid_file(db), fmt::format("{}", stranger.pid()));  // left behind by a crashed recorder

    testing::internal::CaptureStdout();
    EXPECT_TRUE(tw::cli::stop_recorder(db, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "The recorder isn't running.\n");
    // With WNOHANG, waitid returns 0 whether or not the child has ended, so si_pid tells the two
    // apart: 0 means no change of state. Zeroing info first keeps that reading dependable.
    siginfo_t info{};
    // WNOWAIT: the answer leaves the child to its owner.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(stranger.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "still running";
    // Signal 0 sends nothing and just checks that the pid exists. It would succeed for an ended
    // child not yet reaped too, which is why waitid is asked first.
    EXPECT_EQ(kill(stranger.pid(), 0), 0);
}

TEST(Schedule, IntervalIsAtLeastOneSecondAndRepresentable) {
    const auto now = tw::cli::MonoClock::now();
    EXPECT_EQ(tw::cli::recorder_interval(0, now), 1s);
    EXPECT_EQ(tw::cli::recorder_interval(1, now), 1s);
    EXPECT_EQ(tw::cli::recorder_interval(86400, now), 86400s);
    // Both values must come back as an error, not as a wrapped or shortened interval.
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
    // A sample late by at most one interval is followed by deadline + interval, otherwise by now +
    // interval. With a deadline of 1 s and an interval of 1 s, now = 5.3 s is 4.3 s late, so the
    // next is 6.3 s and the missed slots aren't made up. Late by exactly 1 s gives 2 s, which is
    // due at once. In the last row the sum would pass the clock's end, so it stops at max().
    const Case cases[] = {
        {"on time", t0 + 1s, t0 + 1s, 1s, t0 + 2s},
        {"slightly late keeps the schedule", t0 + 1s, t0 + 1s + 900ms, 1s, t0 + 2s},
        {"late by exactly one interval keeps it", t0 + 1s, t0 + 2s, 1s, t0 + 2s},
        {"late by more skips the missed slots", t0 + 1s, t0 + 5s + 300ms, 1s, t0 + 6s + 300ms},
        {"long interval", t0 + 10s, t0 + 12s, 10s, t0 + 20s},
        {"saturates at the clock's end", tp::max() - 1s, tp::max() - 1s, 5s, tp::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::cli::next_deadline(c.deadline, c.now, c.interval), c.want) << c.what;

    // A wait is cut into steps of at most 100 ms, and a deadline already passed gives zero, not a
    // negative duration.
    EXPECT_EQ(tw::cli::wait_step(t0 + 1s, t0), 100ms);
    EXPECT_EQ(tw::cli::wait_step(t0 + 30ms, t0), 30ms);
    EXPECT_EQ(tw::cli::wait_step(t0, t0 + 1s), tw::cli::MonoClock::duration::zero());
}

}  // namespace
