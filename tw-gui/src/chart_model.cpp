/*
 * Turns a chart's values into screen geometry, then answers pointer questions against that
 * geometry. layout_chart settles the axis ranges first, then the plot's height, then the value
 * labels, whose width decides the plot's left edge; the mapping that places ticks, bands, dashes
 * and lines needs all of these. chart_hover and chart_click_time use the finished layout's
 * mapping, so they need the layout that is on the screen, and chart_hover also the model it was
 * made from.
 */
#include "chart_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tw/text.h"

namespace tw::gui {

namespace {

constexpr float time_label_gap_px = 4;
// Time labels need room of their own beside the grid's minimum spacing; capped so that the
// coarser clock steps (at most 2.5 times finer ones) still keep within the grid's maximum.
constexpr float time_label_room_px = 12;
constexpr float time_label_max_spacing_px = grid_max_spacing_px / 2.5f;

// Starts inverted, so an extent that took no value hands fit_axis lo = +infinity and hi =
// -infinity.
struct Extent {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void add(double v) {
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
};

bool finite(const PlotPoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

// Falls back to 0 when the time can't be broken down, so the ticks then fall on whole UTC units.
std::int64_t local_utc_offset(std::int64_t ts) {
    const auto tm = local_time(ts);
    return tm ? tm->tm_gmtoff : 0;
}

ChartLayout layout_chart(const ChartModel& model, Rect frame, const TextMetrics& font, std::int64_t now) {
    ChartLayout out;
    out.frame = frame;
    const float line_h = font.line_height;

    Extent xs, ys;
    std::size_t total_points = 0;
    for (const auto& s : model.series) {
        total_points += s.points.size();
        for (const auto& p : s.points) {
            // A point with one bad coordinate is dropped whole, so a NaN value does not stretch
            // the time axis either.
            if (!finite(p)) continue;
            xs.add(p.x);
            ys.add(p.y);
        }
    }
    const AxisRange xr = fit_axis(static_cast<double>(model.start), static_cast<double>(model.end), xs.lo, xs.hi);
    const AxisRange yr = fit_axis(0, model.y_top, ys.lo, ys.hi);

    // The top value label is centred on the plot's top edge, so half a line is kept above it.
    const float plot_top = frame.min.y + line_h / 2;
    // In a frame too low for the labels the plot gets zero height instead of turning upside down.
    // With 16 px lines and a frame from 0 to 100, the plot runs from 8 to 80.
    const float plot_bottom = std::max(plot_top, frame.max.y - line_h - time_label_gap_px);

    const auto y_values = tick_values(yr, value_tick_step(yr, plot_bottom - plot_top));
    out.y_ticks.reserve(y_values.size());
    float widest = 0;
    // Labels come before positions: the plot's left edge depends on the widest label, and the
    // mapping depends on that edge. The loop further down fills in the positions, pairing
    // y_ticks[i] with y_values[i].
    for (const double v : y_values) {
        AxisTick t;
        t.label = value_axis_label(v, model.unit);
        widest = std::max(widest, font.width(t.label));
        out.y_ticks.push_back(std::move(t));
    }
    const float plot_left = std::min(frame.max.x, frame.min.x + value_axis_width(widest));
    out.plot = Rect{{plot_left, plot_top}, {frame.max.x, plot_bottom}};
    out.clip = Rect{{out.plot.min.x - 1, out.plot.min.y - 1}, {out.plot.max.x + 1, out.plot.max.y + 1}};
    out.map = ChartMapping{out.plot, xr, yr};

    for (std::size_t i = 0; i < y_values.size(); ++i) {
        auto& t = out.y_ticks[i];
        t.pos = out.map.screen_y(y_values[i]);
        t.label_at = {plot_left - value_label_gap_px - font.width(t.label), t.pos - line_h / 2};
    }

    // The labels at the two ends stand in for those between them.
    const float label_room = std::max(font.width(time_axis_label(xr.lo, now)), font.width(time_axis_label(xr.hi, now)));
    // Labels 60 px wide ask for 72 px between ticks, unless a limit applies. std::clamp needs the
    // lower limit to be no greater than the upper one, so keep that true when changing the spacing
    // constants.
    const float min_px = std::clamp(label_room + time_label_room_px, grid_min_spacing_px, time_label_max_spacing_px);
    const auto x_values =
        tick_values(xr, time_tick_step(xr, out.plot.width(), min_px), static_cast<double>(local_utc_offset(now)));
    out.x_ticks.reserve(x_values.size());
    for (const double v : x_values) {
        AxisTick t;
        t.pos = out.map.screen_x(v);
        t.label = time_axis_label(v, now);
        const float w = font.width(t.label);
        // Centred on the tick but kept inside the frame: in a frame from 0 to 400, a 40 px label
        // for a tick at 395 starts at 360, not 375. The inner max keeps the bounds in order when
        // the label is wider than the frame; it then starts at the left edge.
        t.label_at = {std::clamp(t.pos - w / 2, frame.min.x, std::max(frame.min.x, frame.max.x - w)),
                      plot_bottom + time_label_gap_px};
        out.x_ticks.push_back(std::move(t));
    }

    out.bands.reserve(model.bands.size());
    for (const auto& b : model.bands) {
        // A band without a rectangle is skipped, so indices into out.bands need not match those
        // into model.bands.
        if (const auto r = band_rect(out.map, b.from_ts, b.to_ts, model.y_top)) {
            out.bands.push_back({*r, band_tint(b.confidence)});
        }
    }

    for (const auto& rl : model.ref_lines) {
        // All reference lines share one dash vector. If it held 12 dashes before and 30 after, the
        // run is {12, 18}.
        const auto first = static_cast<std::uint32_t>(out.dashes.size());
        append_dashes(out.dashes, out.map.to_screen(static_cast<double>(model.start), rl.y),
                      out.map.to_screen(static_cast<double>(model.end), rl.y), ref_dash_px, ref_gap_px);
        out.ref_lines.push_back(
            {first, static_cast<std::uint32_t>(out.dashes.size()) - first, ref_line_tint(rl.colour), ref_line_width});
    }

    out.points.reserve(total_points);
    out.lines.reserve(model.series.size());
    for (const auto& s : model.series) {
        const auto first = static_cast<std::uint32_t>(out.points.size());
        for (const auto& p : s.points) {
            if (finite(p)) out.points.push_back(out.map.to_screen(p.x, p.y));
        }
        const auto count = static_cast<std::uint32_t>(out.points.size()) - first;
        // A series without a finite point gets no run, so runs and series can't be paired by
        // index.
        if (count > 0) out.lines.push_back({first, count, Tint{s.colour, 255}, series_line_width});
    }
    return out;
}

// Works in two passes: the first picks one time from the points of all series, the second collects
// the series that have a point at exactly that time.
std::optional<ChartHover> chart_hover(const ChartModel& model, const ChartLayout& layout, Vec2 pointer) {
    if (!layout.plot.contains(pointer)) return std::nullopt;
    // Compared on the screen, where the snap distance is measured, so that a range of any length
    // snaps alike.
    std::optional<double> hovered;
    float best_dx = hover_snap_px;
    for (const auto& s : model.series) {
        for (const auto& p : s.points) {
            if (!finite(p)) continue;
            const float dx = std::fabs(layout.map.screen_x(p.x) - pointer.x);
            // A point exactly at the snap limit still counts while nothing is hovered. After that
            // only a strictly nearer one wins, so of two points 5 px to either side the first
            // visited stays.
            if (dx < best_dx || (dx == best_dx && !hovered)) {
                hovered = p.x;
                best_dx = dx;
            }
        }
    }
    ChartHover h;
    h.line_tint = hover_line_tint();
    if (!hovered) {
        h.label = chart_hover_label(layout.map.chart_x(pointer.x), {}, model.unit);
        h.line = {{pointer.x, layout.plot.min.y}, {pointer.x, layout.plot.max.y}};
        return h;
    }
    std::vector<SeriesValue> values;
    for (const auto& s : model.series) {
        // Exact comparison works because the hovered time was copied from a point, not computed.
        // If a series repeats the time, its first finite point is used.
        const auto at = std::find_if(s.points.begin(), s.points.end(),
                                     [&](const PlotPoint& p) { return p.x == *hovered && std::isfinite(p.y); });
        if (at == s.points.end()) continue;
        values.push_back({s.name, at->y});
        h.markers.push_back({layout.map.to_screen(at->x, at->y), s.colour});
    }
    h.label = chart_hover_label(*hovered, values, model.unit);
    const float x = layout.map.screen_x(*hovered);
    h.line = {{x, layout.plot.min.y}, {x, layout.plot.max.y}};
    return h;
}

// Only x is passed on; that the click fell within the plot is the caller's word, given through
// `clicked`.
std::optional<std::int64_t> chart_click_time(const ChartLayout& layout, bool clicked, std::optional<Vec2> pointer) {
    if (!clicked || !pointer) return std::nullopt;
    return time_at(layout.map, pointer->x);
}

}  // namespace tw::gui
