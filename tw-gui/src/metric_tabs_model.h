#pragma once
// What the metric tabs show, as plain values: the header's value text, which body the page draws,
// the chart of each tab, and the band a click on the chart asks to explain.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bands.h"
#include "chart_data.h"
#include "chart_model.h"
#include "loader.h"
#include "range.h"
#include "view.h"

namespace tw::gui {

// "CPU now", "Memory now", ...
std::string metric_caption(MetricTab tab);

// The newest value for the header; absent without a reply or without a newest sample.
std::optional<std::string> metric_value_text(MetricTab tab, const LoadReply* reply);

// What the page draws under the header, for a reply without an error.
enum class MetricBody {
    nothing_recorded,  // no chart points in the range
    no_gpu,            // GPU tab, no point has a GPU load
    heat_page_only,    // Heat tab, no point has a temperature of either kind
    chart,
};
MetricBody metric_body(MetricTab tab, const LoadReply& reply);

// Whether any point has a GPU load: the GPU tab and its navigation entry need one.
bool has_gpu(std::span<const ChartPoint> points);

inline constexpr std::string_view nothing_recorded_title = "Nothing recorded in this range";
inline constexpr std::string_view nothing_recorded_hint = "Pick a longer range, or start recording from the sidebar.";
inline constexpr std::string_view no_gpu_text = "This computer doesn't report GPU load.";

// The note under the chart.
std::string_view band_note(const LoadReply& reply);

struct TimeRange {
    std::int64_t start = 0;
    std::int64_t end = 0;

    friend bool operator==(const TimeRange&, const TimeRange&) = default;
};
// [now + the range's offset, now] of the reply.
TimeRange metric_time_range(const LoadReply& reply, RangeIndex range);

// Height of the tab's chart for the height the page has left.
float metric_chart_height(MetricTab tab, float available);

// Top of the value axis: 100 for percentages; the disk's and the temperatures' follow the data.
double metric_y_top(MetricTab tab, std::span<const ChartPoint> points);

// The tab's chart: its lines (one per run of the points), the reply's bands, the heat tab's
// 80 and 90 C lines. The bands are borrowed from the reply.
ChartModel metric_chart(MetricTab tab, const LoadReply& reply, RangeIndex range, float height);

// A click at t selects the first band, in list order, within 30 s of it.
inline constexpr std::int64_t band_click_slack_s = 30;
const SlowdownBand* band_at(std::span<const SlowdownBand> bands, std::int64_t t);

}  // namespace tw::gui
