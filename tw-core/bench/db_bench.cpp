// The database questions `tw why` and `tw status` ask, on a realistic week of recordings, and
// the recorder's write of one sample.

#include <stdlib.h>

#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tw/db.h"
#include "week_db.h"

namespace {

using tw::bench_data::week;

// Called before the timing loop, so the benchmarks using it measure their query alone on a
// connection that is already open.
tw::db::Connection open_week(benchmark::State& state) {
    auto db = tw::db::open(week().file);
    if (!db) state.SkipWithError(db.error().c_str());
    return std::move(*db);
}

void load_window_4m(benchmark::State& state) {
    auto db = open_week(state);
    const auto end = week().end_ts;
    for (auto _ : state) {
        auto w = tw::db::load_window(db, end - 240, end, true);
        // 240 s with both ends included is 241 samples at one per second. Checking the size in
        // each round keeps a failed or empty query from passing as a fast one.
        if (!w || w->size() != 241) state.SkipWithError("unexpected window");
        benchmark::DoNotOptimize(w);
    }
}

void sample_span(benchmark::State& state) {
    auto db = open_week(state);
    for (auto _ : state) {
        auto s = tw::db::sample_span(db);
        // The count must agree with the number of samples the generated week is declared to have.
        if (!s || s->count != tw::bench_data::sample_count) state.SkipWithError("unexpected span");
        benchmark::DoNotOptimize(s);
    }
}

void best_mhz(benchmark::State& state) {
    auto db = open_week(state);
    for (auto _ : state) {
        auto m = tw::db::best_mhz(db);
        // A best clock of 0 is treated as none recorded, which would make the timing meaningless.
        if (!m || *m == 0) state.SkipWithError("no clock");
        benchmark::DoNotOptimize(m);
    }
}

// What one `tw why now` asks of the database, from opening the file on.
void why_now_queries(benchmark::State& state) {
    const auto end = week().end_ts;
    for (auto _ : state) {
        // Opened anew in each round, so the cost of opening, and of the first queries on a fresh
        // connection, is part of the result, unlike in the benchmarks above.
        auto db = tw::db::open(week().file);
        if (!db) {
            state.SkipWithError(db.error().c_str());
            // Leaves the loop, as there is no connection to query.
            break;
        }
        auto w = tw::db::load_window(*db, end - 240, end, true);
        auto s = tw::db::sample_span(*db);
        auto m = tw::db::best_mhz(*db);
        benchmark::DoNotOptimize(w);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(m);
    }
}

// A folder of its own for a benchmark's file, removed afterwards.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tw-insert-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// What the recorder writes each second: one sample with its programs, in a transaction of its
// own, into a file that grows as the benchmark runs.
void insert_sample(benchmark::State& state) {
    ScratchDir dir;
    if (dir.path.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    auto db = tw::db::open(dir.path / "tw.db");
    if (!db) {
        state.SkipWithError(db.error().c_str());
        return;
    }
    constexpr std::int64_t start = 1'700'000'000;
    tw::Sample s = tw::bench_data::make_sample(start, start);
    for (auto _ : state) {
        ++s.ts;
        auto r = tw::db::insert_samples(*db, std::span<const tw::Sample>(&s, 1));
        if (!r) state.SkipWithError(r.error().c_str());
    }
}

BENCHMARK(load_window_4m)->Unit(benchmark::kMillisecond);
BENCHMARK(sample_span)->Unit(benchmark::kMillisecond);
BENCHMARK(best_mhz)->Unit(benchmark::kMillisecond);
BENCHMARK(why_now_queries)->Unit(benchmark::kMillisecond);
BENCHMARK(insert_sample)->Unit(benchmark::kMicrosecond);

}  // namespace
