// What the window's loader costs on a realistic week of recordings (about 138,000 samples with
// 15 programs each): a forced answer, which explains every chunk of the range, a refresh that
// takes the bands from the cache, and one a minute later that explains only the chunks whose
// samples changed; then the steps of a forced week answer one by one.

#include <benchmark/benchmark.h>

#include "loader.h"
#include "week_db.h"

namespace {

using tw::bench_data::week;
using tw::gui::Loader;
using tw::gui::LoadRequest;
using tw::gui::RangeIndex;

Loader week_loader() {
    return Loader(week().file, [] { return week().end_ts; });
}

void check(benchmark::State& state, const tw::gui::LoadReply& r) {
    if (r.error) state.SkipWithError(r.error->c_str());
    if (r.points.empty() || r.bands.empty()) state.SkipWithError("no points or no bands");
}

void forced_reply(benchmark::State& state) {
    const auto range = static_cast<RangeIndex>(state.range(0));
    auto loader = week_loader();
    for (auto _ : state) {
        auto r = loader.serve(LoadRequest{.force = true, .range = range});
        check(state, r);
        benchmark::DoNotOptimize(r);
    }
}

void cached_refresh(benchmark::State& state) {
    const auto range = static_cast<RangeIndex>(state.range(0));
    auto loader = week_loader();
    check(state, loader.serve(LoadRequest{.force = true, .range = range}));
    for (auto _ : state) {
        auto r = loader.serve(LoadRequest{.force = false, .range = range});
        check(state, r);
        benchmark::DoNotOptimize(r);
    }
}

void minute_later_refresh(benchmark::State& state) {
    const auto range = static_cast<RangeIndex>(state.range(0));
    std::int64_t now = week().end_ts;
    Loader loader(week().file, [&now] { return now; });
    check(state, loader.serve(LoadRequest{.force = true, .range = range}));
    for (auto _ : state) {
        now += 61;
        auto r = loader.serve(LoadRequest{.force = false, .range = range});
        check(state, r);
        benchmark::DoNotOptimize(r);
    }
}

tw::db::Connection open_week(benchmark::State& state) {
    auto db = tw::db::open(week().file);
    if (!db) state.SkipWithError(db.error().c_str());
    return std::move(*db);
}

void week_step_range_samples(benchmark::State& state) {
    auto db = open_week(state);
    const auto end = week().end_ts;
    for (auto _ : state) {
        auto w = tw::db::load_window(db, end - 604800, end, false);
        if (!w || w->empty()) state.SkipWithError("no samples");
        benchmark::DoNotOptimize(w);
    }
}

void week_step_span(benchmark::State& state) {
    auto db = open_week(state);
    for (auto _ : state) {
        auto s = tw::db::sample_span(db);
        benchmark::DoNotOptimize(s);
    }
}

void week_step_chunk_loads(benchmark::State& state) {
    auto db = open_week(state);
    const auto chunks = tw::gui::chunk_bounds(RangeIndex::week, week().end_ts);
    for (auto _ : state) {
        for (const auto& c : chunks) {
            auto w = tw::db::load_window(db, c.from_ts, c.to_ts, true);
            benchmark::DoNotOptimize(w);
        }
    }
}

void week_step_bands(benchmark::State& state) {
    auto db = open_week(state);
    const auto best = tw::db::best_mhz(db).value_or(0);
    const auto end = week().end_ts;
    auto recorded = tw::db::load_window(db, tw::gui::chunk_bounds(RangeIndex::week, end).front().from_ts, end, false);
    if (!recorded) state.SkipWithError(recorded.error().c_str());
    const auto load = [&db](const tw::gui::Chunk& c) { return tw::db::load_window(db, c.from_ts, c.to_ts, true); };
    for (auto _ : state) {
        auto b = tw::gui::compute_bands(RangeIndex::week, end, best, *recorded, load, nullptr);
        benchmark::DoNotOptimize(b);
    }
}

void week_step_points_and_heat(benchmark::State& state) {
    auto db = open_week(state);
    const auto end = week().end_ts;
    auto w = tw::db::load_window(db, end - 604800, end, false);
    if (!w) state.SkipWithError(w.error().c_str());
    for (auto _ : state) {
        auto p = tw::gui::downsample(*w);
        auto h = tw::gui::heat_summary(*w);
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(h);
    }
}

// 2 is the last 24 hours (the window's first range), 3 the last 7 days.
BENCHMARK(forced_reply)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(cached_refresh)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(minute_later_refresh)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(week_step_range_samples)->Unit(benchmark::kMillisecond);
BENCHMARK(week_step_span)->Unit(benchmark::kMillisecond);
BENCHMARK(week_step_chunk_loads)->Unit(benchmark::kMillisecond);
BENCHMARK(week_step_bands)->Unit(benchmark::kMillisecond);
BENCHMARK(week_step_points_and_heat)->Unit(benchmark::kMillisecond);

}  // namespace
