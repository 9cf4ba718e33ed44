#include "tw/blame.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace tw::blame {

namespace {

constexpr double max_weight_s = 60;
constexpr float hot_c = 80.0f;
constexpr double mib = 1048576.0;

double weight(std::int64_t ts, std::int64_t next_ts) {
    std::int64_t d = 0;
    if (__builtin_sub_overflow(next_ts, ts, &d)) return next_ts > ts ? max_weight_s : 0;
    return std::clamp(static_cast<double>(d), 0.0, max_weight_s);
}

struct MemAcc {
    double weighted_mib = 0;
    double listed_s = 0;
};

}  // namespace

BlameReport blame(std::span<const Sample> samples) {
    BlameReport r;
    // Keys point into the samples' names, which outlive this call; rows hold their own copies.
    std::unordered_map<std::string_view, std::size_t> index;
    std::vector<MemAcc> mem;

    const std::size_t n = samples.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Sample& smp = samples[i];
        const double w = i + 1 < n ? weight(smp.ts, samples[i + 1].ts) : 1.0;
        const double c = smp.cpu;
        r.covered_s += w;
        r.cpu_s += c / 100 * w;

        const bool hot = smp.sensors.temp && *smp.sensors.temp >= hot_c;
        const bool on_battery = smp.sensors.ac && !*smp.sensors.ac;
        if (hot) r.hot_s += w;
        if (on_battery) r.battery_cpu_s += c / 100 * w;

        // fmax passes over NaN, so a broken reading cannot poison the denominator.
        double listed_cpu = 0;
        for (const auto& p : smp.procs) listed_cpu += p.cpu;
        const double denom = std::fmax(std::fmax(c, listed_cpu), 1.0);

        for (const auto& p : smp.procs) {
            auto [it, added] = index.try_emplace(p.name, r.rows.size());
            if (added) {
                r.rows.push_back(BlameRow{.name = p.name});
                mem.emplace_back();
            }
            BlameRow& row = r.rows[it->second];
            const double pc = p.cpu;
            row.cpu_s += pc / 100 * w;
            if (hot) row.hot_s += pc * w / denom;
            if (on_battery) row.battery_cpu_s += pc / 100 * w;
            MemAcc& m = mem[it->second];
            m.weighted_mib += static_cast<double>(p.mem) / mib * w;
            m.listed_s += w;
        }
    }

    for (std::size_t k = 0; k < r.rows.size(); ++k) {
        r.rows[k].mem_mb = mem[k].listed_s > 0 ? mem[k].weighted_mib / mem[k].listed_s : 0;
    }
    std::stable_sort(r.rows.begin(), r.rows.end(), [](const BlameRow& a, const BlameRow& b) {
        return std::strong_order(b.cpu_s, a.cpu_s) < 0;
    });
    return r;
}

std::vector<CpuShare> shares(std::span<const BlameRow> rows, double total) {
    std::vector<CpuShare> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(CpuShare{row.name, row.cpu_s / total * 100});
    return out;
}

}  // namespace tw::blame
