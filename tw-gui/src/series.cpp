/*
 * Walks each run of chart points, reads one field through value_of and collects the present values
 * as pairs of timestamp and value, giving one series for each run that has any.
 */
#include "series.h"

#include <optional>

namespace tw::gui {

namespace {

// Plain fields come back as filled optionals, so append_series needs no separate path for them.
std::optional<double> value_of(const ChartPoint& p, SeriesField field) {
    switch (field) {
        case SeriesField::cpu: return p.cpu;
        case SeriesField::mem_pct: return p.mem_pct;
        case SeriesField::disk_mb: return p.disk_mb;
        case SeriesField::gpu: return p.gpu;
        case SeriesField::temp: return p.temp;
        case SeriesField::gtemp: return p.gtemp;
        case SeriesField::fpct: return p.fpct;
    }
    return std::nullopt;
}

}  // namespace

void append_series(std::vector<ChartSeries>& out, Runs runs, SeriesField field, std::string_view name,
                   ColourRole colour) {
    for (const auto run : runs) {
        std::vector<PlotPoint> points;
        for (const auto& p : run) {
            if (const auto v = value_of(p, field)) {
                // Reserving waits for the first value, so a run without values allocates nothing.
                if (points.empty()) points.reserve(run.size());
                points.push_back({p.ts, *v});
            }
        }
        if (!points.empty()) out.push_back({name, colour, std::move(points)});
    }
}

std::vector<ChartSeries> build_series(Runs runs, SeriesField field, std::string_view name, ColourRole colour) {
    std::vector<ChartSeries> out;
    append_series(out, runs, field, name, colour);
    return out;
}

}  // namespace tw::gui
