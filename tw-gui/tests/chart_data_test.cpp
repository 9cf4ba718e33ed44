/*
 * Checks how a run of samples is reduced to at most 1200 chart points, and how its temperatures
 * are condensed into a heat summary. Most tests are tables: a window supplies evenly spaced
 * samples, a case changes a few fields of them, and the whole result is compared with a value
 * built from a nearly empty baseline. A field that changes without the case naming it therefore
 * fails as well. Each case works on a window of its own, so no change carries over to the next.
 */
#include "chart_data.h"

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "window_builder.h"

namespace tw::gui {
// GoogleTest finds PrintTo through argument-dependent lookup, so it has to stay in the namespace
// of ChartPoint; in the unnamed namespace below it would not be found. An empty optional prints as
// "-", which keeps a missing reading apart from a reading of 0.
void PrintTo(const ChartPoint& p, std::ostream* os) {
    auto opt = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("-"); };
    *os << "{ts " << p.ts << " cpu " << p.cpu << " mem " << p.mem_pct << " disk " << p.disk_mb << " gpu " << opt(p.gpu)
        << " temp " << opt(p.temp) << " gtemp " << opt(p.gtemp) << " fpct " << opt(p.fpct) << "}";
}
void PrintTo(const HeatSummary& h, std::ostream* os) {
    *os << "{peak " << (h.peak_c ? std::to_string(*h.peak_c) : "-") << " at "
        << (h.peak_ts ? std::to_string(*h.peak_ts) : "-") << " idle "
        << (h.idle_typical_c ? std::to_string(*h.idle_typical_c) : "-") << " 80:" << h.hot80_s << " 90:" << h.hot90_s
        << " 95:" << h.hot95_s << " slowed:" << h.slowed_hot_s << "}";
}
}  // namespace tw::gui

namespace {

using tw::Sample;
using tw::gui::ChartPoint;
using tw::gui::HeatSummary;
using twtest::gib;
using twtest::mib;
using twtest::Window;

// Comparisons with NaN are false, so a careless running maximum keeps or drops it depending on the
// order of the samples. The cases below therefore put it first, second or in both.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The bucket size is the sample count divided by 1200 and rounded up, so the number of points
// drops just past a multiple: 1200 samples give 1200 points, but 1201 need buckets of two and give
// 601.
TEST(Downsample, AtMost1200PointsTheLastTakingTheRest) {
    struct Case {
        std::size_t n;
        std::size_t size;
        std::size_t points;
        double last_ts;  // mean time of the last bucket, samples being 1 s apart from 0
    };
    // With 3600 samples the last bucket holds 3597 to 3599, mean 3598; with 120000 it holds 119900
    // to 119999, mean 119949.5.
    const std::vector<Case> cases = {
        {1, 1, 1, 0},         {1200, 1, 1200, 1199}, {1201, 2, 601, 1200},  // the last bucket holds one sample
        {2401, 3, 801, 2400}, {3600, 3, 1200, 3598}, {120000, 100, 1200, 120000 - 50.5},
    };
    // The size stays at least 1 even without samples, so it can be used as a divisor.
    EXPECT_EQ(tw::gui::bucket_size(0), 1u);
    EXPECT_TRUE(tw::gui::downsample(std::span<const tw::Sample>{}).empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(tw::gui::bucket_size(c.n), c.size);
        const auto pts = tw::gui::downsample(Window(c.n, 1, 0).samples());
        // This has to stop the test on failure, because front() and back() below are undefined on
        // an empty vector.
        ASSERT_EQ(pts.size(), c.points);
        // The first bucket is full in every case, so its mean time is (size - 1) / 2, for example
        // 1 for samples at 0, 1 and 2.
        EXPECT_DOUBLE_EQ(pts.front().ts, (static_cast<double>(c.size) - 1) / 2);
        EXPECT_DOUBLE_EQ(pts.back().ts, c.last_ts);
    }
}

// A point with 25 % of memory in use and nothing else.
ChartPoint at(double ts) {
    ChartPoint p;
    p.ts = ts;
    p.mem_pct = 25;
    return p;
}

// CPU, disk, GPU and both temperatures keep the largest value of a bucket, the frequency share
// keeps the smallest, and time and memory are averaged. A short spike or dip thus survives on the
// chart.
TEST(Downsample, EachFieldKeepsWhatAUserLooksFor) {
    // 2400 samples make buckets of two; the case sets the first bucket's two samples. Every
    // sample otherwise has 4 of 16 GiB in use and nothing else.
    struct Case {
        const char* name;
        std::function<void(Sample&, Sample&)> set;
        ChartPoint want;
    };
    // The first bucket's samples are at 0 and 1 s, hence the mean time of 0.5.
    const ChartPoint base = at(0.5);
    // Changes a copy, so a case states only the fields that differ from the baseline.
    auto with = [&](std::function<void(ChartPoint&)> f) {
        ChartPoint p = base;
        f(p);
        return p;
    };
    // In the memory cases a sample without a total still counts in the divisor: (25 + 0) / 2 is
    // 12.5. With 12 of 16 GiB used in one sample the mean is (75 + 25) / 2, which is 50.
    const std::vector<Case> cases = {
        {"nothing set", [](Sample&, Sample&) {}, base},
        {"largest CPU",
         [](Sample& a, Sample& b) {
             a.cpu = 70;
             b.cpu = 20;
         },
         with([](ChartPoint& p) { p.cpu = 70; })},
        {"CPU never below 0",
         [](Sample& a, Sample& b) {
             // The larger of the two is -1, yet 0 is expected: the maximum starts from 0, not from
             // the first sample.
             a.cpu = -5;
             b.cpu = -1;
         },
         base},
        {"NaN CPU loses",
         [](Sample& a, Sample& b) {
             a.cpu = nan;
             b.cpu = 10;
         },
         with([](ChartPoint& p) { p.cpu = 10; })},
        {"NaN CPU alone stays 0",
         [](Sample& a, Sample& b) {
             a.cpu = nan;
             b.cpu = nan;
         },
         base},
        {"mean memory, a missing total adds 0", [](Sample&, Sample& b) { b.mem_total = 0; },
         with([](ChartPoint& p) { p.mem_pct = 12.5; })},
        {"mean memory", [](Sample& a, Sample&) { a.mem_used = 12 * gib; }, with([](ChartPoint& p) { p.mem_pct = 50; })},
        {"largest disk in MiB/s",
         [](Sample& a, Sample& b) {
             // Samples carry bytes per second and points MiB/s, so 3 * mib becomes 3.
             a.disk = mib;
             b.disk = 3 * mib;
         },
         with([](ChartPoint& p) { p.disk_mb = 3; })},
        {"GPU from the one sample that has it", [](Sample&, Sample& b) { b.sensors.gpu = 30; },
         with([](ChartPoint& p) { p.gpu = 30; })},
        {"largest GPU",
         [](Sample& a, Sample& b) {
             a.sensors.gpu = 50;
             b.sensors.gpu = 30;
         },
         with([](ChartPoint& p) { p.gpu = 50; })},
        {"NaN GPU first loses",
         [](Sample& a, Sample& b) {
             // NaN is tried in both positions because keeping the first value and comparing later
             // ones would let a leading NaN win.
             a.sensors.gpu = nan;
             b.sensors.gpu = 20;
         },
         with([](ChartPoint& p) { p.gpu = 20; })},
        {"NaN GPU second loses",
         [](Sample& a, Sample& b) {
             a.sensors.gpu = 20;
             b.sensors.gpu = nan;
         },
         with([](ChartPoint& p) { p.gpu = 20; })},
        {"largest temperatures",
         [](Sample& a, Sample& b) {
             // The two maxima come from different samples, which shows that each field is chosen
             // by itself and not copied from one "hottest" sample.
             a.sensors.temp = 61;
             b.sensors.temp = 75;
             a.sensors.gtemp = 80;
             b.sensors.gtemp = 66;
         },
         with([](ChartPoint& p) {
             p.temp = 75;
             p.gtemp = 80;
         })},
        {"smallest frequency share",
         [](Sample& a, Sample& b) {
             a.sensors.fpct = 95;
             b.sensors.fpct = 40;
         },
         with([](ChartPoint& p) { p.fpct = 40; })},
        {"NaN frequency share loses",
         [](Sample& a, Sample& b) {
             a.sensors.fpct = nan;
             b.sensors.fpct = 95;
         },
         with([](ChartPoint& p) { p.fpct = 95; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w(2400, 1, 0);
        c.set(w.samples()[0], w.samples()[1]);
        const auto pts = tw::gui::downsample(w.samples());
        ASSERT_EQ(pts.size(), 1200u);
        EXPECT_EQ(pts[0], c.want);
        // The untouched second bucket, samples 2 and 3, must still equal the baseline, so nothing
        // leaks from one bucket into the next.
        EXPECT_EQ(pts[1], at(2.5));
    }
}

TEST(Downsample, OneFrequencyDipInABucketOfManySamples) {
    Window w(12000, 1, 0);  // buckets of 10
    // The order matters: each() sets every sample, so the single dip at index 5 has to be written
    // after it.
    w.each([](Sample& s) { s.sensors.fpct = 95; }).at(5, [](Sample& s) { s.sensors.fpct = 40; });
    const auto pts = tw::gui::downsample(w.samples());
    ASSERT_EQ(pts.size(), 1200u);
    // A mean would show 89.5 here and hide the dip.
    EXPECT_EQ(pts[0].fpct, 40.0);
    EXPECT_EQ(pts[1].fpct, 95.0);
}

// A summary without an idle median: the peak, then the seconds at 80, 90 and 95 C and slowed.
HeatSummary heat(float peak, std::int64_t peak_ts, std::int64_t hot80, std::int64_t hot90 = 0, std::int64_t hot95 = 0,
                 std::int64_t slowed = 0) {
    HeatSummary h;
    h.peak_c = peak;
    h.peak_ts = peak_ts;
    h.hot80_s = hot80;
    h.hot90_s = hot90;
    h.hot95_s = hot95;
    h.slowed_hot_s = slowed;
    return h;
}

// A sample's weight is the time to the next sample, held between 0 and 60 s, and 1 s for the last.
// Hot time adds the weights of samples at or above each mark. Slowed time also needs at least 30 %
// CPU and a frequency share below 70 %.
TEST(HeatSummary, PeaksWeightedHotTimeAndIdleMedian) {
    struct Case {
        const char* name;
        Window w;
        HeatSummary want;
    };
    // The default load of 50 % is too high to count as idle, so these windows never produce an
    // idle median. A negative step makes time run backwards.
    auto temps = [](std::vector<float> t, float cpu = 50, std::int64_t step = 1) {
        Window w(t.size(), step);
        w.each([&](Sample& s, std::size_t i) {
            s.sensors.temp = t[i];
            s.cpu = cpu;
        });
        return w;
    };
    const std::int64_t t0 = twtest::t0;
    // For 95, 90 and 60 degrees at 10 s steps, the first two samples give 20 s at 80 and at 90,
    // and only the first gives 10 s at 95. The last sample is cool, so its 1 s adds nothing.
    const std::vector<Case> cases = {
        {"no samples", Window(), {}},
        {"no temperatures", Window(10), {}},
        {"the last sample weighs 1 s", temps({85}), heat(85, t0, 1)},
        {"the time to the next sample, at most 60 s", temps({85, 70}, 50, 300), heat(85, t0, 60)},
        {"the next sample counts even without a temperature",
         temps({85, 70}, 50, 7).at(1, [](Sample& s) { s.sensors.temp.reset(); }), heat(85, t0, 7)},
        {"two samples at the same time: the first weighs 0", temps({85, 85}, 50, 0), heat(85, t0, 1)},
        {"a sample after a later one weighs 0", temps({85, 85}, 50, -5), heat(85, t0, 1)},
        {"80.0 counts, 79.9 does not", temps({80.0f, 79.9f, 60}, 50, 10), heat(80, t0, 10)},
        {"90 and 95 count toward the lower marks too", temps({95, 90, 60}, 50, 10), heat(95, t0, 20, 20, 10)},
        {"hot, busy and slowed", temps({85, 60}, 35, 10).at(0, [](Sample& s) { s.sensors.fpct = 65; }),
         heat(85, t0, 10, 0, 0, 10)},
        {"hot and slowed but at 25 % load", temps({85, 60}, 25, 10).at(0, [](Sample& s) { s.sensors.fpct = 65; }),
         heat(85, t0, 10)},
        {"hot and busy at exactly 30 %, slowed", temps({85, 60}, 30, 10).at(0, [](Sample& s) { s.sensors.fpct = 65; }),
         heat(85, t0, 10, 0, 0, 10)},
        {"at exactly 70 % of full speed is not slowed",
         temps({85, 60}, 35, 10).at(0, [](Sample& s) { s.sensors.fpct = 70; }), heat(85, t0, 10)},
        {"no frequency share, not slowed", temps({85, 60}, 35, 10), heat(85, t0, 10)},
        {"a slowed but cool sample adds nothing", temps({79, 60}, 35, 10).at(0, [](Sample& s) { s.sensors.fpct = 50; }),
         heat(79, t0, 0)},
        {"the first of two equal peaks", temps({70, 88, 60, 88}), heat(88, t0 + 1, 2)},
        {"a later higher peak moves it", temps({88, 60, 89}), heat(89, t0 + 2, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw::gui::heat_summary(c.w), c.want);
    }
}

// A reading is idle below 10 % CPU, and fewer than 30 such readings give no median at all.
TEST(HeatSummary, IdleMedianFromThirtyIdleReadingsOn) {
    // Idle readings 30.0, 31.0, ... in a shuffled order, plus busy samples that never count.
    auto window = [](std::size_t idle) {
        Window w(idle + 5);
        w.each([&](Sample& s, std::size_t i) {
            if (i < idle) {
                s.cpu = 9.9f;
                // 7 shares no factor with 29, 30 or 31, so i * 7 modulo the count visits each
                // value once: the readings are distinct but unsorted, and the median has to order
                // them itself.
                s.sensors.temp = 30.0f + static_cast<float>((i * 7) % idle);
            } else {
                s.cpu = 10;  // not idle
                // Colder than any idle reading, so counting these five by mistake would pull the
                // median down from 45.
                s.sensors.temp = 20;
            }
        });
        return w;
    };
    EXPECT_FALSE(tw::gui::heat_summary(window(29)).idle_typical_c.has_value());
    // The two middle readings are 44 and 45; the upper one is taken, not their mean of 44.5.
    EXPECT_EQ(tw::gui::heat_summary(window(30)).idle_typical_c, 45.0f);  // the 16th smallest
    EXPECT_EQ(tw::gui::heat_summary(window(31)).idle_typical_c, 45.0f);  // the middle one
    // An idle sample without a temperature is not a reading.
    auto w = window(30);
    // This leaves 29 readings among 30 idle samples, one below the minimum.
    w.at(3, [](Sample& s) { s.sensors.temp.reset(); });
    EXPECT_FALSE(tw::gui::heat_summary(w).idle_typical_c.has_value());
}

}  // namespace
