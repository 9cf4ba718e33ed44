#pragma once
// The lines of a time chart, built from the loader's chart points: one line per run of
// split_runs, so that a gap in the recording breaks the line instead of bridging it.

#include <span>
#include <string_view>
#include <vector>

#include "chart_data.h"
#include "colour_role.h"

namespace tw::gui {

// x = unix seconds, y = the charted value.
struct PlotPoint {
    double x = 0;
    double y = 0;

    friend bool operator==(const PlotPoint&, const PlotPoint&) = default;
};

// One line. Names are the pages' static texts ("CPU", "Memory used").
struct ChartSeries {
    std::string_view name;
    ColourRole colour = ColourRole::accent;
    std::vector<PlotPoint> points;

    friend bool operator==(const ChartSeries&, const ChartSeries&) = default;
};

// A dashed horizontal line across the whole time range.
struct ChartRefLine {
    double y = 0;
    ColourRole colour = ColourRole::warn_text;

    friend bool operator==(const ChartRefLine&, const ChartRefLine&) = default;
};

// The ChartPoint field a line follows. The last four are optional: points without the value are
// left out and the line joins their neighbours.
enum class SeriesField { cpu, mem_pct, disk_mb, gpu, temp, gtemp, fpct };

using Runs = std::span<const std::span<const ChartPoint>>;

// Appends one series per run to `out`, each with the name and colour; a run without any value of
// an optional field adds none.
void append_series(std::vector<ChartSeries>& out, Runs runs, SeriesField field, std::string_view name,
                   ColourRole colour);

std::vector<ChartSeries> build_series(Runs runs, SeriesField field, std::string_view name, ColourRole colour);

}  // namespace tw::gui
