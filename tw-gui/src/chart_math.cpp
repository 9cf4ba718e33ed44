/*
 * Turns chart values into pixels and back, and derives from that mapping the ticks, labels, band
 * rectangles and dashes of a time chart. An axis is first fitted with fit_axis, a tick step is
 * then chosen from its length in pixels, and tick_values lists the ticks for that step. All
 * functions work on their arguments alone. Many guards are written as !(x > 0) so that a value
 * that is not a number takes the same exit as zero.
 */
#include "chart_math.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tw/num.h"
#include "window_text.h"

namespace tw::gui {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// Room between a value label and the plot, and before the label.
constexpr float value_label_margin_px = 2;

// Clock steps that read well on a time axis; each is at most 2.5 times the one before.
constexpr std::array<double, 21> time_steps = {1,    2,    5,    10,    15,    30,    60,    120,    300,    600,   900,
                                               1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 345600, 604800};

// Chart units that min_px pixels cover: 0..100 over 400 px with 48 px gives 12. An axis without
// length yields infinity, which passes through the step functions and makes tick_values return no
// ticks.
double step_for(AxisRange r, float length_px, float min_px) {
    if (!(length_px > 0)) return infinity;
    return (r.hi - r.lo) / length_px * min_px;
}

}  // namespace

AxisRange fit_axis(double want_lo, double want_hi, double data_lo, double data_hi) {
    double lo = infinity;
    double hi = -infinity;
    for (const double v : {want_lo, want_hi, data_lo, data_hi}) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // The bounds are still crossed only if none of the four values was finite; the default range
    // 0..1 is used then.
    if (lo > hi) return {};
    // Keeps hi above lo, since the mapping divides by the difference. All values 5 give 5..6. The
    // relative part matters for huge values: near 1e17 doubles lie 16 apart, so adding 1 would
    // change nothing.
    if (!(hi > lo)) hi = lo + std::max(1.0, std::abs(lo) * 1e-9);
    return {lo, hi};
}

float ChartMapping::screen_x(double cx) const {
    return static_cast<float>(plot.min.x + (cx - x.lo) / (x.hi - x.lo) * plot.width());
}

float ChartMapping::screen_y(double cy) const {
    // Measured up from the bottom edge because pixels grow downwards.
    return static_cast<float>(plot.max.y - (cy - y.lo) / (y.hi - y.lo) * plot.height());
}

double ChartMapping::chart_x(float px) const {
    // A plot without width cannot be inverted; every position then means the left end of the axis.
    if (!(plot.width() > 0)) return x.lo;
    return x.lo + (static_cast<double>(px) - plot.min.x) / plot.width() * (x.hi - x.lo);
}

double ChartMapping::chart_y(float py) const {
    if (!(plot.height() > 0)) return y.lo;
    return y.lo + (plot.max.y - static_cast<double>(py)) / plot.height() * (y.hi - y.lo);
}

std::int64_t time_at(const ChartMapping& m, float px) { return saturate_cast<std::int64_t>(m.chart_x(px)); }

double nice_value_step(double min_step) {
    if (!(min_step > 0)) return 1;
    if (std::isinf(min_step)) return min_step;
    // The power of ten at or below min_step: 12 gives base 10, and the loop then passes over 10
    // and takes 20.
    const double base = std::pow(10.0, std::floor(std::log10(min_step)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        // log10 and pow are not exact: a step equal to min_step must still be taken.
        if (m * base >= min_step * (1 - 1e-12)) return m * base;
    }
    return 10 * base;
}

double nice_time_step(double min_step) {
    if (!(min_step >= 1)) return nice_value_step(min_step);
    // An hour over 600 px with 48 px spacing asks for 288 s and gets 300 s, which puts the ticks
    // 50 px apart.
    for (const double s : time_steps) {
        if (s >= min_step) return s;
    }
    // Also ends for an infinite min_step, as the doubling itself overflows to infinity.
    double s = time_steps.back();
    while (s < min_step) s *= 2;
    return s;
}

std::vector<double> tick_values(AxisRange r, double step, double phase) {
    std::vector<double> out;
    if (!(step > 0) || !std::isfinite(step) || !std::isfinite(r.lo) || !std::isfinite(r.hi)) return out;
    // Keeps a tick that rounding would push just outside the range: 0.3 / 0.1 comes out slightly
    // below 3, and floor alone would lose the tick at 0.3.
    const double slack = step * 1e-9;
    // Ticks are counted as whole multiples and each is computed from its own k, so rounding errors
    // do not add up along the axis. With step 3600 and phase 1800 the range 0..7200 gets ticks at
    // 1800 and 5400.
    const double first = std::ceil((r.lo + phase - slack) / step);
    const double last = std::floor((r.hi + phase + slack) / step);
    if (!(last >= first)) return out;
    out.reserve(static_cast<std::size_t>(last - first) + 1);
    // + 0.0 turns a tick at -0 (from ceil of a tiny negative) into 0, which prints without a sign.
    for (double k = first; k <= last; k += 1) out.push_back(k * step - phase + 0.0);
    return out;
}

double value_tick_step(AxisRange r, float length_px, float min_px) {
    return nice_value_step(step_for(r, length_px, min_px));
}

double time_tick_step(AxisRange r, float length_px, float min_px) {
    return nice_time_step(step_for(r, length_px, min_px));
}

float value_axis_width(float widest_label) {
    // A 30 px label needs 38 and gets the minimum of 40; a 35 px label gets 43.
    return std::max(value_axis_min_width_px, widest_label + value_label_gap_px + value_label_margin_px);
}

std::string time_axis_label(double ts, std::int64_t now) {
    return short_time_text(saturate_cast<std::int64_t>(ts), now);
}

std::string value_axis_label(double value, std::string_view unit) { return fmt::format("{:.0f}{}", value, unit); }

std::string chart_hover_label(double ts, std::span<const SeriesValue> values, std::string_view unit) {
    std::string out = window_clock_text(saturate_cast<std::int64_t>(ts));
    for (const SeriesValue& v : values) out += fmt::format("\n{}: {:.1f}{}", v.series, v.value, unit);
    return out;
}

PixelSpan pixel_line(float pos, float scale) {
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
    // At scale 1.5, position 10.3 falls in device pixel 15 and the line is 2 pixels wide, so it
    // covers 15 to 17, or 10 to 11.33 in points.
    const float lo = std::floor(pos * scale);
    const float width = std::max(1.f, std::round(scale));
    return {lo / scale, (lo + width) / scale};
}

BandSpan band_span(std::int64_t from_ts, std::int64_t to_ts) {
    const std::int64_t to = std::max(to_ts, sat_add_i64(from_ts, 1));
    return {static_cast<double>(from_ts), static_cast<double>(to)};
}

std::optional<Rect> band_rect(const ChartMapping& m, std::int64_t from_ts, std::int64_t to_ts, double y_top) {
    const auto span = band_span(from_ts, to_ts);
    const float x0 = m.screen_x(span.from);
    const float x1 = m.screen_x(span.to);
    const float y0 = m.screen_y(y_top);
    const float y1 = m.screen_y(0);
    // Sorts the corners first, as a negative y_top lies below the zero line, then cuts them to the
    // plot. A band wholly outside ends up with a negative width or height and is caught below.
    Rect r{{std::max(std::min(x0, x1), m.plot.min.x), std::max(std::min(y0, y1), m.plot.min.y)},
           {std::min(std::max(x0, x1), m.plot.max.x), std::min(std::max(y0, y1), m.plot.max.y)}};
    if (!(r.width() > 0) || !(r.height() > 0)) return std::nullopt;
    return r;
}

void append_dashes(std::vector<Segment>& out, Vec2 a, Vec2 b, float dash, float gap) {
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    const float length = std::hypot(dx, dy);
    if (!(length > 0)) return;
    // Without a positive dash and gap the line is drawn solid; with both zero the loop below would
    // never advance.
    if (!(dash > 0) || !(gap > 0)) {
        out.push_back({a, b});
        return;
    }
    const float ux = dx / length;
    const float uy = dy / length;
    for (float t = 0; t < length; t += dash + gap) {
        // Length 10 with dash 4 and gap 3 gives dashes 0..4 and 7..10.
        const float e = std::min(t + dash, length);
        out.push_back({{a.x + ux * t, a.y + uy * t}, {a.x + ux * e, a.y + uy * e}});
    }
}

Tint band_tint(Confidence c) { return {confidence_roles(c).text, band_alpha}; }

// With 7 tenths: 1785 + 5 = 1790, so the alpha is 179.
Tint ref_line_tint(ColourRole role) {
    // 70 % of 255 is 178.5; the half goes up, in whole numbers so no float rounding decides it.
    return {role, static_cast<std::uint8_t>((255 * ref_line_opacity_tenths + 5) / 10)};
}

Tint hover_line_tint() { return {ColourRole::faint, hover_line_alpha}; }

}  // namespace tw::gui
