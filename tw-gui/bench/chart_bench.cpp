// What one frame of the 7-day CPU tab costs: the window's logic alone (the chart's model with its
// runs, lines and axis top, and its layout in a 1000 x 330 px chart: ticks and labels, mapped
// lines, band rectangles), once more with the pointer over it; and the whole page drawn in a
// headless toolkit context (header, chart on the draw list, note), from a reply of 1200 points
// and its bands.

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "app.h"
#include "chart_model.h"
#include "look.h"
#include "metric_page.h"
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

// The page as the window draws it, 1040 x 760, the pointer over the chart; the loader is never
// started, the reply is handed over.
void week_cpu_page(benchmark::State& state) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1040, 760);
    io.DeltaTime = 1.f / 60;
    io.MousePos = ImVec2(600, 300);
    tw::gui::ui::install_look(tw::gui::ui::system_font_candidates(), 1);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    tw::gui::ui::use_theme(true);
    {
        tw::gui::AppEnv env;
        env.start_loader = [](auto, auto, auto, auto) {};
        env.find_cli = [] { return std::nullopt; };
        tw::gui::App app({"bench.db", std::nullopt, tw::gui::View::metric(MetricTab::cpu)}, env);
        app.metric_range = RangeIndex::week;
        app.data = week_reply();
        const tw::gui::Palette p = tw::gui::palette(true);
        tw::gui::UiActions actions;
        std::size_t vertices = 0;
        for (auto _ : state) {
            ImGui::NewFrame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(io.DisplaySize);
            ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            tw::gui::ui::metric_page(app, p, actions);
            ImGui::End();
            ImGui::Render();
            vertices = static_cast<std::size_t>(ImGui::GetDrawData()->TotalVtxCount);
            actions.clear();
        }
        state.counters["vertices"] = static_cast<double>(vertices);
    }
    ImGui::DestroyContext(ctx);
}

}  // namespace

BENCHMARK(week_cpu_frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(week_cpu_frame_hovered)->Unit(benchmark::kMicrosecond);
BENCHMARK(week_cpu_page)->Unit(benchmark::kMicrosecond);
