#pragma once
// The short texts the pages show (times of day, durations, a headline per cause), and the cut of
// the chart points into runs at gaps in the recording.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chart_data.h"
#include "tw/cause_id.h"

namespace tw::gui {

// Local "%H:%M" when ts falls on the same local date as now, else "%a %H:%M" with an English
// weekday; the decimal number when the calendar cannot show ts.
std::string short_time_text(std::int64_t ts, std::int64_t now);

// Local "%H:%M:%S"; the decimal number when the calendar cannot show ts.
std::string window_clock_text(std::int64_t ts);

// "42 s", "3 min", "1 h 30 min" or "2 h", to the nearest minute (halves up); below 2 s it is "1 s".
std::string duration_text(std::int64_t seconds);

// What the pages say about a cause; every id without a headline of its own gets the generic one.
std::string_view cause_headline(CauseId id);

// Consecutive runs of the points (ts ascending): a run ends where the gap to the next point is
// more than four times the median of the gaps around it, and never at a gap of 30 s or less.
std::vector<std::span<const ChartPoint>> split_runs(std::span<const ChartPoint> points);

}  // namespace tw::gui
