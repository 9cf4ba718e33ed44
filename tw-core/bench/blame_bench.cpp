// blame::blame and growth detection over a week of recording: the last day at one sample per
// second, the six days before thinned to every 10 s (about 138,000 samples, 15 programs each).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "tw/blame.h"
#include "tw/memory.h"

namespace {

constexpr std::int64_t day = 86400;
constexpr std::int64_t end_ts = 1'700'000'000;
constexpr int programs_per_sample = 15;
constexpr int program_pool = 60;

// Built once, on the first call, and shared by both benchmarks through a const reference. They
// call it before their timing loops, so making the data is not measured.
const std::vector<tw::Sample>& week() {
    static const std::vector<tw::Sample> samples = [] {
        std::vector<std::string> names;
        for (int i = 0; i < program_pool; ++i) names.push_back("program-" + std::to_string(i) + ".exe");
        std::vector<tw::Sample> out;
        // Enough for all samples without growing: six days at 10 s give 51,840, and the last day,
        // with both ends, gives 86,401, together 138,241.
        out.reserve(140'000);
        // The fixed seed gives the same week on each run, which keeps results comparable. The
        // unsigned arithmetic simply wraps around at 32 bits.
        std::uint32_t rng = 12345;
        auto next = [&rng] { return rng = rng * 1664525u + 1013904223u; };
        const std::int64_t start = end_ts - 7 * day;
        for (std::int64_t ts = start; ts <= end_ts;) {
            tw::Sample s;
            s.ts = ts;
            s.cpu = static_cast<float>(next() % 1000) / 10.0f;
            s.mem_total = 16ULL << 30;
            s.mem_used = 8ULL << 30;
            if (next() % 4 == 0) s.sensors.temp = 70.0f + static_cast<float>(next() % 200) / 10.0f;
            s.sensors.ac = next() % 3 != 0;
            // A few programs are always there (one of them leaking), the rest rotate.
            const int rotate = static_cast<int>((ts / 600) % (program_pool - 5));
            // Programs 0 to 4 are in each sample. The other ten are neighbours in the remaining 55
            // and move on by one every 600 s; with rotate at 0 they are 10 to 19. Ten neighbours
            // out of 55 are all different, so no name appears twice in a sample.
            for (int k = 0; k < programs_per_sample; ++k) {
                const int idx = k < 5 ? k : 5 + (rotate + k) % (program_pool - 5);
                tw::ProcSample p;
                p.name = names[static_cast<std::size_t>(idx)];
                p.cpu = static_cast<float>(next() % 200) / 10.0f;
                // Program 0 gains 4096 bytes per second, 337.5 MiB a day, and climbs from 300 MiB
                // to 2662.5 MiB over the week. The others jump at random between 50 and 2049 MiB,
                // with no trend.
                p.mem = k == 0 ? static_cast<std::uint64_t>(ts - start) * 4096 + (300ULL << 20)
                               : (static_cast<std::uint64_t>(next() % 2000) + 50) << 20;
                p.disk = next() % 100000;
                s.procs.push_back(std::move(p));
            }
            out.push_back(std::move(s));
            ts += ts < end_ts - day ? 10 : 1;
        }
        return out;
    }();
    return samples;
}

void BM_BlameWeek(benchmark::State& state) {
    const auto& samples = week();
    for (auto _ : state) {
        auto r = tw::blame::blame(samples);
        benchmark::DoNotOptimize(r);
    }
    state.counters["samples"] = static_cast<double>(samples.size());
}
BENCHMARK(BM_BlameWeek)->Unit(benchmark::kMillisecond);

// What the blame command does for leaks: one point list per program, then find_growth for each.
void BM_GrowthAllProgramsWeek(benchmark::State& state) {
    const auto& samples = week();
    std::size_t found = 0;
    for (auto _ : state) {
        // The keys are views into the names held by week(), which outlives the map. The map is
        // rebuilt in each round because find_growth is handed the lists by move, so building it is
        // part of the measured time.
        std::unordered_map<std::string_view, std::vector<tw::MemoryPoint>> points;
        for (const auto& s : samples) {
            for (const auto& p : s.procs) {
                points[p.name].push_back({s.ts, static_cast<double>(p.mem) / 1048576.0});
            }
        }
        // Reset in each round so that the "growing" counter shows the programs found in one pass
        // and not a sum over all rounds.
        found = 0;
        for (auto& [name, list] : points) found += tw::memory::find_growth(name, std::move(list)).has_value();
        benchmark::DoNotOptimize(found);
    }
    state.counters["growing"] = static_cast<double>(found);
}
BENCHMARK(BM_GrowthAllProgramsWeek)->Unit(benchmark::kMillisecond);

}  // namespace
