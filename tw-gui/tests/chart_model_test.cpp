#include "chart_model.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "range.h"
#include "scoped_tz.h"
#include "window_text.h"

namespace {

using tw::Confidence;
using tw::gui::AxisRange;
using tw::gui::AxisTick;
using tw::gui::ChartLayout;
using tw::gui::ChartModel;
using tw::gui::ChartRefLine;
using tw::gui::ChartSeries;
using tw::gui::ColourRole;
using tw::gui::PlotPoint;
using tw::gui::Rect;
using tw::gui::SlowdownBand;
using tw::gui::TextMetrics;
using tw::gui::Tint;
using tw::gui::Vec2;
using tw::test::ScopedTz;

// Every time in these tests counts from this fixed second, passed in as the clock, so results
// don't depend on when they run. Whole seconds of this size are exact in a double, which lets axis
// ranges be compared with plain equality.
constexpr std::int64_t now = 1'700'000'000;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Labels 7 px per character, 13 px high: about the window's body font.
const TextMetrics font{[](std::string_view s) { return 7.0f * static_cast<float>(s.size()); }, 13};

// The corner sits at (20, 100) and not at the origin, so a position that left out the frame's
// offset would fail. frame(640, 200) spans x 20 to 660 and y 100 to 300.
Rect frame(float w, float h) { return Rect{{20, 100}, {20 + w, 100 + h}}; }

// `offset` is negative: -3600 gives the hour that ends at `now`. Series, bands and reference lines
// start empty and are filled in by the tests that need them.
ChartModel model(std::int64_t offset, double y_top = 100, std::string_view unit = "%") {
    ChartModel m;
    m.id = "cpu";
    m.unit = unit;
    m.y_top = y_top;
    m.start = now + offset;
    m.end = now;
    return m;
}

// A line of n points `step` seconds apart ending at `end`, all at value y.
ChartSeries flat(std::string_view name, std::int64_t end, int n, double step, double y,
                 ColourRole colour = ColourRole::accent) {
    ChartSeries s{name, colour, {}};
    // Counts down so the points come out oldest first, with the last exactly at `end`. flat("CPU",
    // now, 60, 10, 40) runs from now - 590 to now.
    for (int i = n - 1; i >= 0; --i) s.points.push_back({static_cast<double>(end) - i * step, y});
    return s;
}

// Works on pixel gaps and takes the absolute value because value ticks climb the screen, where y
// shrinks, while time ticks run to the right. The lower bound allows for float rounding; the upper
// one doesn't.
void expect_spacing_within_limits(const std::vector<AxisTick>& ticks, float length) {
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        const float gap = std::abs(ticks[i].pos - ticks[i - 1].pos);
        EXPECT_GE(gap, tw::gui::grid_min_spacing_px - 1e-3f);
        EXPECT_LE(gap, tw::gui::grid_max_spacing_px);
    }
    // With no tick or just one, the loop above compares nothing and passes. This catches that on
    // axes long enough to need two ticks; shorter ones may have fewer.
    if (length >= 2 * tw::gui::grid_max_spacing_px) {
        EXPECT_GE(ticks.size(), 2u);
    }
}

TEST(ChartLayout, TimeTicksKeepTheGridSpacingAndFallOnWholeLocalUnits) {
    // India is 5:30 and Nepal 5:45 ahead of UTC: ticks aligned in UTC would read 14:30 or 14:15.
    for (const char* tz : {"UTC0", "IST-5:30", "NPT-5:45"}) {
        // POSIX TZ strings count the offset west of UTC, so IST-5:30 means 5:30 ahead. The zone
        // has to be in force before the offset below is read and while the layout writes its
        // labels.
        ScopedTz zone(tz);
        const double offset = static_cast<double>(tw::gui::local_utc_offset(now));
        for (const std::int64_t range : tw::gui::range_offsets) {
            for (const float w : {160.0f, 300.0f, 640.0f, 1000.0f, 1920.0f}) {
                SCOPED_TRACE(testing::Message() << tz << ", range " << -range << " s, width " << w);
                const auto l = tw::gui::layout_chart(model(range), frame(w, 200), font, now);
                expect_spacing_within_limits(l.x_ticks, l.plot.width());
                for (std::size_t i = 0; i < l.x_ticks.size(); ++i) {
                    const auto& t = l.x_ticks[i];
                    EXPECT_GE(t.pos, l.plot.min.x - 1e-3f);
                    EXPECT_LE(t.pos, l.plot.max.x + 1e-3f);
                    EXPECT_GE(t.label_at.x, l.frame.min.x);
                    EXPECT_LE(t.label_at.x + font.width(t.label), l.frame.max.x + 1e-3f);
                    const double ts = l.map.chart_x(t.pos);
                    // Going from a float pixel back to a time loses fractions of a second, so the
                    // time is rounded before its label is formed again.
                    EXPECT_EQ(t.label, tw::gui::time_axis_label(std::round(ts), now));
                    if (i == 0) continue;
                    // The step isn't exposed by the layout, so it is recovered from neighbouring
                    // ticks; the first tick has no neighbour to its left and is skipped.
                    const double step = std::round(ts - l.map.chart_x(l.x_ticks[i - 1].pos));
                    if (step >= 60 && step <= 86400) {
                        // Adding the offset turns UTC seconds into local ones. In India 14:00 is
                        // 08:30 UTC: 30600 + 19800 = 50400, a multiple of 3600, while 30600 alone
                        // is not. Steps under a minute or over a day aren't held to this.
                        EXPECT_EQ(std::fmod(std::round(ts) + offset, step), 0) << t.label;
                    }
                }
            }
        }
    }
}

TEST(ChartLayout, ValueTicksKeepTheGridSpacingAndTheAxisIsAtLeastFortyWide) {
    struct Case {
        double y_top;
        const char* unit;
    };
    // Tops such as 11 and 110 are not round, so the highest tick needn't be at the top of the
    // axis. The units differ in length to vary the label widths.
    const std::vector<Case> cases = {{11, " MB/s"}, {100, "%"}, {102, " C"}, {110, " MB/s"}, {1100, " MB/s"}};
    for (const auto& c : cases) {
        for (const float h : {140.0f, 160.0f, 260.0f, 420.0f}) {
            SCOPED_TRACE(testing::Message() << "top " << c.y_top << ", height " << h);
            const auto l = tw::gui::layout_chart(model(-3600, c.y_top, c.unit), frame(640, h), font, now);
            expect_spacing_within_limits(l.y_ticks, l.plot.height());
            ASSERT_FALSE(l.y_ticks.empty());
            // Ticks are listed from the bottom up, so the first is zero, and it carries the unit
            // like the others.
            EXPECT_EQ(l.y_ticks.front().label, std::string("0") + c.unit);
            EXPECT_GE(l.plot.min.x - l.frame.min.x, tw::gui::value_axis_min_width_px);
            for (const auto& t : l.y_ticks) {
                EXPECT_GE(t.label_at.x, l.frame.min.x);
                EXPECT_LE(t.label_at.x + font.width(t.label), l.plot.min.x);
                EXPECT_GE(t.label_at.y, l.frame.min.y);
                // Reads the value back from the tick's position, so a label that didn't match
                // where its grid line is drawn would fail.
                EXPECT_EQ(t.label, tw::gui::value_axis_label(l.map.chart_y(t.pos), c.unit));
            }
        }
    }
    // "100%" is 28 px wide: the axis keeps its 40; "1000 MB/s" (63 px) widens it.
    EXPECT_FLOAT_EQ(tw::gui::layout_chart(model(-3600), frame(640, 200), font, now).plot.min.x, 20 + 40);
    // The 20 is the frame's left edge; what follows it is the width of the value axis.
    EXPECT_FLOAT_EQ(tw::gui::layout_chart(model(-3600, 1100, " MB/s"), frame(640, 200), font, now).plot.min.x,
                    20 + tw::gui::value_axis_width(63));
}

TEST(ChartLayout, TheRangesAreAlwaysShownWhole) {
    struct Case {
        const char* name;
        std::vector<ChartSeries> series;
        AxisRange want_x;
        AxisRange want_y;
    };
    const double start = now - 3600;
    // The x range is the model's start and end however little of it the lines cover. The y range
    // starts at 0 and grows past y_top only for a larger value: 130 lifts a top of 100, 40
    // doesn't, and NaN must not disturb it.
    const std::vector<Case> cases = {
        {"no line", {}, {start, now}, {0, 100}},
        {"a line over the last ten minutes only", {flat("CPU", now, 60, 10, 40)}, {start, now}, {0, 100}},
        {"a clock above its rated maximum", {flat("CPU speed", now, 60, 10, 130)}, {start, now}, {0, 130}},
        {"values that are no number", {flat("CPU", now, 60, 10, nan)}, {start, now}, {0, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = model(-3600);
        m.series = c.series;
        const auto l = tw::gui::layout_chart(m, frame(640, 200), font, now);
        EXPECT_EQ(l.map.x, c.want_x);
        EXPECT_EQ(l.map.y, c.want_y);
        EXPECT_EQ(l.map.plot, l.plot);
    }
}

TEST(ChartLayout, LinesAreMappedInOrderAndSkipPointsThatAreNoNumber) {
    auto m = model(-3600);
    m.series.push_back(
        ChartSeries{"CPU", ColourRole::accent, {{now - 3000.0, 10}, {now - 2990.0, nan}, {now - 2980.0, 30}}});
    // Shares its name and colour with the series before, yet must stay a line of its own: joining
    // them would draw a stroke across the time between them.
    m.series.push_back(ChartSeries{"CPU", ColourRole::accent, {{now - 100.0, 50}, {now - 90.0, 60}}});
    m.series.push_back(ChartSeries{"GPU", ColourRole::good, {{nan, 5}}});  // nothing to draw
    const auto l = tw::gui::layout_chart(m, frame(640, 200), font, now);

    ASSERT_EQ(l.lines.size(), 2u);
    EXPECT_EQ(l.lines[0].first, 0u);
    EXPECT_EQ(l.lines[0].count, 2u);
    // Lines share one `points` array and each refers to its part by first and count. The first
    // line keeps two of its three points, since the NaN is dropped without splitting it, so the
    // second starts at 2.
    EXPECT_EQ(l.lines[1].first, 2u);
    EXPECT_EQ(l.lines[1].count, 2u);
    for (const auto& line : l.lines) {
        EXPECT_EQ(line.tint, (Tint{ColourRole::accent, 255}));
        EXPECT_FLOAT_EQ(line.width, 1.8f);
    }
    const std::vector<Vec2> want = {l.map.to_screen(now - 3000.0, 10), l.map.to_screen(now - 2980.0, 30),
                                    l.map.to_screen(now - 100.0, 50), l.map.to_screen(now - 90.0, 60)};
    EXPECT_EQ(l.points, want);
}

TEST(ChartLayout, BandsAreTintedByConfidenceAndReachTheTopOfTheAxis) {
    const std::vector<SlowdownBand> bands = {
        {"a", tw::CauseId::cpu_hog, now - 3000, now - 2760, Confidence::high},
        {"b", tw::CauseId::memory, now - 900, now - 900, Confidence::low},    // a single second
        {"c", tw::CauseId::hot, now - 9000, now - 8000, Confidence::medium},  // before the range
    };
    auto m = model(-3600, 102, " C");
    m.series = {flat("System", now, 10, 10, 110, ColourRole::bad)};  // lifts the axis above y_top
    m.bands = bands;
    const auto l = tw::gui::layout_chart(m, frame(640, 200), font, now);

    // The third band ended at now - 8000, before the hour shown begins at now - 3600, so it leaves
    // no entry and the other two keep their order.
    ASSERT_EQ(l.bands.size(), 2u);
    EXPECT_EQ(l.bands[0].tint, (Tint{ColourRole::bad_text, 34}));
    EXPECT_EQ(l.bands[1].tint, (Tint{ColourRole::muted, 34}));
    EXPECT_FLOAT_EQ(l.bands[0].rect.min.x, l.map.screen_x(now - 3000.0));
    EXPECT_FLOAT_EQ(l.bands[0].rect.max.x, l.map.screen_x(now - 2760.0));
    // This band starts and ends at now - 900 and would have no width, so its right edge is put one
    // second later. The longer band above ends at its own last second, with nothing added.
    EXPECT_FLOAT_EQ(l.bands[1].rect.max.x, l.map.screen_x(now - 899.0));
    for (const auto& b : l.bands) {
        // Bands stop at y_top, 102, even though the series at 110 has raised the axis. The strict
        // comparison below proves that the two heights really differ here.
        EXPECT_FLOAT_EQ(b.rect.min.y, l.map.screen_y(102));
        EXPECT_FLOAT_EQ(b.rect.max.y, l.plot.max.y);
        EXPECT_GT(b.rect.min.y, l.plot.min.y);
    }
}

TEST(ChartLayout, ReferenceLinesAreDashedAcrossTheWholeRange) {
    auto m = model(-21600, 100, " C");
    m.series = {flat("System", now, 30, 10, 60, ColourRole::bad)};  // the last 5 minutes only
    m.ref_lines = {ChartRefLine{80, ColourRole::warn_text}, ChartRefLine{90, ColourRole::bad_text}};
    const auto l = tw::gui::layout_chart(m, frame(640, 200), font, now);

    ASSERT_EQ(l.ref_lines.size(), 2u);
    const std::vector<std::pair<double, Tint>> want = {{80, {ColourRole::warn_text, 179}},
                                                       {90, {ColourRole::bad_text, 179}}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& run = l.ref_lines[i];
        EXPECT_EQ(run.tint, want[i].second);
        EXPECT_FLOAT_EQ(run.width, 1);
        // Has to stop the test on failure, because the index of the last dash below would wrap
        // around for an empty run.
        ASSERT_GT(run.count, 10u);
        const auto& first = l.dashes[run.first];
        const auto& last = l.dashes[run.first + run.count - 1];
        EXPECT_FLOAT_EQ(first.a.x, l.plot.min.x);
        EXPECT_NEAR(first.b.x - first.a.x, 10, 1e-3);
        EXPECT_LE(last.b.x, l.plot.max.x + 1e-3f);
        // Dashes are 10 px with 6 px between them. The last one may be cut at the right edge, but
        // must end less than one 16 px period before it, or the line would stop short.
        EXPECT_GT(last.b.x, l.plot.max.x - 10 - 6 - 1e-3f);
        for (std::uint32_t k = run.first; k < run.first + run.count; ++k) {
            EXPECT_FLOAT_EQ(l.dashes[k].a.y, l.map.screen_y(want[i].first));
            EXPECT_FLOAT_EQ(l.dashes[k].b.y, l.map.screen_y(want[i].first));
        }
    }
}

TEST(ChartHover, SnapsToTheNearestTimeAndNamesEverySeriesThere) {
    auto m = model(-3600);
    // Two lines on the same samples but for one the GPU lacks, and a gap of ten minutes.
    ChartSeries system{"System", ColourRole::bad, {}};
    ChartSeries gpu{"GPU", ColourRole::accent, {}};
    for (std::int64_t t = now - 3000; t <= now - 1200; t += 10) {
        // Both ends of the gap, now - 2400 and now - 1800, keep their samples; only those strictly
        // between are left out.
        if (t > now - 2400 && t < now - 1800) continue;
        system.points.push_back({static_cast<double>(t), 50 + static_cast<double>(t % 7)});
        if (t != now - 2600) gpu.points.push_back({static_cast<double>(t), 40.25});
    }
    gpu.points.push_back({now - 1190.0, nan});
    m.series = {system, gpu};
    const auto l = tw::gui::layout_chart(m, frame(640, 200), font, now);
    const auto x_of = [&](double t) { return l.map.screen_x(t); };
    const auto clock = [](std::int64_t t) { return tw::gui::window_clock_text(t); };
    // The value changes with the time so that a label shows which sample was taken. Neighbours are
    // 10 s apart and 10 % 7 is 3, so they never read the same: now - 2500 gives 55.0 and now -
    // 2490 gives 51.0.
    const auto sys_at = [](std::int64_t t) {
        return fmt::format("System: {:.1f}%", 50.0 + static_cast<double>(t % 7));
    };

    struct Case {
        const char* what;
        Vec2 pointer;
        std::optional<std::int64_t> snapped;  // the time the hover snaps to
        std::string label;
        std::size_t markers;
    };
    const float mid_y = (l.plot.min.y + l.plot.max.y) / 2;
    // The nearest samples are 300 s away on either side, which must be more than the snap distance
    // for the last case to find no marker.
    const float gap_mid = x_of(now - 2100.0);
    // The pointer at now - 2496 is 4 s from one sample and 6 s from the next, so the earlier one
    // wins. GPU reads 40.2 because 40.25 is an exact tie in binary and formats to the even digit.
    const Case cases[] = {
        {"on a sample, far above both lines: both named",
         {x_of(now - 2500.0), l.plot.min.y + 1},
         now - 2500,
         clock(now - 2500) + "\n" + sys_at(now - 2500) + "\nGPU: 40.2%",
         2},
        {"between two samples: the nearer one",
         {x_of(now - 2496.0), mid_y},
         now - 2500,
         clock(now - 2500) + "\n" + sys_at(now - 2500) + "\nGPU: 40.2%",
         2},
        {"a sample the GPU lacks: only the other",
         {x_of(now - 2600.0), mid_y},
         now - 2600,
         clock(now - 2600) + "\n" + sys_at(now - 2600),
         1},
        {"past the last sample, a point that is no number is not taken",
         {x_of(now - 1190.0), mid_y},
         now - 1200,
         clock(now - 1200) + "\n" + sys_at(now - 1200) + "\nGPU: 40.2%",
         2},
        {"in the middle of the gap: only the time",
         {gap_mid, mid_y},
         std::nullopt,
         clock(tw::gui::time_at(l.map, gap_mid)),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto h = tw::gui::chart_hover(m, l, c.pointer);
        // A hover exists anywhere inside the plot, even in the gap, where it has a line and a time
        // but no markers.
        ASSERT_TRUE(h);
        EXPECT_EQ(h->label, c.label);
        ASSERT_EQ(h->markers.size(), c.markers);
        // With a sample in reach the line jumps to its time; otherwise it stays under the pointer.
        const float x = c.snapped ? x_of(static_cast<double>(*c.snapped)) : c.pointer.x;
        EXPECT_EQ(h->line.a, (Vec2{x, l.plot.min.y}));
        EXPECT_EQ(h->line.b, (Vec2{x, l.plot.max.y}));
        EXPECT_EQ(h->line_tint, (Tint{ColourRole::faint, 128}));
        if (c.markers > 0) {
            const auto t = static_cast<double>(*c.snapped);
            // Markers follow the order of the model's series, so System comes first and the GPU,
            // when it has a sample at that time, second.
            EXPECT_EQ(h->markers[0].at, l.map.to_screen(t, 50 + static_cast<double>(*c.snapped % 7)));
            EXPECT_EQ(h->markers[0].colour, ColourRole::bad);
        }
        if (c.markers > 1) {
            EXPECT_EQ(h->markers[1].at, l.map.to_screen(static_cast<double>(*c.snapped), 40.25));
            EXPECT_EQ(h->markers[1].colour, ColourRole::accent);
        }
    }
    // The snap reaches 12 px across and no further.
    const float last = x_of(now - 1200.0);
    EXPECT_NE(tw::gui::chart_hover(m, l, {last + tw::gui::hover_snap_px - 0.5f, mid_y})->markers.size(), 0u);
    EXPECT_EQ(tw::gui::chart_hover(m, l, {last + tw::gui::hover_snap_px + 0.5f, mid_y})->markers.size(), 0u);
    // Left of the plot is the value axis and below it the time labels; neither gives a hover, not
    // even an empty one.
    EXPECT_FALSE(tw::gui::chart_hover(m, l, {l.plot.min.x - 5, mid_y}));
    EXPECT_FALSE(tw::gui::chart_hover(m, l, {x_of(now - 2500.0), l.plot.max.y + 5}));
}

TEST(ChartClick, GivesTheTimeUnderThePointerOnlyForAClick) {
    const std::vector<SlowdownBand> bands = {{"a", tw::CauseId::cpu_hog, now - 600, now - 300, Confidence::high}};
    auto with_bands = model(-3600);
    with_bands.bands = bands;
    const auto no_bands = model(-3600);
    const auto l = tw::gui::layout_chart(no_bands, frame(640, 200), font, now);
    const Vec2 mid{(l.plot.min.x + l.plot.max.x) / 2, 150};

    // Halfway across an hour that ends at now is now - 1800. The layout has no bands, so a click
    // gives a time without one. No click, or no pointer, gives none.
    EXPECT_EQ(tw::gui::chart_click_time(l, true, mid), now - 1800);
    EXPECT_EQ(tw::gui::chart_click_time(l, false, mid), std::nullopt);
    EXPECT_EQ(tw::gui::chart_click_time(l, true, std::nullopt), std::nullopt);

    // The hand needs both the flag and at least one band in the model.
    EXPECT_TRUE(tw::gui::chart_shows_hand(with_bands, true));
    EXPECT_FALSE(tw::gui::chart_shows_hand(with_bands, false));
    EXPECT_FALSE(tw::gui::chart_shows_hand(no_bands, true));
}

}  // namespace
