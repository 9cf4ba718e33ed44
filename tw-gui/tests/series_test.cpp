/*
 * Feeds made-up chart points through split_runs and then build_series or append_series, and
 * compares the resulting lines with expected ones. points() makes the input, with a small function
 * passed in to decide which points carry a GPU value. The cases fix two rules: a time gap starts a
 * new line, while a missing value inside a run only drops that point.
 */
#include "series.h"

#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "window_text.h"

namespace {

using tw::gui::ChartPoint;
using tw::gui::ChartSeries;
using tw::gui::ColourRole;
using tw::gui::PlotPoint;
using tw::gui::SeriesField;

// Points 1 s apart from ts 0; a 100-s gap after `gap_after` points makes two runs.
std::vector<ChartPoint> points(int n, int gap_after, std::optional<double> (*gpu)(int)) {
    std::vector<ChartPoint> out;
    for (int i = 0; i < n; ++i) {
        ChartPoint p;
        // With n = 5 and gap_after = 3 the times are 0, 1, 2, 103, 104; a gap_after of n or more,
        // such as 99, leaves one run.
        p.ts = i + (i >= gap_after ? 100 : 0);
        p.cpu = 10 + i;
        p.mem_pct = 50;
        p.disk_mb = 0.5 * i;
        p.gpu = gpu(i);
        out.push_back(p);
    }
    return out;
}

std::optional<double> every(int i) { return 20.0 + i; }
std::optional<double> none(int) { return std::nullopt; }
std::optional<double> odd_only(int i) { return i % 2 == 1 ? std::optional<double>(i) : std::nullopt; }
// The 3 matches the gap_after of the case that uses it, so the first run has no GPU value at all.
std::optional<double> second_run_only(int i) { return i >= 3 ? std::optional<double>(i) : std::nullopt; }

TEST(BuildSeries, OneLinePerRunLeavingOutPointsWithoutTheValue) {
    using P = std::vector<PlotPoint>;
    struct Case {
        const char* name;
        std::vector<ChartPoint> pts;
        SeriesField field;
        // Empty when no line at all is expected, which differs from one line without points.
        std::vector<P> want;  // the points of each line
    };
    const std::vector<Case> cases = {
        {"one run, every point", points(3, 99, none), SeriesField::cpu, {P{{0, 10}, {1, 11}, {2, 12}}}},
        {"a gap splits the line",
         points(5, 3, none),
         SeriesField::cpu,
         {P{{0, 10}, {1, 11}, {2, 12}}, P{{103, 13}, {104, 14}}}},
        {"memory", points(2, 99, none), SeriesField::mem_pct, {P{{0, 50}, {1, 50}}}},
        {"disk", points(2, 99, none), SeriesField::disk_mb, {P{{0, 0}, {1, 0.5}}}},
        {"GPU on every point", points(2, 99, every), SeriesField::gpu, {P{{0, 20}, {1, 21}}}},
        {"GPU on some points: the line joins them", points(5, 99, odd_only), SeriesField::gpu, {P{{1, 1}, {3, 3}}}},
        {"a run without GPU values adds no line",
         points(5, 3, second_run_only),
         SeriesField::gpu,
         {P{{103, 3}, {104, 4}}}},
        {"no GPU at all", points(5, 3, none), SeriesField::gpu, {}},
        {"no temperature", points(5, 3, every), SeriesField::temp, {}},
        {"no points", {}, SeriesField::cpu, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runs = tw::gui::split_runs(c.pts);
        const auto got = tw::gui::build_series(runs, c.field, "Line", ColourRole::warn);
        // Must stop the test on a mismatch, because the loop below indexes c.want by got's size.
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, "Line");
            EXPECT_EQ(got[i].colour, ColourRole::warn);
            EXPECT_EQ(got[i].points, c.want[i]);
        }
    }
}

TEST(BuildSeries, EveryOptionalFieldHasItsBuilder) {
    ChartPoint p;
    p.ts = 5;
    // Each optional field gets a different value, so a builder that reads the wrong field gives a
    // wrong y. The single point also shows that a run of one still makes a line.
    p.gpu = 1;
    p.temp = 2;
    p.gtemp = 3;
    p.fpct = 4;
    const std::vector<ChartPoint> pts = {p};
    const auto runs = tw::gui::split_runs(pts);
    const std::vector<std::pair<SeriesField, double>> cases = {
        {SeriesField::gpu, 1}, {SeriesField::temp, 2}, {SeriesField::gtemp, 3}, {SeriesField::fpct, 4}};
    for (const auto& [field, y] : cases) {
        const auto got = tw::gui::build_series(runs, field, "x", ColourRole::accent);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].points, (std::vector<PlotPoint>{{5, y}}));
    }
}

TEST(AppendSeries, JoinsTwoBuildersInOrder) {
    const auto pts = points(5, 3, every);
    const auto runs = tw::gui::split_runs(pts);
    std::vector<ChartSeries> out;
    tw::gui::append_series(out, runs, SeriesField::cpu, "A", ColourRole::bad);
    tw::gui::append_series(out, runs, SeriesField::gpu, "B", ColourRole::accent);
    // Two runs times two fields: the second call adds after the first one's lines, giving A, A, B,
    // B.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].name, "A");
    EXPECT_EQ(out[1].name, "A");
    EXPECT_EQ(out[2].name, "B");
    EXPECT_EQ(out[3].colour, ColourRole::accent);
    // The last line is B's second run, which begins after the gap at 3 + 100.
    EXPECT_EQ(out[3].points.front().x, 103);
}

}  // namespace
