/*
 * These tests pin down the wording and chart data that the heat page derives from a HeatSummary
 * and a LoadReply. The heat cases start from one summary builder and change single figures around
 * a threshold, so a failure points at the rule that moved. The chart cases build their points from
 * a list of flags and then check the series that come out of them. Text is compared whole, which
 * makes rounding and unit choice part of what is tested.
 */
#include "heat_model.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "window_text.h"

namespace {

using tw::gui::ChartPoint;
using tw::gui::ColourRole;
using tw::gui::HeatRow;
using tw::gui::HeatSummary;
using tw::gui::HeatVerdict;
using tw::gui::LoadReply;
using tw::gui::Tone;
using tw::gui::ToneColours;

constexpr std::int64_t now = 1'700'000'000;

// The 80 C time is set 10 s above the 90 C time, so the wider band is not shorter than the
// narrower one. The remaining figures default to zero or unset, and a case names just what it
// needs to trip a rule.
HeatSummary summary(float peak, std::int64_t hot90 = 0, std::int64_t hot95 = 0, std::int64_t slowed = 0,
                    std::optional<float> idle = std::nullopt) {
    HeatSummary h;
    h.peak_c = peak;
    h.peak_ts = now - 600;
    h.hot80_s = hot90 + 10;
    h.hot90_s = hot90;
    h.hot95_s = hot95;
    h.slowed_hot_s = slowed;
    h.idle_typical_c = idle;
    return h;
}

TEST(HeatVerdict, TheFirstRuleThatHoldsDecides) {
    // Both ways of running too hot end with this advice, so the expected texts share it.
    const std::string too_hot_tail = ". Check vents and fans for dust, and avoid soft surfaces.";
    struct Case {
        const char* name;
        HeatSummary h;
        HeatVerdict want;
    };
    // Rows sit on both sides of each limit: 119 s against 120 s slowed, 64.9 C against 65 C idle.
    // The row with 150 s at 90 C also has an idle figure of 70 C that would earn the warm text by
    // itself, so it shows that the 90 C rule is tried first. Its 91.4 C peak is written as 91.
    const std::vector<Case> cases = {
        {"no readings",
         HeatSummary{},
         {Tone::muted, "No temperature readings in this range. This machine may not expose a temperature sensor."}},
        {"one weighted second at 95 C",
         summary(95, 1, 1),
         {Tone::bad, "Running too hot: peaked at 95 C" + too_hot_tail}},
        {"slowed 119 s is not enough",
         summary(88, 0, 0, 119, 40),
         {Tone::good, "Temperatures look healthy (peak 88 C)."}},
        {"slowed 120 s",
         summary(88, 0, 0, 120),
         {Tone::bad, "Running too hot: peaked at 88 C and it ran below full speed for 2 min while hot" + too_hot_tail}},
        {"hot at 90 C beats warm idle",
         summary(91.4f, 150, 0, 0, 70),
         {Tone::warn,
          "Hot at times: 2 min at 90 C or more (peak 91 C). Fine briefly under heavy load, worth watching."}},
        {"idle 64.9 C is healthy", summary(75, 0, 0, 0, 64.9f), {Tone::good, "Temperatures look healthy (peak 75 C)."}},
        {"idle 65 C is warm",
         summary(75, 0, 0, 0, 65.0f),
         {Tone::warn,
          "Warm even when idle (65 C typical). That usually means dust, dried thermal paste or a weak fan."}},
        {"peak rounds half to even", summary(72.5f), {Tone::good, "Temperatures look healthy (peak 72 C)."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tw::gui::heat_verdict(c.h), c.want);
    }
}

TEST(HeatDurationText, SecondsMinutesAndTenthsOfHours) {
    // The unit is picked from the raw seconds before rounding, so 3599 s stays in minutes and
    // reads 60 min, while 3600 s becomes 1.0 h. Halves go to the even minute: 90 s is 1.5 and
    // gives 2, 150 s is 2.5 and gives 2, 210 s is 3.5 and gives 4.
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {0, "0 s"},     {59, "59 s"},     {60, "1 min"},   {90, "2 min"},   {150, "2 min"},
        {210, "4 min"}, {3599, "60 min"}, {3600, "1.0 h"}, {5400, "1.5 h"}, {86400, "24.0 h"},
    };
    for (const auto& [s, want] : cases) EXPECT_EQ(tw::gui::heat_duration_text(s), want) << s;
}

TEST(HeatRows, TheFiguresBehindTheVerdict) {
    auto h = summary(87.6f, 200, 0, 45, 41.5f);
    // 4000 s is past an hour and divides to 1.11, shown as 1.1 h. The 200 s at 90 C is 3.33
    // minutes, shown as 3 min.
    h.hot80_s = 4000;
    const auto rows = tw::gui::heat_rows(h, now);
    ASSERT_TRUE(rows);
    const std::array<HeatRow, 5> want = {{
        {"Peak", "88 C at " + tw::gui::short_time_text(now - 600, now)},
        {"Typical when idle", "42 C"},
        {"Time at 80 C or more", "1.1 h"},
        {"Time at 90 C or more", "3 min"},
        {"Slowed down while hot", "45 s"},
    }};
    EXPECT_EQ(*rows, want);

    // Losing the optional figures keeps both rows in place: the peak row drops its time and the
    // idle row says why there is no number.
    h.peak_ts.reset();
    h.idle_typical_c.reset();
    const auto bare = tw::gui::heat_rows(h, now);
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)[0].value, "88 C");
    EXPECT_EQ((*bare)[1].value, "not enough idle time to tell");

    // With no peak at all there are no rows, rather than five rows of zeros.
    EXPECT_FALSE(tw::gui::heat_rows(HeatSummary{}, now));
}

TEST(ToneColours, TextAndFillOfEachTone) {
    EXPECT_EQ(tw::gui::tone_colours(Tone::bad), (ToneColours{ColourRole::bad_text, ColourRole::bad_bg}));
    EXPECT_EQ(tw::gui::tone_colours(Tone::warn), (ToneColours{ColourRole::warn_text, ColourRole::warn_bg}));
    EXPECT_EQ(tw::gui::tone_colours(Tone::good), (ToneColours{ColourRole::good_text, ColourRole::good_bg}));
    EXPECT_EQ(tw::gui::tone_colours(Tone::muted), (ToneColours{ColourRole::muted, ColourRole::panel}));
}

// Two runs (a 500-s gap); fpct on the given points only.
std::vector<ChartPoint> speed_points(std::vector<bool> has_fpct) {
    std::vector<ChartPoint> out;
    for (std::size_t i = 0; i < has_fpct.size(); ++i) {
        ChartPoint p;
        // For six flags the offsets from the start are 0, 1, 2 and then 503, 504, 505, so the jump
        // falls between the third and fourth points.
        p.ts = static_cast<double>(now - 2000 + static_cast<std::int64_t>(i) + (i >= 3 ? 500 : 0));
        p.cpu = 20;
        if (has_fpct[i]) p.fpct = 90;
        out.push_back(p);
    }
    return out;
}

TEST(SpeedChart, SpeedLinesFirstThenLoadLines) {
    struct Case {
        const char* name;
        std::vector<bool> fpct;
        std::vector<std::pair<std::string_view, std::size_t>> want;  // name and point count
    };
    // The middle case has speed on points 3 and 5 but not on 4, and still expects one speed line
    // of two points. A missing value inside a run is left out without splitting the line, and a
    // run with no speed adds no speed line.
    const std::vector<Case> cases = {
        {"both runs report speed",
         {true, true, true, true, true, true},
         {{"CPU speed", 3}, {"CPU speed", 3}, {"CPU load", 3}, {"CPU load", 3}}},
        {"the first run has no speed",
         {false, false, false, true, false, true},
         {{"CPU speed", 2}, {"CPU load", 3}, {"CPU load", 3}}},
        {"no speed at all", {false, false, false, false, false, false}, {{"CPU load", 3}, {"CPU load", 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadReply r;
        r.now = now;
        r.points = speed_points(c.fpct);
        const auto m = tw::gui::speed_chart(r, now - 3600, now);
        EXPECT_EQ(m.id, "speed");
        EXPECT_EQ(m.unit, "%");
        EXPECT_FLOAT_EQ(m.height, 140);
        EXPECT_DOUBLE_EQ(m.y_top, 100);
        EXPECT_EQ(m.start, now - 3600);
        EXPECT_EQ(m.end, now);
        EXPECT_TRUE(m.bands.empty());
        EXPECT_TRUE(m.ref_lines.empty());
        // The loop below indexes both lists by the same number, so a wrong length has to stop the
        // test here.
        ASSERT_EQ(m.series.size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(m.series[i].name, c.want[i].first);
            EXPECT_EQ(m.series[i].colour, c.want[i].first == "CPU speed" ? ColourRole::accent : ColourRole::faint);
            EXPECT_EQ(m.series[i].points.size(), c.want[i].second);
        }
    }
}

}  // namespace
