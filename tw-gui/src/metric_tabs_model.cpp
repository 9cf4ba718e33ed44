/*
 * Decides what a metric tab shows, turning a LoadReply into plain values without drawing. The page
 * takes the header text from metric_value_text, then asks metric_body which body to draw; only for
 * a chart does it go on to metric_chart, which combines the time range, vertical scale, series and
 * bands. A click on that chart goes back through band_at to find the slowdown it hit.
 */
#include "metric_tabs_model.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tw/num.h"
#include "window_text.h"

namespace tw::gui {

namespace {

constexpr double gib = 1024.0 * 1024 * 1024;
constexpr double mib = 1024.0 * 1024;
constexpr std::string_view not_available = "not available";

// The largest value present and a number, or absent.
template <typename Get>
std::optional<double> largest(std::span<const ChartPoint> points, Get get) {
    std::optional<double> best;
    for (const auto& p : points) {
        const std::optional<double> v = get(p);
        // NaN is skipped because nothing compares greater than it: once stored in best, it would
        // block every later value.
        if (v && !std::isnan(*v) && (!best || *v > *best)) best = v;
    }
    return best;
}

}  // namespace

std::string metric_caption(MetricTab tab) { return fmt::format("{} now", metric_tab_label(tab)); }

// Absent means there is no sample to speak of: no reply yet, or a reply without a latest one. A
// sample that merely lacks the GPU or temperature reading gives "not available" instead.
std::optional<std::string> metric_value_text(MetricTab tab, const LoadReply* reply) {
    if (reply == nullptr || !reply->latest) return std::nullopt;
    const Sample& s = *reply->latest;
    switch (tab) {
        case MetricTab::cpu: return fmt::format("{:.0f}%", s.cpu);
        case MetricTab::memory:
            return fmt::format("{:.1f} of {:.0f} GB", static_cast<double>(s.mem_used) / gib,
                               static_cast<double>(s.mem_total) / gib);
        case MetricTab::disk: return fmt::format("{:.1f} MB/s", static_cast<double>(s.disk) / mib);
        case MetricTab::gpu: return s.sensors.gpu ? fmt::format("{:.0f}%", *s.sensors.gpu) : std::string(not_available);
        case MetricTab::heat:
            return s.sensors.temp ? fmt::format("{:.0f} C", *s.sensors.temp) : std::string(not_available);
    }
    return std::nullopt;
}

bool has_gpu(std::span<const ChartPoint> points) {
    return std::ranges::any_of(points, [](const ChartPoint& p) { return p.gpu.has_value(); });
}

MetricBody metric_body(MetricTab tab, const LoadReply& reply) {
    const auto& pts = reply.points;
    // Tested first, because has_gpu is also false for an empty list and the GPU tab would then
    // report a missing GPU instead of a missing recording.
    if (pts.empty()) return MetricBody::nothing_recorded;
    const auto any = [&](auto has) { return std::any_of(pts.begin(), pts.end(), has); };
    if (tab == MetricTab::gpu && !has_gpu(pts)) return MetricBody::no_gpu;
    // One system or GPU temperature anywhere in the range is enough for the chart.
    if (tab == MetricTab::heat && !any([](const ChartPoint& p) { return p.temp || p.gtemp; })) {
        return MetricBody::heat_page_only;
    }
    return MetricBody::chart;
}

std::string_view band_note(const LoadReply& reply) {
    return reply.bands.empty() ? "No slowdowns in this range."
                               : "Shaded stretches are slowdowns. Click one to see why.";
}

TimeRange metric_time_range(const LoadReply& reply, RangeIndex range) {
    // Uses the range passed in, not reply.range, but ends at the reply's now.
    return {sat_add_i64(reply.now, range_offset(range)), reply.now};
}

float metric_chart_height(MetricTab tab, float available) {
    // The heat tab takes a smaller share because the page draws more below its chart. 500 points
    // available give 190; the limits take over below about 368 and above about 684.
    if (tab == MetricTab::heat) return std::clamp(0.38f * available, 140.0f, 260.0f);
    // Holds back 90 points for what follows the chart: 400 available give 310, while 600 would
    // give 510 and are capped at 420.
    return std::clamp(available - 90, 160.0f, 420.0f);
}

double metric_y_top(MetricTab tab, std::span<const ChartPoint> points) {
    switch (tab) {
        case MetricTab::cpu:
        case MetricTab::memory:
        case MetricTab::gpu: return 100;
        case MetricTab::disk:
            // The floor of 10 keeps a nearly idle disk from filling the chart: a peak of 4 MB/s
            // gives a top of 11, a peak of 50 gives 55.
            return 1.1 * std::max(10.0, largest(points, [](const ChartPoint& p) {
                                            return std::optional<double>(p.disk_mb);
                                        }).value_or(0));
        case MetricTab::heat: {
            const auto t = largest(points, [](const ChartPoint& p) { return p.temp; });
            const auto g = largest(points, [](const ChartPoint& p) { return p.gtemp; });
            // Never below 100, so the reference lines at 80 and 90 always fit; a peak of 103 from
            // either sensor raises the top to 108.
            return std::max({95.0, t.value_or(0), g.value_or(0)}) + 5;
        }
    }
    return 100;
}

ChartModel metric_chart(MetricTab tab, const LoadReply& reply, RangeIndex range, float height) {
    const auto runs = split_runs(reply.points);
    const auto span = metric_time_range(reply, range);
    ChartModel m;
    m.height = height;
    m.y_top = metric_y_top(tab, reply.points);
    m.start = span.start;
    m.end = span.end;
    m.bands = reply.bands;
    // Stands for the CPU, memory and GPU tabs; disk and heat replace it with units that begin with
    // a space.
    m.unit = "%";
    switch (tab) {
        case MetricTab::cpu:
            m.id = "cpu";
            append_series(m.series, runs, SeriesField::cpu, "CPU", ColourRole::accent);
            break;
        case MetricTab::memory:
            m.id = "mem";
            append_series(m.series, runs, SeriesField::mem_pct, "Memory used", ColourRole::good);
            break;
        case MetricTab::disk:
            m.id = "disk";
            m.unit = " MB/s";
            append_series(m.series, runs, SeriesField::disk_mb, "Disk", ColourRole::warn);
            break;
        case MetricTab::gpu:
            m.id = "gpu";
            append_series(m.series, runs, SeriesField::gpu, "GPU", ColourRole::accent);
            break;
        case MetricTab::heat:
            m.id = "heat";
            m.unit = " C";
            append_series(m.series, runs, SeriesField::temp, "System", ColourRole::bad);
            append_series(m.series, runs, SeriesField::gtemp, "GPU", ColourRole::accent);
            m.ref_lines = {{80, ColourRole::warn_text}, {90, ColourRole::bad_text}};
            break;
    }
    return m;
}

// Returns a pointer into the caller's bands, valid only as long as they are, or null when no band
// is near t.
const SlowdownBand* band_at(std::span<const SlowdownBand> bands, std::int64_t t) {
    for (const auto& b : bands) {
        // The slack widens the band at both ends, inclusively, so a very short band can still be
        // hit. Where widened bands overlap, the first in the list wins. Saturating arithmetic
        // keeps times near the integer limits from overflowing.
        if (sat_sub_i64(b.from_ts, band_click_slack_s) <= t && t <= sat_add_i64(b.to_ts, band_click_slack_s)) return &b;
    }
    return nullptr;
}

}  // namespace tw::gui
