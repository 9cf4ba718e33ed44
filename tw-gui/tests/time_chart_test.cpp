// The time chart in a headless ImGui context: a pointer moved and pressed through the toolkit's
// input, the clicked time, the pointer's shape, and the mouse wheel over a chart on a page that
// scrolls.

#include "time_chart.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "bands.h"
#include "headless.h"
#include "palette.h"

namespace {

using tw::gui::ChartModel;
using tw::gui::ChartSeries;
using tw::gui::ColourRole;
using tw::gui::Rect;
using tw::gui::SlowdownBand;
namespace ui = tw::gui::ui;

constexpr std::int64_t now = 1'700'000'000;
constexpr std::int64_t start = now - 3600;

class TimeChart : public testing::Test {
protected:
    // The chart on a page that scrolls, with 20 px of space over it and 600 px under it; its
    // frame and the page's scroll are kept.
    tw::test::HeadlessUi::Draw page(const ChartModel& model) {
        return [this, &model](tw::gui::UiActions&) {
            ImGui::Dummy(ImVec2(10, 20));
            clicked_ = ui::time_chart(palette_, model, now);
            chart_frame_ = Rect{{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y},
                                {ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y}};
            ImGui::Dummy(ImVec2(10, 600));
            scroll_y_ = ImGui::GetScrollY();
        };
    }

    void frame(const ChartModel& model) { ui_.frame(page(model)); }

    // Hover, press and release at p; what the chart returned in each of the three frames.
    std::vector<std::optional<std::int64_t>> click(const ChartModel& model, ImVec2 p) {
        std::vector<std::optional<std::int64_t>> out;
        const auto draw = page(model);
        ui_.move(p);
        ui_.frame(draw);
        out.push_back(clicked_);
        ui_.press(true);
        ui_.frame(draw);
        out.push_back(clicked_);
        ui_.press(false);
        ui_.frame(draw);
        out.push_back(clicked_);
        return out;
    }

    tw::gui::ChartLayout layout(const ChartModel& model) const {
        return ui::time_chart_layout(model, chart_frame_, now);
    }

    tw::test::HeadlessUi ui_{ImVec2(900, 400)};
    tw::gui::Palette palette_ = ui_.palette();
    std::optional<std::int64_t> clicked_;
    Rect chart_frame_;
    float scroll_y_ = 0;
};

ChartModel hour_model(std::span<const SlowdownBand> bands) {
    ChartModel m;
    m.id = "cpu";
    m.unit = "%";
    m.height = 240;
    m.y_top = 100;
    m.start = start;
    m.end = now;
    m.series.push_back(ChartSeries{"CPU", ColourRole::accent, {{double(start + 60), 20}, {double(now - 60), 40}}});
    m.bands = bands;
    return m;
}

TEST_F(TimeChart, ClickGivesTheTimeUnderThePointerOnlyInsideThePlot) {
    const std::vector<SlowdownBand> bands{{"busy", tw::CauseId::cpu_hog, start + 1200, start + 1500}};
    const auto model = hour_model(bands);
    frame(model);
    const auto l = layout(model);
    ASSERT_GT(l.plot.width(), 700);
    const float mid_y = (l.plot.min.y + l.plot.max.y) / 2;

    struct Case {
        const char* what;
        ImVec2 at;
        std::optional<std::int64_t> want;
    };
    // The toolkit keeps the pointer on whole pixels.
    const float x_at_band = std::floor(l.map.screen_x(double(start + 1350)));
    const float left = std::ceil(l.plot.min.x);
    const Case cases[] = {
        {"inside the band", ImVec2(x_at_band, mid_y), tw::gui::time_at(l.map, x_at_band)},
        {"left edge of the plot", ImVec2(left, mid_y), tw::gui::time_at(l.map, left)},
        {"on the value axis", ImVec2(l.frame.min.x + 2, mid_y), std::nullopt},
        {"under the chart", ImVec2(x_at_band, l.frame.max.y + 5), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = click(model, c.at);
        EXPECT_EQ(got[0], std::nullopt) << c.what << ": a hover is no click";
        EXPECT_EQ(got[1], std::nullopt) << c.what << ": a press is no click";
        EXPECT_EQ(got[2], c.want) << c.what;
    }
    // The time in the band lies within a pixel's worth of seconds of where it was aimed.
    const auto in_band = click(model, ImVec2(x_at_band, mid_y))[2];
    ASSERT_TRUE(in_band);
    EXPECT_NEAR(double(*in_band), double(start + 1350), 3600.0 / l.plot.width() + 1);
}

TEST_F(TimeChart, PointerIsAHandOverAChartWithBandsOnly) {
    const std::vector<SlowdownBand> bands{{"busy", tw::CauseId::cpu_hog, start + 1200, start + 1500}};
    struct Case {
        const char* what;
        std::span<const SlowdownBand> bands;
        ImGuiMouseCursor want;
    };
    const Case cases[] = {
        {"bands", bands, ImGuiMouseCursor_Hand},
        {"no bands", {}, ImGuiMouseCursor_Arrow},
    };
    for (const auto& c : cases) {
        const auto model = hour_model(c.bands);
        frame(model);
        const auto l = layout(model);
        ui_.move(ImVec2(l.map.screen_x(double(start + 2000)), l.plot.min.y + 10));
        frame(model);
        frame(model);
        EXPECT_EQ(ui_.cursor(), c.want) << c.what;
        // A click without bands still tells the time.
        EXPECT_TRUE(click(model, ImGui::GetIO().MousePos)[2]) << c.what;
    }
}

TEST_F(TimeChart, WheelOverTheChartScrollsThePageAndLeavesTheChartAlone) {
    const std::vector<SlowdownBand> bands{{"busy", tw::CauseId::cpu_hog, start + 1200, start + 1500}};
    const auto model = hour_model(bands);
    frame(model);
    const auto before = layout(model);
    const Rect frame_before = chart_frame_;
    ImGuiIO& io = ImGui::GetIO();
    ui_.move(ImVec2(before.map.screen_x(double(start + 1800)), before.plot.min.y + 40));
    frame(model);
    ASSERT_EQ(scroll_y_, 0);

    io.MouseWheel = -1;
    frame(model);
    io.MouseWheel = 0;
    frame(model);
    EXPECT_GT(scroll_y_, 0) << "the page scrolls";
    EXPECT_FLOAT_EQ(chart_frame_.min.y, frame_before.min.y - scroll_y_) << "the chart moves with the page";
    EXPECT_EQ(chart_frame_.width(), frame_before.width());
    EXPECT_EQ(chart_frame_.height(), frame_before.height());

    const auto after = layout(model);
    EXPECT_EQ(after.map.x, before.map.x) << "no zoom or pan of the time axis";
    EXPECT_EQ(after.map.y, before.map.y) << "no zoom or pan of the value axis";

    // A drag across the plot pans nothing either.
    const float y = after.plot.min.y + 40;
    ui_.move(ImVec2(after.map.screen_x(double(start + 1000)), y));
    frame(model);
    ui_.press(true);
    frame(model);
    ui_.move(ImVec2(after.map.screen_x(double(start + 3000)), y));
    frame(model);
    ui_.press(false);
    frame(model);
    EXPECT_EQ(layout(model).map.x, before.map.x);
    EXPECT_EQ(layout(model).map.y, before.map.y);
}

}  // namespace
