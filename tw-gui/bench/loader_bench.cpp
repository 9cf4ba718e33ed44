// What the window's loader costs on a realistic week of recordings (about 138,000 samples with
// 15 programs each): a forced answer, which reads the whole range and explains every chunk of it;
// a refresh with nothing new, which takes the bands from the cache; one a minute later, which
// explains only the chunks whose samples changed; the refresh of the idle window every 5 s while
// the recorder adds five samples, whose bands run out of the cache once a minute; then the steps
// of a week's answer one by one: the range's rows read whole (a first answer that is not forced,
// or after the recorder thinned them), the span, and what a forced one does, its chunks loaded
// with their programs and explained.

#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "loader.h"
#include "week_db.h"

namespace {

using tw::bench_data::week;
using tw::gui::Loader;
using tw::gui::LoadRequest;
using tw::gui::RangeIndex;

// The clock is pinned to the end of the recorded week, so the ranges stay on the data however long
// the benchmarks run. The first call of week() writes the whole database; callers make their
// loader before the timed loop, which keeps that out of the figures.
Loader week_loader() {
    return Loader(week().file, [] { return week().end_ts; });
}

// A reply without points or bands would time work that was never done, so it counts as a failed
// run just like an error does.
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
    // This untimed forced answer fills the cache that the loop then reads. The same loader has to
    // serve both, or the first timed refresh would have to explain the chunks itself.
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

void recorded_refresh(benchmark::State& state) {
    const auto range = static_cast<RangeIndex>(state.range(0));
    const std::int64_t end = week().end_ts;
    std::int64_t now = end;
    Loader loader(week().file, [&now] { return now; });
    check(state, loader.serve(LoadRequest{.force = true, .range = range}));
    auto recorder = tw::db::open(week().file);
    if (!recorder) return state.SkipWithError(recorder.error().c_str());
    std::vector<tw::Sample> fresh;
    for (auto _ : state) {
        state.PauseTiming();
        fresh.clear();
        for (int i = 1; i <= 5; ++i) fresh.push_back(tw::bench_data::make_sample(now + i, end));
        if (auto r = tw::db::insert_samples(*recorder, fresh); !r) state.SkipWithError(r.error().c_str());
        now += 5;
        state.ResumeTiming();
        auto r = loader.serve(LoadRequest{.force = false, .range = range});
        check(state, r);
        benchmark::DoNotOptimize(r);
    }
    // The week as the other cases know it.
    (void)recorder->exec(fmt::format("DELETE FROM procs WHERE ts > {0}; DELETE FROM samples WHERE ts > {0}", end));
}

// Gives each step benchmark its own connection, opened before the timed loop so that opening the
// file isn't measured.
tw::db::Connection open_week(benchmark::State& state) {
    auto db = tw::db::open(week().file);
    if (!db) state.SkipWithError(db.error().c_str());
    // The move must be spelled out: *db is a part of a local, not a local itself, so a plain
    // return would try to copy the connection.
    return std::move(*db);
}

void week_step_range_samples(benchmark::State& state) {
    auto db = open_week(state);
    const auto end = week().end_ts;
    for (auto _ : state) {
        std::vector<tw::gui::ChartSample> rows;
        auto r = tw::db::scan_window(db, end - 604800, end,
                                     [&](const tw::Sample& s) { rows.push_back(tw::gui::chart_sample(s)); });
        if (!r || rows.empty()) state.SkipWithError("no samples");
        benchmark::DoNotOptimize(rows);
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
    // The bounds are worked out once, leaving only the loads in the timing. week_step_bands hands
    // the same load to compute_bands, so the difference between the two is roughly the cost of
    // explaining what was loaded.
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
    const auto load = [&db](const tw::gui::Chunk& c) { return tw::db::load_window(db, c.from_ts, c.to_ts, true); };
    for (auto _ : state) {
        auto b = tw::gui::compute_bands(RangeIndex::week, end, best, std::nullopt, load, nullptr);
        benchmark::DoNotOptimize(b);
    }
}

void week_step_points_and_heat(benchmark::State& state) {
    auto db = open_week(state);
    const auto end = week().end_ts;
    auto w = tw::db::load_window(db, end - 604800, end, false);
    if (!w) state.SkipWithError(w.error().c_str());
    const auto rows = tw::gui::chart_samples(w.value_or(std::vector<tw::Sample>{}));
    for (auto _ : state) {
        auto p = tw::gui::downsample(rows);
        auto h = tw::gui::heat_summary(rows);
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(h);
    }
}

// 2 is the last 24 hours (the window's first range), 3 the last 7 days.
BENCHMARK(forced_reply)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(cached_refresh)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(minute_later_refresh)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(recorded_refresh)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(week_step_range_samples)->Unit(benchmark::kMillisecond);
BENCHMARK(week_step_span)->Unit(benchmark::kMillisecond);
BENCHMARK(week_step_chunk_loads)->Unit(benchmark::kMillisecond);
BENCHMARK(week_step_bands)->Unit(benchmark::kMillisecond);
BENCHMARK(week_step_points_and_heat)->Unit(benchmark::kMillisecond);

}  // namespace
