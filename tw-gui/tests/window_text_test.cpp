/*
 * Checks the texts and chart pieces built from raw numbers: clock times, durations, cause
 * headlines and runs of chart points. The text tests compare results with strings written out by
 * hand, and those that depend on local time put a zone in force before they ask for the text. The
 * chart tests make points either straight from a list of times or by downsampling a week of
 * samples, then hand them to split_runs and look at where it cuts. Time stamps are fixed numbers,
 * so the result does not depend on the day the tests run.
 */
#include "window_text.h"

#include "chart_data.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_tz.h"

namespace {

using tw::CauseId;
using tw::gui::ChartPoint;
using tw::test::ScopedTz;

// Central Europe with its summer time rules, written out so no zone database is needed.
constexpr const char* berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// Too large for calendar conversion, so the clock texts are expected to fall back to the plain
// digits.
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

TEST(ShortTimeText, DayShownOnlyWhenTheLocalDateDiffers) {
    struct Case {
        const char* name;
        const char* tz;
        std::int64_t ts;
        std::int64_t now;
        const char* want;
    };
    // The two spring rows share one "now", Sunday 12:00 summer time. Exactly 86400 s earlier the
    // clock read Saturday 11:00, since that night lost an hour, so counting days in seconds would
    // mislead. In the autumn row both times read 02:30, an hour apart, and still fall on one date.
    // When "now" itself cannot be converted, there is no date to match and the weekday is shown.
    const std::vector<Case> cases = {
        {"earlier today", "UTC0", 1'700'000'000 - 3600, 1'700'000'000, "21:13"},
        {"yesterday at the same clock time", "UTC0", 1'700'000'000 - 86400, 1'700'000'000, "Mon 22:13"},
        {"one minute before local midnight", berlin, 1718402340, 1718402460, "Fri 23:59"},
        {"local midnight itself is today", berlin, 1718402400, 1718402460, "00:00"},
        // 23:30 UTC is already Sunday 00:30 in Berlin: the local date decides, not the UTC one.
        {"before the spring change, same local day", berlin, 1711841400, 1711879200, "00:30"},
        {"a day back across the spring change", berlin, 1711792800, 1711879200, "Sat 11:00"},
        {"the repeated hour of the autumn change", berlin, 1729989000, 1729992600, "02:30"},
        {"a time the calendar cannot show", "UTC0", never, 1'700'000'000, "9223372036854775807"},
        {"now the calendar cannot show", "UTC0", 1'700'000'000, never, "Tue 22:13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The zone has to be set before the call below, which receives only the two times.
        ScopedTz tz(c.tz);
        EXPECT_EQ(tw::gui::short_time_text(c.ts, c.now), c.want);
    }
}

TEST(WindowClockText, LocalTimeWithSeconds) {
    ScopedTz tz(berlin);
    EXPECT_EQ(tw::gui::window_clock_text(1718402405), "00:00:05");
    // The first of the two passes through 02:30 that night, still on summer time.
    EXPECT_EQ(tw::gui::window_clock_text(1729989000), "02:30:00");
    EXPECT_EQ(tw::gui::window_clock_text(never), "9223372036854775807");
}

TEST(DurationText, RoundsToTheNearestMinuteWithHalvesUp) {
    // The unit follows from the unrounded seconds: 3599 rounds to 60 minutes but stays "60 min",
    // while 3600 becomes "1 h". From an hour up, the rounded minutes are split: 7170 s is 119.5
    // min, so 120, so "2 h". Anything below one second shows as "1 s". The largest value guards
    // the rounding, as adding 30 to it before dividing would overflow.
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {std::numeric_limits<std::int64_t>::min(), "1 s"},
        {-5, "1 s"},
        {0, "1 s"},
        {1, "1 s"},
        {2, "2 s"},
        {59, "59 s"},
        {60, "1 min"},
        {89, "1 min"},
        {90, "2 min"},
        {3569, "59 min"},
        {3599, "60 min"},
        {3600, "1 h"},
        {3629, "1 h"},
        {3630, "1 h 1 min"},
        {5400, "1 h 30 min"},
        {7170, "2 h"},
        {86399, "24 h"},
        {std::numeric_limits<std::int64_t>::max(), "2562047788015215 h 30 min"},
    };
    for (const auto& [s, want] : cases) EXPECT_EQ(tw::gui::duration_text(s), want) << s;
}

TEST(CauseHeadline, OneHeadlinePerCauseAndAGenericOne) {
    // Written by hand, so a cause added to the enum is not tested until it gets a row here.
    const std::vector<std::pair<CauseId, const char*>> cases = {
        {CauseId::cpu_hog, "One program hogged the CPU"},
        {CauseId::cpu_saturated, "The CPU was fully busy"},
        {CauseId::memory, "Running out of memory"},
        {CauseId::memory_squeeze, "A short memory squeeze"},
        {CauseId::cpu_throttle, "The CPU slowed itself down"},
        {CauseId::battery_saver, "Battery Saver slowed things down"},
        {CauseId::battery_low, "Battery nearly empty"},
        {CauseId::gpu_throttle, "The GPU slowed itself down"},
        {CauseId::gpu_busy, "The GPU was maxed out"},
        {CauseId::gpu_hot, "The GPU ran very hot"},
        {CauseId::hot, "Running very hot"},
        {CauseId::disk_heavy, "Heavy disk activity"},
        {CauseId::disk_slow, "The disk was slow to respond"},
        {CauseId::cpu_spike, "Short CPU spike"},
        {CauseId::disk_stall, "A brief disk stall"},
        {CauseId::stall, "The machine froze"},
        {CauseId::other, "Something slowed it down"},
        {CauseId::no_cause, "Something slowed it down"},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(tw::gui::cause_headline(id), want) << tw::cause_id_text(id);
    // An unknown title reaches the generic headline through its cause.
    EXPECT_EQ(tw::gui::cause_headline(tw::cause_id_of_title("")), "Something slowed it down");
}

// Only the time is set; the other fields keep what a new ChartPoint starts with.
std::vector<ChartPoint> points_at(const std::vector<double>& ts) {
    std::vector<ChartPoint> v;
    for (double t : ts) {
        ChartPoint p;
        p.ts = t;
        v.push_back(p);
    }
    return v;
}

// n points `step` apart from 0, with one gap of `gap` seconds after point `after`.
std::vector<double> spaced(std::size_t n, double step, std::size_t after = 0, double gap = 0) {
    std::vector<double> ts;
    double t = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ts.push_back(t);
        // The gap replaces the step that follows point `after`, counted from 0. With 20 points,
        // step 1, after 9 and gap 31, the times run 0 to 9 and go on at 40, leaving ten points on
        // each side.
        t += (gap > 0 && i == after) ? gap : step;
    }
    return ts;
}

TEST(SplitRuns, CutsAtGapsWiderThanFourMediansAndThirtySeconds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> ts;
        std::vector<std::size_t> want;  // length of each run
    };
    // A cut needs a gap above both limits. At 1 s spacing four medians are only 4 s, so 30 s
    // decides; at 600 s they are 2400 s, and 2401 cuts. In the NaN row neither gap beside the NaN
    // cuts, but the 194 s from 6 to 200 does.
    const std::vector<Case> cases = {
        {"no points", {}, {}},
        {"one point", {5}, {1}},
        {"1 s apart with a 10 s gap", spaced(20, 1, 9, 10), {20}},
        {"1 s apart with a 30 s gap", spaced(20, 1, 9, 30), {20}},
        {"1 s apart with a 31 s gap", spaced(20, 1, 9, 31), {10, 10}},
        {"600 s apart with a 2400 s gap", spaced(20, 600, 4, 2400), {20}},
        {"600 s apart with a 2401 s gap", spaced(20, 600, 4, 2401), {5, 15}},
        // Gaps 1, 1, 100, 100: the upper middle one (100) is the median, so nothing splits.
        {"even number of gaps takes the upper middle", {0, 1, 2, 102, 202}, {5}},
        {"gaps at both ends", {0, 100, 101, 102, 103, 203}, {1, 4, 1}},
        {"a NaN time breaks neither the sort nor the runs", {0, 1, 2, 3, nan, 5, 6, 200}, {7, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must outlive the runs, which point into this vector.
        const auto pts = points_at(c.ts);
        const auto runs = tw::gui::split_runs(pts);
        std::vector<std::size_t> lens;
        std::size_t next = 0;
        for (const auto& r : runs) {
            lens.push_back(r.size());
            // Every point exactly once, in order.
            ASSERT_FALSE(r.empty());
            // Comparing addresses shows that a run is a view of the points, not a copy, and starts
            // where the last one ended.
            EXPECT_EQ(r.data(), pts.data() + next);
            next += r.size();
        }
        EXPECT_EQ(lens, c.want);
        EXPECT_EQ(next, pts.size());
    }
}

// A week as the recorder leaves it: one sample per 10 s older than a day, one per second after.
// Buckets of equal sample counts lie ten times further apart in the older part; that is no gap.
TEST(SplitRuns, AWeekThinnedBeyondADayIsOneLineAndItsHolesStillCut) {
    constexpr std::int64_t now = 1'800'000'000;
    constexpr std::int64_t day = 86'400;
    struct Case {
        const char* name;
        std::int64_t hole_from, hole_to;  // no samples in [hole_from, hole_to)
        bool want_cut;                    // the bucket that straddles a hole may stand alone inside it
    };
    // Equal bounds make an empty range, so the first case skips nothing.
    const std::vector<Case> cases = {
        {"no hole", 0, 0, false},
        {"two hours off in the thinned part", now - 4 * day, now - 4 * day + 7200, true},
        {"half an hour off in the last day", now - day / 2, now - day / 2 + 1800, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<tw::Sample> samples;
        // The step depends on the time just visited. Six days divide evenly by 10 s, so the loop
        // lands exactly on the start of the last day before it changes to 1 s.
        for (std::int64_t ts = now - 7 * day; ts <= now; ts += ts < now - day ? 10 : 1) {
            if (ts >= c.hole_from && ts < c.hole_to) continue;
            tw::Sample s;
            s.ts = ts;
            samples.push_back(s);
        }
        // The last day holds 86401 of the 138241 samples in the case without a hole, so with equal
        // counts per bucket the median gap comes from there. The older gaps are about ten times
        // that, and a bare limit of four medians would cut between them.
        const auto points = tw::gui::downsample(samples);
        ASSERT_GT(points.size(), 1000u);
        const auto runs = tw::gui::split_runs(points);
        EXPECT_EQ(runs.size() > 1, c.want_cut) << runs.size() << " runs";
    }
}

}  // namespace
