/*
 * Checks the plain functions that turn a LoadReply into what a metric tab shows, from the value in
 * the header to the chart's parameters and the band under a click. No ImGui context is needed, as
 * the results are texts, numbers and models. Most tests walk a table of cases built from two
 * helpers: point makes a chart point without sensor values, and reply_with wraps points and bands
 * in an hour's reply. The tests share nothing but constants, so their order doesn't matter.
 */
#include "metric_tabs_model.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tw::Confidence;
using tw::Sample;
using tw::gui::ChartPoint;
using tw::gui::ChartRefLine;
using tw::gui::ColourRole;
using tw::gui::LoadReply;
using tw::gui::MetricBody;
using tw::gui::MetricTab;
using tw::gui::RangeIndex;
using tw::gui::SlowdownBand;

constexpr std::int64_t now = 1'700'000'000;
// Stands for a reading that is no number. Comparisons with it are false, which can upset a search
// for the maximum.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t gib = 1ull << 30;
constexpr std::uint64_t mib = 1ull << 20;

// GPU load and both temperatures stay empty, so a test adds exactly the sensor it is about.
ChartPoint point(double ts) {
    ChartPoint p;
    p.ts = ts;
    p.cpu = 30;
    p.mem_pct = 40;
    p.disk_mb = 1;
    return p;
}

// Leaves the reply's latest sample unset. The value test relies on that for its replies without a
// newest sample.
LoadReply reply_with(std::vector<ChartPoint> pts, std::vector<SlowdownBand> bands = {}) {
    LoadReply r;
    r.range = RangeIndex::hour;
    r.now = now;
    r.points = std::move(pts);
    r.bands = std::move(bands);
    return r;
}

TEST(MetricValueText, TheNewestSampleInEachTabsUnit) {
    struct Case {
        const char* name;
        MetricTab tab;
        Sample latest;
        const char* want;
    };
    // Starts from a default Sample and lets the case set the fields it needs. Sensors left alone
    // stay empty and lead to "not available".
    auto sample = [](auto set) {
        Sample s;
        set(s);
        return s;
    };
    // Halves go to the even neighbour: 12.5 gives 12 and 71.5 gives 72, and 5.25 MB/s is printed
    // as 5.2. For memory, 6 GiB and 300 MiB are 6444 MiB, or 6.29 GiB, shown as 6.3, and a total
    // of 16255 MiB is 15.87 GiB, shown as 16.
    const std::vector<Case> cases = {
        {"CPU to a whole number", MetricTab::cpu, sample([](Sample& s) { s.cpu = 12.4f; }), "12%"},
        {"CPU, a half to the even neighbour", MetricTab::cpu, sample([](Sample& s) { s.cpu = 12.5f; }), "12%"},
        {"memory", MetricTab::memory, sample([](Sample& s) {
             s.mem_used = 8 * gib;
             s.mem_total = 16 * gib;
         }),
         "8.0 of 16 GB"},
        {"memory total of 16255 MiB", MetricTab::memory, sample([](Sample& s) {
             s.mem_used = 6 * gib + 300 * mib;
             s.mem_total = 16255 * mib;
         }),
         "6.3 of 16 GB"},
        {"disk", MetricTab::disk, sample([](Sample& s) { s.disk = 5 * mib + mib / 4; }), "5.2 MB/s"},
        {"GPU", MetricTab::gpu, sample([](Sample& s) { s.sensors.gpu = 37.6f; }), "38%"},
        {"no GPU value", MetricTab::gpu, Sample{}, "not available"},
        {"temperature", MetricTab::heat, sample([](Sample& s) { s.sensors.temp = 71.5f; }), "72 C"},
        {"no temperature", MetricTab::heat, Sample{}, "not available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = reply_with({});
        // The reply has no points here, so the text must come from the latest sample and not from
        // the end of the chart data.
        r.latest = c.latest;
        EXPECT_EQ(tw::gui::metric_value_text(c.tab, &r), c.want);
    }
    // Without a reply, or without a newest sample in it, there is no text at all. That differs
    // from "not available", which means a sample without that sensor.
    const auto empty = reply_with({});
    for (const auto tab : tw::gui::metric_tabs) {
        EXPECT_EQ(tw::gui::metric_value_text(tab, nullptr), std::nullopt);
        EXPECT_EQ(tw::gui::metric_value_text(tab, &empty), std::nullopt);
    }
    EXPECT_EQ(tw::gui::metric_caption(MetricTab::memory), "Memory now");
}

TEST(MetricBody, WhatThePageDrawsUnderTheHeader) {
    ChartPoint with_gpu = point(1);
    with_gpu.gpu = 12;
    ChartPoint with_temp = point(1);
    with_temp.temp = 50;
    ChartPoint with_gtemp = point(1);
    with_gtemp.gtemp = 60;
    struct Case {
        const char* name;
        MetricTab tab;
        std::vector<ChartPoint> pts;
        MetricBody want;
    };
    // An empty range comes first, for the GPU and heat tabs as well. After that one GPU value
    // among the points is enough for a chart, and heat accepts either temperature. A GPU load is
    // no temperature, so it leaves the heat tab without a chart.
    const std::vector<Case> cases = {
        {"no points", MetricTab::cpu, {}, MetricBody::nothing_recorded},
        {"no points, GPU", MetricTab::gpu, {}, MetricBody::nothing_recorded},
        {"no points, heat", MetricTab::heat, {}, MetricBody::nothing_recorded},
        {"CPU", MetricTab::cpu, {point(1)}, MetricBody::chart},
        {"GPU without any GPU value", MetricTab::gpu, {point(1), point(2)}, MetricBody::no_gpu},
        {"GPU with one value", MetricTab::gpu, {point(1), with_gpu}, MetricBody::chart},
        {"heat without temperatures", MetricTab::heat, {point(1), with_gpu}, MetricBody::heat_page_only},
        {"heat with a system temperature", MetricTab::heat, {point(1), with_temp}, MetricBody::chart},
        {"heat with only a GPU temperature", MetricTab::heat, {with_gtemp}, MetricBody::chart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw::gui::metric_body(c.tab, reply_with(c.pts)), c.want);
    }
}

TEST(MetricYTop, PercentagesAtHundredDiskAndHeatFollowTheData) {
    auto disk = [](std::vector<double> v) {
        std::vector<ChartPoint> out;
        for (const double d : v) {
            auto p = point(1);
            p.disk_mb = d;
            out.push_back(p);
        }
        return out;
    };
    // Pairs the two lists by position, so g must be at least as long as t.
    auto temps = [](std::vector<std::optional<double>> t, std::vector<std::optional<double>> g) {
        std::vector<ChartPoint> out;
        for (std::size_t i = 0; i < t.size(); ++i) {
            auto p = point(1);
            p.temp = t[i];
            p.gtemp = g[i];
            out.push_back(p);
        }
        return out;
    };
    struct Case {
        const char* name;
        MetricTab tab;
        std::vector<ChartPoint> pts;
        double want;
    };
    // Disk takes the peak, but no less than 10, and adds a tenth: 4 gives 11 and 20 gives 22. Heat
    // adds 5 to the hottest value of either sensor and doesn't go below 100: 97 gives 102, 60
    // gives 100. The CPU case has a disk value of 500 to show that percentages ignore the data.
    // NaN stands first in its lists, where a running maximum that began with it could stay stuck.
    const std::vector<Case> cases = {
        {"CPU", MetricTab::cpu, disk({500}), 100},
        {"memory", MetricTab::memory, {}, 100},
        {"GPU", MetricTab::gpu, {}, 100},
        {"disk at 4 MB/s still reaches 11", MetricTab::disk, disk({1, 4, 2}), 11},
        {"disk at 20 MB/s", MetricTab::disk, disk({20, 3}), 22},
        {"disk ignores values that are no number", MetricTab::disk, disk({nan, 30}), 33},
        {"disk without points", MetricTab::disk, {}, 11},
        {"heat peaking at 97", MetricTab::heat, temps({60, 97}, {std::nullopt, std::nullopt}), 102},
        {"heat peaking at 60", MetricTab::heat, temps({60, 40}, {std::nullopt, std::nullopt}), 100},
        {"a hotter GPU counts", MetricTab::heat, temps({60, std::nullopt}, {std::nullopt, 99}), 104},
        {"heat ignores values that are no number", MetricTab::heat, temps({nan, 96}, {nan, std::nullopt}), 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(tw::gui::metric_y_top(c.tab, c.pts), c.want);
    }
}

TEST(MetricChartHeight, ClampedToEachTabsLimits) {
    struct Case {
        MetricTab tab;
        float available;
        float want;
    };
    // For the tabs other than heat the height is the available space less 90, held between 160 and
    // 420: 400 gives 310, while 250 and 510 land exactly on the limits. Heat has its own limits,
    // 140 and 260, with 500 giving 190 between them.
    const std::vector<Case> cases = {
        {MetricTab::cpu, 100, 160},  {MetricTab::cpu, 400, 310},    {MetricTab::disk, 900, 420},
        {MetricTab::gpu, 250, 160},  {MetricTab::memory, 510, 420}, {MetricTab::heat, 100, 140},
        {MetricTab::heat, 500, 190}, {MetricTab::heat, 1000, 260},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.available);
        EXPECT_FLOAT_EQ(tw::gui::metric_chart_height(c.tab, c.available), c.want);
    }
}

TEST(MetricChart, EachTabsParameters) {
    // The one point with a GPU load and temperatures, and the last of the five in the reply.
    auto p = point(now - 100.0);
    p.gpu = 5;
    p.temp = 50;
    p.gtemp = 55;
    const std::vector<SlowdownBand> bands = {{"t", tw::CauseId::cpu_hog, now - 200, now - 100, Confidence::high}};
    // Two runs: three points 10 s apart, then a gap of almost an hour before the last two.
    const auto r =
        reply_with({point(now - 3000.0), point(now - 2990.0), point(now - 2980.0), point(now - 110.0), p}, bands);
    struct Series {
        std::string_view name;
        ColourRole colour;
    };
    struct Case {
        MetricTab tab;
        std::string_view id;
        std::string_view unit;
        std::vector<Series> series;
        std::vector<ChartRefLine> refs;
    };
    // The gap splits CPU, memory and disk into two series with the same name and colour. GPU
    // values exist on the last point alone, so that tab has one series, and heat has one for each
    // sensor. Heat is also the one tab with reference lines, at 80 and 90.
    const std::vector<Case> cases = {
        {MetricTab::cpu, "cpu", "%", {{"CPU", ColourRole::accent}, {"CPU", ColourRole::accent}}, {}},
        {MetricTab::memory, "mem", "%", {{"Memory used", ColourRole::good}, {"Memory used", ColourRole::good}}, {}},
        {MetricTab::disk, "disk", " MB/s", {{"Disk", ColourRole::warn}, {"Disk", ColourRole::warn}}, {}},
        {MetricTab::gpu, "gpu", "%", {{"GPU", ColourRole::accent}}, {}},
        {MetricTab::heat,
         "heat",
         " C",
         {{"System", ColourRole::bad}, {"GPU", ColourRole::accent}},
         {{80, ColourRole::warn_text}, {90, ColourRole::bad_text}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The reply was made for an hour, but six hours are asked for. The start at now - 21600
        // shows that the axis follows the argument and not the reply's own range.
        const auto m = tw::gui::metric_chart(c.tab, r, RangeIndex::six_hours, 222);
        EXPECT_EQ(m.id, c.id);
        EXPECT_EQ(m.unit, c.unit);
        EXPECT_FLOAT_EQ(m.height, 222);
        EXPECT_EQ(m.start, now - 21600);
        EXPECT_EQ(m.end, now);
        EXPECT_DOUBLE_EQ(m.y_top, tw::gui::metric_y_top(c.tab, r.points));
        // The same address means that the model refers to the reply's bands without copying them,
        // so the reply has to outlive the model.
        EXPECT_EQ(m.bands.data(), r.bands.data());
        EXPECT_EQ(m.bands.size(), 1u);
        EXPECT_EQ(m.ref_lines, c.refs);
        // Ends the test on a wrong count, before the loop indexes both lists.
        ASSERT_EQ(m.series.size(), c.series.size());
        for (std::size_t i = 0; i < c.series.size(); ++i) {
            EXPECT_EQ(m.series[i].name, c.series[i].name);
            EXPECT_EQ(m.series[i].colour, c.series[i].colour);
        }
    }
}

TEST(BandAt, TheFirstBandWithinThirtySecondsOfTheClick) {
    // With 30 s added on both sides, the first band reaches from 970 to 1130 and the second from
    // 1120 to 1330. They overlap from 1120 to 1130, and the third covers 1970 to 2030.
    const std::vector<SlowdownBand> bands = {
        {"a", tw::CauseId::cpu_hog, 1000, 1100, Confidence::low},
        {"b", tw::CauseId::memory, 1150, 1300, Confidence::high},
        {"c", tw::CauseId::hot, 2000, 2000, Confidence::medium},
    };
    struct Case {
        const char* name;
        std::int64_t t;
        int want;  // index, -1 for none
    };
    // The limits are inclusive: 970 hits and 969 misses. At 1125 both bands are 25 s away and the
    // first in the list is taken. At 1131 the first is 31 s away, so the second gets the click.
    const std::vector<Case> cases = {
        {"30 s before the start", 970, 0},
        {"31 s before the start", 969, -1},
        {"inside", 1050, 0},
        {"30 s after the end", 1130, 0},
        {"within reach of two bands: the earlier wins", 1125, 0},
        {"only the second", 1131, 1},
        {"31 s after the second", 1331, -1},
        {"around a single-second band", 2030, 2},
        {"31 s after it", 2031, -1},
        {"far away", 5000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* got = tw::gui::band_at(bands, c.t);
        // The result points into the vector that was passed in, so subtracting its start gives the
        // index.
        EXPECT_EQ(got == nullptr ? -1 : static_cast<int>(got - bands.data()), c.want);
    }
    // Taking 30 from the smallest time or adding 30 to the largest would overflow, which is
    // undefined for signed integers. The search must find both bands without doing so.
    const std::vector<SlowdownBand> at_the_ends = {{"min", tw::CauseId::other, std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::min(), Confidence::low},
                                                   {"max", tw::CauseId::other, std::numeric_limits<std::int64_t>::max(),
                                                    std::numeric_limits<std::int64_t>::max(), Confidence::low}};
    EXPECT_EQ(tw::gui::band_at(at_the_ends, std::numeric_limits<std::int64_t>::min()), &at_the_ends[0]);
    EXPECT_EQ(tw::gui::band_at(at_the_ends, std::numeric_limits<std::int64_t>::max()), &at_the_ends[1]);
    // Without bands the answer is a null pointer, so callers have to test it.
    EXPECT_EQ(tw::gui::band_at({}, 0), nullptr);
}

TEST(BandNote, SaysWhetherThereIsAnythingToClick) {
    // The same point is used with and without a band, so the note depends on the bands alone. A
    // default band is enough, as its times don't matter here.
    EXPECT_EQ(tw::gui::band_note(reply_with({point(1)})), "No slowdowns in this range.");
    EXPECT_EQ(tw::gui::band_note(reply_with({point(1)}, {SlowdownBand{}})),
              "Shaded stretches are slowdowns. Click one to see why.");
}

}  // namespace
