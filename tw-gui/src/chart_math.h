#pragma once
// The arithmetic of the time chart, over plain values: the mapping between chart coordinates and
// screen pixels, the axis ticks and their labels, the time under a click, band rectangles and
// dashes. Screen coordinates are logical pixels with y growing downwards, as the toolkit has them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "colour_role.h"
#include "tw/rules.h"

namespace tw::gui {

struct Vec2 {
    float x = 0;
    float y = 0;

    friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct Rect {
    Vec2 min;  // top left
    Vec2 max;  // bottom right

    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    bool contains(Vec2 p) const { return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y; }

    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Segment {
    Vec2 a;
    Vec2 b;

    friend bool operator==(const Segment&, const Segment&) = default;
};

// A closed interval of chart values with lo < hi.
struct AxisRange {
    double lo = 0;
    double hi = 1;

    friend bool operator==(const AxisRange&, const AxisRange&) = default;
};

// The smallest range that holds both the wanted bounds and the data (non-finite values count
// for nothing); a range that would be empty grows to one unit above lo.
AxisRange fit_axis(double want_lo, double want_hi, double data_lo, double data_hi);

// Chart coordinates to screen pixels and back, linear on both axes: x.lo at the plot's left edge,
// y.lo at its bottom edge.
struct ChartMapping {
    Rect plot;
    AxisRange x;
    AxisRange y;

    float screen_x(double cx) const;
    float screen_y(double cy) const;
    Vec2 to_screen(double cx, double cy) const { return {screen_x(cx), screen_y(cy)}; }
    double chart_x(float px) const;
    double chart_y(float py) const;
};

// The time under a pointer at px, in whole seconds: truncated toward zero, saturated at the ends
// of the 64-bit range, 0 when the position means no number.
std::int64_t time_at(const ChartMapping& m, float px);

// Grid lines lie between these many logical pixels apart.
inline constexpr float grid_min_spacing_px = 48;
inline constexpr float grid_max_spacing_px = 200;
// The value axis is at least this wide.
inline constexpr float value_axis_min_width_px = 40;
// Between a value label's right end and the plot; the axis width leaves room for it.
inline constexpr float value_label_gap_px = 6;

// The smallest of 1, 2 and 5 times a power of ten that is at least min_step.
double nice_value_step(double min_step);

// The smallest step of whole clock units (1 s ... 30 s, 1 min ... 30 min, 1 h ... 12 h, days,
// a week and its doublings) that is at least min_step seconds; below a second, nice_value_step.
double nice_time_step(double min_step);

// Every value v in the range with (v + phase) a whole multiple of step, ascending.
std::vector<double> tick_values(AxisRange r, double step, double phase = 0);

// The step for ticks at least min_px apart on an axis of `length_px` pixels showing `r`.
double value_tick_step(AxisRange r, float length_px, float min_px = grid_min_spacing_px);
double time_tick_step(AxisRange r, float length_px, float min_px = grid_min_spacing_px);

// Width of the value axis for labels at most widest_label wide.
float value_axis_width(float widest_label);

// One series' value at a hovered time.
struct SeriesValue {
    std::string_view series;
    double value = 0;
};

// Tick labels and the hover label. `now` decides whether a time of day needs its weekday. The
// hover label is the clock time of `ts`, then "{series}: {value}{unit}" with one decimal for each
// value in order; the time alone when there is none.
std::string time_axis_label(double ts, std::int64_t now);
std::string value_axis_label(double value, std::string_view unit);
std::string chart_hover_label(double ts, std::span<const SeriesValue> values, std::string_view unit);

// The whole device pixels that a line one point wide at `pos` (in points) covers: the pixel the
// position falls in, and as many beside it as one point takes at `scale` device pixels a point.
struct PixelSpan {
    float lo = 0;  // in points, on a device pixel's edge
    float hi = 0;

    friend bool operator==(const PixelSpan&, const PixelSpan&) = default;
};
PixelSpan pixel_line(float pos, float scale);

// The x extent of a band: at least one second wide.
struct BandSpan {
    double from = 0;
    double to = 0;

    friend bool operator==(const BandSpan&, const BandSpan&) = default;
};
BandSpan band_span(std::int64_t from_ts, std::int64_t to_ts);

// Screen rectangle of a band spanning the values 0 to y_top, cut to the plot; absent when
// nothing of it is visible.
std::optional<Rect> band_rect(const ChartMapping& m, std::int64_t from_ts, std::int64_t to_ts, double y_top);

// Dashes along a -> b, starting with a dash at a; the last one is cut at b.
void append_dashes(std::vector<Segment>& out, Vec2 a, Vec2 b, float dash, float gap);

// Colours with transparency.
inline constexpr std::uint8_t band_alpha = 34;
inline constexpr int ref_line_opacity_tenths = 7;  // 70 %
inline constexpr std::uint8_t hover_line_alpha = 128;

Tint band_tint(Confidence c);
Tint ref_line_tint(ColourRole role);
Tint hover_line_tint();

}  // namespace tw::gui
