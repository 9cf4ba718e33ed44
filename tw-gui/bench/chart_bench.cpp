// What one frame of the 7-day CPU tab costs the window's logic: the chart's model (runs, lines,
// axis top) and its layout in a 1000 x 330 px chart (ticks and labels, mapped lines, band
// rectangles), from a reply of 1200 points and its bands; once more with the pointer over it.

#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "chart_model.h"
#include "metric_tabs_model.h"

namespace {

using tw::gui::ChartPoint;
using tw::gui::LoadReply;
using tw::gui::MetricTab;
using tw::gui::RangeIndex;
using tw::gui::SlowdownBand;

constexpr std::int64_t now = 1'700'000'000;

// A week at one sample a second, downsampled: 1200 points 504 s apart; a band in about one chunk
// of ten, one to three chunks long, of every confidence.
const LoadReply& week_reply() {
    static const LoadReply r = [] {
        LoadReply out;
        out.range = RangeIndex::week;
        out.now = now;
        const double start = static_cast<double>(now - 604800);
        for (int i = 0; i < 1200; ++i) {
            ChartPoint p;
            p.ts = start + 252 + 504.0 * i;
            p.cpu = 20 + 15 * std::sin(i * 0.05) + (i % 37 == 0 ? 60 : 0);
            p.mem_pct = 55 + 5 * std::cos(i * 0.01);
            p.disk_mb = (i % 11) * 0.7;
            p.temp = 55 + 20 * std::sin(i * 0.03);
            p.fpct = 95;
            out.points.push_back(p);
        }
        for (int c = 0; c < 400; c += 10) {
            const std::int64_t from = now - 604800 + c * 1513LL;
            out.bands.push_back(SlowdownBand{"A program used a large share of the CPU", tw::CauseId::cpu_hog, from,
                                             from + 1512 * (1 + c % 3), static_cast<tw::Confidence>(c % 3)});
        }
        return out;
    }();
    return r;
}

// About the window's body font: 7 px a character, 13 px a line.
const tw::gui::TextMetrics font{[](std::string_view s) { return 7.0f * static_cast<float>(s.size()); }, 13};
const tw::gui::Rect frame{{220, 120}, {1220, 450}};

void week_cpu_frame(benchmark::State& state) {
    const auto& reply = week_reply();
    for (auto _ : state) {
        auto model = tw::gui::metric_chart(MetricTab::cpu, reply, RangeIndex::week, frame.height());
        auto layout = tw::gui::layout_chart(model, frame, font, reply.now);
        benchmark::DoNotOptimize(layout);
    }
}

void week_cpu_frame_hovered(benchmark::State& state) {
    const auto& reply = week_reply();
    const tw::gui::Vec2 pointer{720, 300};
    for (auto _ : state) {
        auto model = tw::gui::metric_chart(MetricTab::cpu, reply, RangeIndex::week, frame.height());
        auto layout = tw::gui::layout_chart(model, frame, font, reply.now);
        auto hover = tw::gui::chart_hover(model, layout, pointer);
        auto click = tw::gui::chart_click_time(layout, true, pointer);
        const auto* band = click ? tw::gui::band_at(reply.bands, *click) : nullptr;
        benchmark::DoNotOptimize(layout);
        benchmark::DoNotOptimize(hover);
        benchmark::DoNotOptimize(band);
    }
}

}  // namespace

BENCHMARK(week_cpu_frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(week_cpu_frame_hovered)->Unit(benchmark::kMicrosecond);
