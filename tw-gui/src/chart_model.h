#pragma once
// One time chart as plain values, in two steps: the model says what to draw whatever the size
// (ranges, lines, bands, reference lines), the layout places it in a given rectangle (mapped lines,
// band rectangles, dashes, ticks with their labels). The drawing code paints the layout as it is.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bands.h"
#include "chart_math.h"
#include "colour_role.h"
#include "series.h"

namespace tw::gui {

struct ChartModel {
    std::string_view id;     // names the chart's toolkit state; distinct per chart of a frame
    std::string_view unit;   // "%", " MB/s", " C"
    float height = 0;        // logical pixels, fixed
    double y_top = 100;      // the value axis shows at least 0 to y_top
    std::int64_t start = 0;  // the time axis shows at least start to end
    std::int64_t end = 0;
    std::vector<ChartSeries> series;      // drawn in order, later on top
    std::span<const SlowdownBand> bands;  // shaded behind everything
    std::vector<ChartRefLine> ref_lines;
};

// What the layout needs to know of the label font.
struct TextMetrics {
    std::function<float(std::string_view)> width;
    float line_height = 0;
};

struct AxisTick {
    float pos = 0;  // screen x of a time tick, screen y of a value tick
    std::string label;
    Vec2 label_at;  // top left of the label
};

struct FilledRect {
    Rect rect;
    Tint tint;
};

// A range of ChartLayout::points (a line) or of ChartLayout::dashes (a reference line).
struct LineRun {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    Tint tint;
    float width = 1;
};

inline constexpr float series_line_width = 1.8f;
inline constexpr float ref_line_width = 1;
inline constexpr float ref_dash_px = 10;
inline constexpr float ref_gap_px = 6;
inline constexpr Tint grid_tint{ColourRole::border, 255};
inline constexpr Tint axis_label_tint{ColourRole::faint, 255};
// How near in time (as pixels across the plot) a point must be for the hover to snap to it.
inline constexpr float hover_snap_px = 12;

struct ChartLayout {
    Rect frame;  // the whole chart, axes included
    Rect plot;   // the data area: the clickable part
    Rect clip;   // the plot with room for half a line's width
    ChartMapping map;
    std::vector<AxisTick> x_ticks;  // grid lines and labels of the time axis
    std::vector<AxisTick> y_ticks;  // grid lines and labels of the value axis
    std::vector<FilledRect> bands;
    std::vector<Segment> dashes;
    std::vector<LineRun> ref_lines;
    std::vector<Vec2> points;
    std::vector<LineRun> lines;
};

// Places the model in `frame`. Time labels are local, with the weekday when not on now's date.
ChartLayout layout_chart(const ChartModel& model, Rect frame, const TextMetrics& font, std::int64_t now);

// Offset of local time from UTC at ts, in seconds; the time axis ticks fall on whole local units.
std::int64_t local_utc_offset(std::int64_t ts);

struct HoverMarker {
    Vec2 at;
    ColourRole colour = ColourRole::accent;

    friend bool operator==(const HoverMarker&, const HoverMarker&) = default;
};

struct ChartHover {
    Segment line;  // vertical, through the hovered time or the pointer
    Tint line_tint;
    std::vector<HoverMarker> markers;  // each series' point at the hovered time, in series order
    std::string label;
};

// The hover state for a pointer over the plot. It snaps to the point nearest in time, of any
// series, when that lies within hover_snap_px across, and names every series that has a point
// at that time with its value; elsewhere (a gap in the recording) the label is only the time
// under the pointer.
std::optional<ChartHover> chart_hover(const ChartModel& model, const ChartLayout& layout, Vec2 pointer);

// The clicked time, when the plot was clicked with the primary button and the pointer is known.
std::optional<std::int64_t> chart_click_time(const ChartLayout& layout, bool clicked, std::optional<Vec2> pointer);

// Over a chart with bands the pointer becomes a pointing hand.
inline bool chart_shows_hand(const ChartModel& model, bool hovered) { return hovered && !model.bands.empty(); }

}  // namespace tw::gui
