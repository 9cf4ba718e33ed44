#pragma once
// What the heat page shows, as plain values: a verdict on the range's temperatures with its tone,
// the figures behind it, and the CPU speed and load chart.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chart_data.h"
#include "chart_model.h"
#include "colour_role.h"
#include "loader.h"
#include "series.h"

namespace tw::gui {

enum class Tone { bad, warn, good, muted };

struct ToneColours {
    ColourRole text;
    ColourRole fill;

    friend bool operator==(const ToneColours&, const ToneColours&) = default;
};
ToneColours tone_colours(Tone tone);

struct HeatVerdict {
    Tone tone = Tone::muted;
    std::string text;

    friend bool operator==(const HeatVerdict&, const HeatVerdict&) = default;
};
// The first rule that holds: no readings, too hot, hot at times, warm when idle, healthy.
HeatVerdict heat_verdict(const HeatSummary& h);

// "42 s", "3 min" (halves to even) or "1.5 h"; the heat page's own rule.
std::string heat_duration_text(std::int64_t seconds);

struct HeatRow {
    std::string_view label;
    std::string value;

    friend bool operator==(const HeatRow&, const HeatRow&) = default;
};
// The figures of the range; absent when it has no temperature reading (the page then shows only
// the verdict). `now` is the reply's, for the peak's time of day.
std::optional<std::array<HeatRow, 5>> heat_rows(const HeatSummary& h, std::int64_t now);

inline constexpr std::string_view heat_table_caption = "This range";
inline constexpr std::string_view speed_chart_caption =
    "CPU speed and load. Speed dropping while it's busy and hot means heat is slowing it down.";

// Every run's "CPU speed" line first, then every run's "CPU load" line, so load is drawn on top.
std::vector<ChartSeries> speed_and_load_series(Runs runs);

// The speed chart over [start, end]: 140 px high, 0 to 100 %, no bands, no reference lines.
ChartModel speed_chart(const LoadReply& reply, std::int64_t start, std::int64_t end);

}  // namespace tw::gui
