/*
 * Checks the arithmetic behind the charts without drawing anything: mapping between values and
 * pixels, choosing axis ranges and ticks, wording labels, and shaping lines, bands, dashes and
 * tints. The mapping is the common base, since pointer times and band rectangles are computed
 * through it. The other functions are tested on plain inputs and outputs, mostly from tables whose
 * case name or input is attached to a failure. Many cases sit on the awkward edges: empty plots,
 * infinities, NaN, exact halves and the limits of 64-bit time.
 */
#include "chart_math.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "range.h"
#include "window_text.h"

namespace {

using tw::Confidence;
using tw::gui::AxisRange;
using tw::gui::ChartMapping;
using tw::gui::ColourRole;
using tw::gui::Rect;
using tw::gui::Segment;
using tw::gui::Tint;
using tw::gui::Vec2;

// These are doubles, unlike the float NaN a pointer position needs further down.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
// A fixed time instead of the clock, so every run checks the same numbers.
constexpr std::int64_t now = 1'700'000'000;

// A plot of the given size whose corner is off the origin, as it is inside a page.
Rect plot(float w, float h) { return Rect{{52.5f, 30}, {52.5f + w, 30 + h}}; }

TEST(ChartMapping, BothWaysAtEveryRangeAndSeveralWidths) {
    // The offsets are counted back from now, so they are negative: now + offset is the left end of
    // the axis.
    for (const std::int64_t offset : tw::gui::range_offsets) {
        for (const float w : {200.0f, 640.0f, 1333.5f}) {
            SCOPED_TRACE(testing::Message() << "range " << -offset << " s, width " << w);
            const double start = static_cast<double>(now + offset);
            const double end = static_cast<double>(now);
            const ChartMapping m{plot(w, 160), {start, end}, {0, 100}};
            const double len = end - start;
            // Seconds covered by one pixel, used to express the round-trip tolerance in pixels
            // whatever the range.
            const double s_per_px = len / w;

            EXPECT_FLOAT_EQ(m.screen_x(start), m.plot.min.x);
            EXPECT_FLOAT_EQ(m.screen_x(end), m.plot.max.x);
            EXPECT_NEAR(m.screen_x(start + len / 4), m.plot.min.x + w / 4, 1e-3);
            // Screen y grows downwards while values grow upwards, so the lowest value lies at
            // max.y. On this plot of 160 px, 25 of 100 is 40 px above the bottom.
            EXPECT_FLOAT_EQ(m.screen_y(0), m.plot.max.y);
            EXPECT_FLOAT_EQ(m.screen_y(100), m.plot.min.y);
            EXPECT_NEAR(m.screen_y(25), m.plot.max.y - 40, 1e-4);

            EXPECT_DOUBLE_EQ(m.chart_x(m.plot.min.x), start);
            EXPECT_DOUBLE_EQ(m.chart_x(m.plot.max.x), end);
            EXPECT_DOUBLE_EQ(m.chart_y(m.plot.max.y), 0);
            // 40 px below the top is a quarter of the height, so the value is 75.
            EXPECT_NEAR(m.chart_y(m.plot.min.y + 40), 75, 1e-9);
            // Screen positions are floats: going there and back loses at most a fraction of a pixel.
            for (const double t : {start + 1, start + len / 3, end - 7}) {
                // A thousandth of a pixel is allowed. For a range of 6400 s on 640 px, one pixel
                // is 10 s and the tolerance 0.01 s.
                EXPECT_NEAR(m.chart_x(m.screen_x(t)), t, s_per_px * 1e-3);
            }
            // The middle pixel is exactly the middle second.
            EXPECT_EQ(tw::gui::time_at(m, m.plot.min.x + w / 2), now + offset / 2);
        }
    }
}

// With no width or height there is nothing to divide by, so the lower bound of the axis is
// returned, even for a pixel outside the plot.
TEST(ChartMapping, ADegeneratePlotMapsEveryPixelToTheRangeStart) {
    const ChartMapping m{Rect{{10, 10}, {10, 10}}, {100, 200}, {0, 1}};
    EXPECT_DOUBLE_EQ(m.chart_x(10), 100);
    EXPECT_DOUBLE_EQ(m.chart_y(10), 0);
    EXPECT_EQ(tw::gui::time_at(m, 50), 100);
}

// The result is the union of the wanted bounds and the data, so data can only widen the axis.
// Bounds that are not finite are ignored.
TEST(FitAxis, IncludesTheWantedBoundsAndExtendsToTheData) {
    struct Case {
        const char* name;
        double want_lo, want_hi, data_lo, data_hi;
        AxisRange want;
    };
    // A low of inf with a high of -inf is what a minimum and maximum search leaves when it has
    // seen no data. An axis of no length is widened by 1, so {0, 0} becomes {0, 1} and the mapping
    // never divides by zero.
    const std::vector<Case> cases = {
        {"data inside", 0, 100, 12, 80, {0, 100}},
        {"data above the top", 0, 100, 40, 130, {0, 130}},
        {"data below zero", 0, 100, -5, 50, {-5, 100}},
        {"no data", 0, 100, inf, -inf, {0, 100}},
        {"not-a-number data counts for nothing", 0, 100, nan, nan, {0, 100}},
        {"one point at the wanted bound", 0, 0, 0, 0, {0, 1}},
        {"nothing finite at all", nan, inf, -inf, nan, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw::gui::fit_axis(c.want_lo, c.want_hi, c.data_lo, c.data_hi), c.want);
    }
}

// Converting a double outside the 64-bit range, or NaN, to an integer is undefined in C++, so
// time_at has to sort these cases out before the conversion.
TEST(TimeAt, TruncatesTowardZeroSaturatesAndMapsNotANumberToZero) {
    struct Case {
        const char* name;
        AxisRange x;
        float px;  // on a plot from 0 to 1000 px
        std::int64_t want;
    };
    // At 500.75 px the range from -2000 gives -1499.25, which truncates to -1499, where rounding
    // down would give -1500. The largest 64-bit value itself becomes 2^63 as a double, so 2^63 has
    // to saturate too: a check for "greater than the maximum" would let it through.
    const std::vector<Case> cases = {
        {"a fraction is dropped", {1000, 2000}, 500.75f, 1500},
        {"negative times truncate toward zero", {-2000, -1000}, 500.75f, -1499},
        {"left of the plot extrapolates", {1000, 2000}, -100, 900},
        {"past the top of the 64-bit range", {0, 1e300}, 1000, i64_max},
        {"exactly 2^63", {0, 9223372036854775808.0}, 1000, i64_max},
        {"past the bottom", {-1e300, 0}, 0, i64_min},
        {"an infinite pointer", {0, 1000}, std::numeric_limits<float>::infinity(), i64_max},
        {"a pointer that is no number", {0, 1000}, std::numeric_limits<float>::quiet_NaN(), 0},
        {"a range that is no number", {nan, 1000}, 500, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChartMapping m{Rect{{0, 0}, {1000, 100}}, c.x, {0, 1}};
        EXPECT_EQ(tw::gui::time_at(m, c.px), c.want);
    }
}

// Both functions return the first step of their ladder that is not below the minimum. Values climb
// by 1, 2 and 5 times a power of ten; times prefer clock units.
TEST(TickSteps, NiceValuesAndClockSteps) {
    struct Case {
        double min_step;
        double value_step;
        double time_step;
    };
    // 11 gives 20 as a value but 15 s as a time, and 31 gives 50 but a full minute. Beyond a week
    // the steps are whole weeks: 700000 s gives two, and 3e6 s gives eight, as four weeks are only
    // 2419200 s.
    const std::vector<Case> cases = {
        {0.3, 0.5, 0.5},        {1, 1, 1},           {1.01, 2, 2},          {4.8, 5, 5},          {7, 10, 10},
        {11, 20, 15},           {31, 50, 60},        {42.5, 50, 60},        {100, 100, 120},      {216, 500, 300},
        {2000, 2000, 3600},     {4000, 5000, 7200},  {36300, 50000, 43200}, {90000, 1e5, 172800}, {400000, 5e5, 604800},
        {700000, 1e6, 1209600}, {3e6, 5e6, 4838400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min_step);
        EXPECT_DOUBLE_EQ(tw::gui::nice_value_step(c.min_step), c.value_step);
        EXPECT_DOUBLE_EQ(tw::gui::nice_time_step(c.min_step), c.time_step);
    }
    // No power of ten can be derived from 0 or NaN, so the step falls back to 1.
    EXPECT_DOUBLE_EQ(tw::gui::nice_value_step(0), 1);
    EXPECT_DOUBLE_EQ(tw::gui::nice_value_step(nan), 1);
}

TEST(TickValues, MultiplesOfTheStepShiftedByThePhase) {
    using V = std::vector<double>;
    // Ticks on either end of the range are included.
    EXPECT_EQ(tw::gui::tick_values({0, 100}, 50), (V{0, 50, 100}));
    EXPECT_EQ(tw::gui::tick_values({1, 99}, 50), (V{50}));
    // Multiples are counted from 0, not from the low end of the range, so ticks keep their values
    // when the range moves.
    EXPECT_EQ(tw::gui::tick_values({-20, 30}, 20), (V{-20, 0, 20}));
    // A phase of +3600 s puts the ticks on whole hours of a zone one hour east of UTC.
    EXPECT_EQ(tw::gui::tick_values({1000, 12000}, 7200, 3600), (V{3600, 10800}));
    // A step of 0 would never advance and one that is not finite has no multiples, so there are no
    // ticks.
    EXPECT_TRUE(tw::gui::tick_values({0, 100}, 0).empty());
    EXPECT_TRUE(tw::gui::tick_values({0, 100}, inf).empty());
    EXPECT_TRUE(tw::gui::tick_values({0, 100}, nan).empty());
}

TEST(ChartLabels, TickAndHoverTexts) {
    struct Case {
        double value;
        const char* unit;
        const char* want;
    };
    // Whole numbers, an exact half going to the even neighbour.
    const std::vector<Case> values = {
        {12.5, "%", "12%"}, {13.5, "%", "14%"}, {0, "%", "0%"}, {110, " MB/s", "110 MB/s"}, {99.6, " C", "100 C"},
    };
    for (const auto& c : values) EXPECT_EQ(tw::gui::value_axis_label(c.value, c.unit), c.want);

    // The time label of a tick is its whole second (truncated) as the short time text.
    EXPECT_EQ(tw::gui::time_axis_label(now + 0.9, now), tw::gui::short_time_text(now, now));
    // The expected text comes from short_time_text with the same reference time, so this checks
    // the truncation and the reference passed on, not the wording.
    EXPECT_EQ(tw::gui::time_axis_label(now - 86400 + 0.5, now), tw::gui::short_time_text(now - 86400, now));

    // The hover names each series at the time, one line each, in order; one decimal, halves even.
    using tw::gui::SeriesValue;
    const std::string clock = tw::gui::window_clock_text(now);
    const SeriesValue cpu[] = {{"CPU", 45.26}};
    const SeriesValue disk[] = {{"Disk", 3.25}};
    const SeriesValue heat[] = {{"System", 52}, {"GPU", 44.96}};
    EXPECT_EQ(tw::gui::chart_hover_label(now + 0.6, cpu, "%"), clock + "\nCPU: 45.3%");
    // 3.25 is exact in binary, so this is a true half and goes to the even 3.2; 45.26 above is
    // simply rounded to the nearest.
    EXPECT_EQ(tw::gui::chart_hover_label(now, disk, " MB/s"), clock + "\nDisk: 3.2 MB/s");
    EXPECT_EQ(tw::gui::chart_hover_label(now, heat, " C"), clock + "\nSystem: 52.0 C\nGPU: 45.0 C");
    // Without series only the clock remains, with no line break after it. Even 0.99 s does not
    // round up to the next second.
    EXPECT_EQ(tw::gui::chart_hover_label(now + 0.99, {}, "%"), clock);
}

TEST(PixelLine, CoversWholeDevicePixels) {
    using tw::gui::PixelSpan;
    struct Case {
        float pos;
        float scale;
        PixelSpan want;
    };
    const Case cases[] = {
        {100.5f, 1, {100, 101}},  // between two rows: the one it falls in, not half of each
        {100, 1, {100, 101}},     // on an edge
        {99.99f, 1, {99, 100}},   //
        {100.3f, 2, {100, 101}},  // two device pixels a point: a line of two
        {100.75f, 2, {100.5f, 101.5f}},
        {10.4f, 1.5f, {10, 11.333333f}},  // 15 device pixels in, two wide
        {7, 0, {7, 8}},                   // no scale reads as 1
    };
    for (const Case& c : cases) {
        const PixelSpan got = tw::gui::pixel_line(c.pos, c.scale);
        EXPECT_FLOAT_EQ(got.lo, c.want.lo) << c.pos << " at " << c.scale;
        EXPECT_FLOAT_EQ(got.hi, c.want.hi) << c.pos << " at " << c.scale;
    }
}

// The argument gains 8 px and is then raised to 40 if needed: 28 gives 36 and so 40, while 63
// gives 71.
TEST(ValueAxisWidth, AtLeastFortyPixels) {
    EXPECT_FLOAT_EQ(tw::gui::value_axis_width(0), 40);
    EXPECT_FLOAT_EQ(tw::gui::value_axis_width(28), 40);
    EXPECT_FLOAT_EQ(tw::gui::value_axis_width(63), 71);
}

// An end at or before the start is moved to one second after it, so a momentary event still shows,
// here as one pixel. A band with no part inside the plot yields no rectangle.
TEST(BandRect, AtLeastOneSecondWideAndCutToThePlot) {
    // 1000 px for 1000 s: one pixel per second; values 0..100 on 100 px.
    const ChartMapping m{Rect{{0, 0}, {1000, 100}}, {1000, 2000}, {0, 100}};
    struct Case {
        const char* name;
        std::int64_t from, to;
        // The band rises from the bottom of the plot to this value; 50 of 100 puts its top edge at
        // y 50.
        double y_top;
        std::optional<Rect> want;
    };
    const std::vector<Case> cases = {
        {"a stretch", 1100, 1160, 100, Rect{{100, 0}, {160, 100}}},
        {"start equals end", 1100, 1100, 100, Rect{{100, 0}, {101, 100}}},
        {"end before start", 1100, 1050, 100, Rect{{100, 0}, {101, 100}}},
        {"reaches only y_top", 1100, 1160, 50, Rect{{100, 50}, {160, 100}}},
        {"cut at the plot's edges", 900, 2100, 100, Rect{{0, 0}, {1000, 100}}},
        {"left of the plot", 100, 900, 100, std::nullopt},
        {"right of the plot", 2001, 2500, 100, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw::gui::band_rect(m, c.from, c.to, c.y_top), c.want);
    }
    // Adding the one-second minimum in 64-bit integers would overflow here, so the end has to stay
    // at the maximum.
    EXPECT_EQ(tw::gui::band_span(i64_max, i64_max).to, static_cast<double>(i64_max));
}

// Dashes repeat every dash + gap along the line from a to b, in whichever direction it runs. With
// 10 and 6 they start at 0, 16 and 32, so a line of 30 has two and a line of 40 a third one cut to
// 8.
TEST(Dashes, StartWithADashAndCutTheLastAtTheEnd) {
    using S = std::vector<Segment>;
    struct Case {
        const char* name;
        Vec2 a, b;
        float dash, gap;
        S want;
    };
    // A line of no length has no direction and adds nothing. With no gap the result is a single
    // segment, not three touching ones.
    const std::vector<Case> cases = {
        {"two whole dashes", {0, 5}, {30, 5}, 10, 6, S{{{0, 5}, {10, 5}}, {{16, 5}, {26, 5}}}},
        {"the last one cut", {0, 5}, {40, 5}, 10, 6, S{{{0, 5}, {10, 5}}, {{16, 5}, {26, 5}}, {{32, 5}, {40, 5}}}},
        {"shorter than a dash", {3, 1}, {7, 1}, 10, 6, S{{{3, 1}, {7, 1}}}},
        {"right to left", {30, 0}, {10, 0}, 10, 6, S{{{30, 0}, {20, 0}}, {{14, 0}, {10, 0}}}},
        {"vertical", {2, 0}, {2, 20}, 10, 6, S{{{2, 0}, {2, 10}}, {{2, 16}, {2, 20}}}},
        {"no length", {4, 4}, {4, 4}, 10, 6, S{}},
        {"no gap is solid", {0, 0}, {30, 0}, 10, 0, S{{{0, 0}, {30, 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts empty for each case because append_dashes adds to the vector and does not clear
        // it.
        S got;
        tw::gui::append_dashes(got, c.a, c.b, c.dash, c.gap);
        EXPECT_EQ(got, c.want);
    }
}

TEST(Tints, KeepTheRoleAndGiveTheAlpha) {
    struct Case {
        const char* name;
        // The tint functions run while the table is being built, so the loop below only compares
        // finished results.
        Tint got;
        Tint want;
    };
    // The band's role follows the confidence while its alpha stays at 34. A reference line keeps
    // the role it was given.
    const std::vector<Case> cases = {
        {"band, low", tw::gui::band_tint(Confidence::low), {ColourRole::muted, 34}},
        {"band, medium", tw::gui::band_tint(Confidence::medium), {ColourRole::warn_text, 34}},
        {"band, high", tw::gui::band_tint(Confidence::high), {ColourRole::bad_text, 34}},
        // 70 % of 255 is 178.5, and the half goes up.
        {"reference line", tw::gui::ref_line_tint(ColourRole::warn_text), {ColourRole::warn_text, 179}},
        {"reference line, other role", tw::gui::ref_line_tint(ColourRole::bad_text), {ColourRole::bad_text, 179}},
        {"hover line", tw::gui::hover_line_tint(), {ColourRole::faint, 128}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

}  // namespace
