#pragma once
// The window's time chart, drawn on the toolkit's draw list from layout_chart: grid, tick labels,
// shaded bands, dashed reference lines and the series, a hover line with its label, and the time
// under a click. The chart is one invisible button of a fixed height across the available width;
// it takes no mouse wheel, so the wheel over it scrolls the page, and it has no zoom or pan.

#include <cstdint>
#include <optional>

#include "chart_model.h"
#include "palette.h"

namespace tw::gui::ui {

// Draws `model` at the cursor across the available width and `model.height` high; `now` is the
// reply's, for the time labels. The clicked time in whole unix seconds when the plot was clicked
// with the primary button this frame, else nothing.
std::optional<std::int64_t> time_chart(const Palette& p, const ChartModel& model, std::int64_t now);

// The layout time_chart draws in `frame`, with the toolkit's tick-label font of the current context.
ChartLayout time_chart_layout(const ChartModel& model, Rect frame, std::int64_t now);

}  // namespace tw::gui::ui
