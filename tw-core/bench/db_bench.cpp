// The database questions `tw why` and `tw status` ask, on a realistic week of recordings.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_data.h"
#include "tw/db.h"

namespace {

namespace fs = std::filesystem;

// The week is written once per run into a folder of its own, removed at exit.
struct WeekDb {
    fs::path dir;
    fs::path file;
    std::int64_t end_ts = 0;

    WeekDb() {
        std::string tmpl = (fs::temp_directory_path() / "tw-db-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        file = dir / "week.db";
        end_ts = static_cast<std::int64_t>(std::time(nullptr));
        auto db = tw::db::open(file);
        if (!db) fail(db.error());
        auto n = tw::bench_data::write_week(*db, end_ts);
        if (!n) fail(n.error());
        if (*n != tw::bench_data::sample_count) fail(fmt::format("wrote {} samples", *n));
        (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    ~WeekDb() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    [[noreturn]] static void fail(const std::string& why) {
        fmt::print(stderr, "can't build the benchmark database: {}\n", why);
        std::abort();
    }
};

const WeekDb& week() {
    static const WeekDb w;
    return w;
}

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
        if (!w || w->size() != 241) state.SkipWithError("unexpected window");
        benchmark::DoNotOptimize(w);
    }
}

void sample_span(benchmark::State& state) {
    auto db = open_week(state);
    for (auto _ : state) {
        auto s = tw::db::sample_span(db);
        if (!s || s->count != tw::bench_data::sample_count) state.SkipWithError("unexpected span");
        benchmark::DoNotOptimize(s);
    }
}

void best_mhz(benchmark::State& state) {
    auto db = open_week(state);
    for (auto _ : state) {
        auto m = tw::db::best_mhz(db);
        if (!m || *m == 0) state.SkipWithError("no clock");
        benchmark::DoNotOptimize(m);
    }
}

// What one `tw why now` asks of the database, from opening the file on.
void why_now_queries(benchmark::State& state) {
    const auto end = week().end_ts;
    for (auto _ : state) {
        auto db = tw::db::open(week().file);
        if (!db) {
            state.SkipWithError(db.error().c_str());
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

BENCHMARK(load_window_4m)->Unit(benchmark::kMillisecond);
BENCHMARK(sample_span)->Unit(benchmark::kMillisecond);
BENCHMARK(best_mhz)->Unit(benchmark::kMillisecond);
BENCHMARK(why_now_queries)->Unit(benchmark::kMillisecond);

}  // namespace
