#pragma once
// Shared between the engine and its rule files; not part of the library's interface.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw/rules.h"

namespace tw::rules::detail {

enum class Throttle { none, heat, saver, battery, probable };

// What one explain call knows; the rules read it and append to `out` in engine order.
struct Context {
    std::span<const Sample> samples;
    std::uint32_t best_mhz = 0;
    const RuleThresholds& t;
    WindowAggregates agg;
    std::vector<Finding> out;

    // Handed from earlier rules to later ones.
    std::size_t hogs = 0;
    bool memory_found = false;
    Throttle throttle = Throttle::none;
    bool slow_on_latency = false;
};

// Window rules.
void cpu_hogs(Context& c);
void cpu_saturated(Context& c);
void memory_pressure(Context& c);
void cpu_throttling(Context& c);
void battery(Context& c);
void very_hot(Context& c);
void gpu(Context& c);
void disk(Context& c);

// Moment rules.
void memory_squeeze(Context& c);
void cpu_spike(Context& c);
void disk_stall(Context& c);
void machine_stall(Context& c);

// a ranks above b under the IEEE total order.
inline bool above(float a, float b) { return std::strong_order(a, b) > 0; }
inline bool above(double a, double b) { return std::strong_order(a, b) > 0; }

// Seconds from `first` to `last`, saturating so extreme stamps cannot overflow.
inline std::int64_t seconds_between(std::int64_t first, std::int64_t last) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(last, first, &r)) {
        return last > first ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

// Highest first, stable for equal values.
inline void sort_by_cpu(std::vector<ProgramAverage>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const ProgramAverage& a, const ProgramAverage& b) { return above(a.cpu, b.cpu); });
}
inline void sort_by_mem(std::vector<ProgramAverage>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const ProgramAverage& a, const ProgramAverage& b) { return above(a.mem, b.mem); });
}

inline constexpr double gib = 1073741824.0;
inline constexpr double mib = 1048576.0;

// Pages of 4 KiB per second as MiB per second.
inline double paging_mb_per_s(float pages) { return static_cast<double>(pages) * 4.0 / 1024.0; }

// "Run `tw why T --span 30s` to zoom in.", with a program's note in front when there is one.
std::string zoom_advice(std::int64_t ts, std::optional<std::string_view> note);

}  // namespace tw::rules::detail
