// Cost of one explanation: a 4-minute window for `tw why`, and a 6-hour chunk at 1 s, the
// largest the window's slowdown bands hand to the rules.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tw/rules.h"

namespace {

// n samples 1 s apart with every sensor present and 15 programs each, drawn from a pool of 40
// names so that programs come and go as they do on a real machine.
std::vector<tw::Sample> window(std::size_t n) {
    std::vector<std::string> pool;
    const char* base[] = {"firefox-esr",      "Isolated Web Co",    "gnome-shell", "Xwayland",
                          "pipewire",         "tracker-miner-fs-3", "code",        "cc1plus",
                          "systemd-journald", "NetworkManager"};
    // The first round adds the ten names as they are, the next three add them with a suffix, such
    // as code-1 to code-3. That makes 40 different names.
    for (int k = 0; k < 4; ++k) {
        for (const char* b : base) pool.push_back(k == 0 ? std::string(b) : std::string(b) + "-" + std::to_string(k));
    }
    std::vector<tw::Sample> s(n);
    // A fixed seed, so each run explains the same samples and timings can be compared.
    std::uint32_t r = 12345;
    auto next = [&r] { return r = r * 1664525u + 1013904223u; };
    for (std::size_t i = 0; i < n; ++i) {
        auto& x = s[i];
        x.ts = 1'700'000'000 + static_cast<std::int64_t>(i);
        x.cpu = static_cast<float>(next() % 6000) / 100.0f;
        x.mem_total = 16ULL << 30;
        x.mem_used = (6ULL << 30) + (next() % 1024) * (1ULL << 20);
        x.swap_used = (next() % 512) * (1ULL << 20);
        // 2000 to 3999, so each sample stays below the 4000 that is passed to rules::explain.
        x.mhz = 2000 + next() % 2000;
        x.disk = (next() % 50) << 20;
        auto& r2 = x.sensors;
        r2.ac = true;
        r2.batt = 80;
        r2.saver = false;
        r2.temp = 50 + static_cast<float>(next() % 200) / 10.0f;
        r2.fpct = 80 + static_cast<float>(next() % 400) / 10.0f;
        r2.gpu = static_cast<float>(next() % 400) / 10.0f;
        r2.gtemp = 55;
        r2.gthr = tw::GpuThrottleBits{0};
        r2.dq = static_cast<float>(next() % 100) / 100.0f;
        r2.dlat = static_cast<float>(next() % 200) / 10.0f;
        r2.pgo = static_cast<float>(next() % 50);
        r2.dbusy = static_cast<float>(next() % 600) / 10.0f;
        // The starting point moves on by one name every 7 samples and is back at the beginning
        // after 280. A window of 240 samples therefore sees starting points 0 to 34.
        const std::size_t first = (i / 7) % pool.size();
        for (std::size_t j = 0; j < 15; ++j) {
            // Steps of 3 through 40 names do not meet the same name twice within 15 picks, as 3
            // and 40 share no factor. From 0 the picks are 0, 3, 6 and so on to 39, then 42, which
            // wraps to 2.
            x.procs.push_back(tw::ProcSample{.name = pool[(first + j * 3) % pool.size()],
                                             .n = 1 + static_cast<std::uint32_t>(j % 4),
                                             .cpu = static_cast<float>(next() % 300) / 100.0f,
                                             .disk = (next() % 64) << 10,
                                             .mem = (next() % 800) << 20});
        }
    }
    return s;
}

void explain(benchmark::State& state) {
    // Made once before the loop, so only the rules are timed and each round works on the same
    // input.
    const auto samples = window(static_cast<std::size_t>(state.range(0)));
    const auto t = tw::RuleThresholds::defaults();
    for (auto _ : state) {
        auto findings = tw::rules::explain(samples, 4000, t);
        benchmark::DoNotOptimize(findings);
    }
    // Counts samples as items, which gives a rate per sample that can be compared between the
    // short and the long window.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Times the per-program totals on their own, over the same windows as explain, so the two results
// can be set side by side.
void aggregate_programs(benchmark::State& state) {
    const auto samples = window(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto programs = tw::rules::aggregate_programs(samples);
        benchmark::DoNotOptimize(programs);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// 21,600 is 6 times 3600, and 90 times the short window. A long run that takes much more than 90
// times as long shows a cost growing faster than the number of samples.
BENCHMARK(explain)->Arg(240)->Arg(21'600)->Unit(benchmark::kMicrosecond);
BENCHMARK(aggregate_programs)->Arg(240)->Arg(21'600)->Unit(benchmark::kMicrosecond);
