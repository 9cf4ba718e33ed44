#include "fix_measure.h"

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <thread>

#include "tw/sampler.h"

namespace tw::fix {

namespace {

constexpr int watch_samples = 8;
constexpr std::size_t programs_per_category = 8;

// Adds `value` to the entry named `name`, appending a new one at the end for a new name.
template <class T>
void add_to(std::vector<std::pair<std::string, T>>& list, std::string_view name, T value) {
    for (auto& [n, v] : list) {
        if (n == name) {
            v += value;
            return;
        }
    }
    list.emplace_back(std::string(name), value);
}

// Highest first in the total order of floats; equal values keep their order of first appearance.
template <class T>
void sort_highest_first(std::vector<std::pair<std::string, T>>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return std::strong_order(a.second, b.second) > 0; });
}

}  // namespace

Measure summarise(std::span<const Sample> samples) {
    Measure m;
    if (samples.empty()) return m;
    const float n = static_cast<float>(samples.size());
    const double n_wide = static_cast<double>(samples.size());

    float cpu = 0;
    float mem = 0;
    float freq = 0;
    std::size_t freq_count = 0;
    for (const Sample& s : samples) {
        cpu += s.cpu;
        if (s.mem_total != 0) mem += static_cast<float>(s.mem_used) * 100.0f / static_cast<float>(s.mem_total);
        if (s.sensors.fpct) {
            freq += *s.sensors.fpct;
            ++freq_count;
        }
        // A name listed twice in one sample counts once for it.
        std::vector<std::string_view> seen;
        for (const ProcSample& p : s.procs) {
            if (std::find(seen.begin(), seen.end(), p.name) != seen.end()) continue;
            seen.push_back(p.name);
            add_to(m.top, p.name, p.cpu / n);
            add_to(m.top_mem, p.name, static_cast<double>(p.mem) * (1.0 / 1048576.0) / n_wide);
        }
    }
    m.cpu_pct = cpu / n;
    m.mem_pct = mem / n;
    if (freq_count > 0) m.freq_pct = freq / static_cast<float>(freq_count);
    sort_highest_first(m.top);
    sort_highest_first(m.top_mem);
    return m;
}

Measure measure() {
    std::vector<Sample> samples;
    samples.reserve(watch_samples);
    {
        // Creating the sampler takes its first reading, so the first sample covers the first second.
        Sampler sampler(programs_per_category);
        for (int i = 0; i < watch_samples; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            samples.push_back(sampler.sample(static_cast<std::int64_t>(std::time(nullptr))));
        }
    }
    return summarise(samples);
}

}  // namespace tw::fix
