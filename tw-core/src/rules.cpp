/*
 * Turns a window of samples into findings sorted by score. The entry point computes the window
 * aggregates once, stores them in a context and hands that to the rule functions in a fixed order,
 * since some rules read flags that earlier ones set. The grouping, paging and clock helpers serve
 * both the aggregates and the rules, which call some of them again on short sub-ranges of the
 * window.
 */
#include "tw/rules.h"

#include <fmt/format.h>

#include <ctime>
#include <unordered_map>

#include "rules_internal.h"
#include "tw/num.h"
#include "tw/text.h"

namespace tw {

std::string_view confidence_text(Confidence c) {
    switch (c) {
        case Confidence::low: return "low";
        case Confidence::medium: return "medium";
        case Confidence::high: return "high";
    }
    return "low";
}

std::string ProgramAverage::label() const {
    if (n >= 2) return fmt::format("{} ({} processes)", name, n);
    return name;
}

namespace rules {

namespace detail {

std::string zoom_advice(std::int64_t ts, std::optional<std::string_view> note) {
    const std::string zoom = fmt::format("Run `tw why {} --span 30s` to zoom in.", clock_text(ts));
    if (note) return fmt::format("{} {}", *note, zoom);
    return zoom;
}

}  // namespace detail

namespace {

// Largest mean pgo of a 5-sample run spanning at most 8 s, so sustained paging outweighs a
// single spike; the largest single value when no run qualifies.
std::optional<float> peak_paging(std::span<const Sample> s) {
    std::optional<float> best;
    if (s.size() >= 5) {
        for (std::size_t i = 0; i + 5 <= s.size(); ++i) {
            // The stamps of the first and fifth sample span four gaps, so 8 s allows 2 s per gap
            // on average and drops runs that cross a hole in the recording.
            if (detail::seconds_between(s[i].ts, s[i + 4].ts) > 8) continue;
            float sum = 0;
            bool all = true;
            for (std::size_t j = i; j < i + 5; ++j) {
                const auto& p = s[j].sensors.pgo;
                if (!p) {
                    all = false;
                    break;
                }
                sum += *p;
            }
            // A run with a missing reading is dropped whole, not averaged over fewer values.
            if (!all) continue;
            const float mean = sum / 5.0f;
            if (!best || mean > *best) best = mean;
        }
    }
    // Four samples reading 0, 900, 0, 0 cannot form a run, so the result is 900; with a fifth
    // reading of 0 inside 8 s it becomes 180.
    if (best) return best;
    for (const auto& x : s) {
        const auto& p = x.sensors.pgo;
        if (p && (!best || *p > *best)) best = *p;
    }
    return best;
}

}  // namespace

WindowAggregates window_aggregates(std::span<const Sample> s, const RuleThresholds& t) {
    WindowAggregates a;
    a.n = s.size();
    // An empty window keeps the default aggregates, and the divisions by n below never see zero.
    if (s.empty()) return a;
    const double n = static_cast<double>(s.size());

    double cpu_sum = 0;
    double mem_pct_sum = 0;
    double swap_sum = 0;
    std::size_t ac_known = 0, ac_off = 0, saver_known = 0, saver_on = 0;
    std::size_t batt_count = 0, temp_count = 0;
    float batt_sum = 0, temp_sum = 0;
    for (const auto& x : s) {
        cpu_sum += x.cpu;
        // A zero total cannot be divided by; such a sample adds nothing to the sum but still
        // counts in n.
        if (x.mem_total != 0) {
            mem_pct_sum += 100.0 * static_cast<double>(x.mem_used) / static_cast<double>(x.mem_total);
        }
        swap_sum += static_cast<double>(x.swap_used);
        const auto& r = x.sensors;
        if (r.ac) {
            ++ac_known;
            if (!*r.ac) ++ac_off;
        }
        if (r.saver) {
            ++saver_known;
            if (*r.saver) ++saver_on;
        }
        if (r.batt) {
            ++batt_count;
            batt_sum += static_cast<float>(*r.batt);
        }
        if (r.temp) {
            ++temp_count;
            temp_sum += *r.temp;
        }
        if (r.pgo) a.paging_known = true;
    }
    a.avg_cpu = static_cast<float>(cpu_sum / n);
    a.avg_mem_pct = static_cast<float>(mem_pct_sum / n);
    a.avg_swap = swap_sum / n;
    a.programs = aggregate_programs(s);
    a.whole_cpu_line = fmt::format("whole machine averaged {:.0f}% CPU", a.avg_cpu);
    // Shares are taken over the samples that reported the sensor, so 8 of 10 known readings off
    // mains is enough in a window of 60. With no reading at all the flag stays false.
    a.on_battery = ac_known > 0 && static_cast<float>(ac_off) / static_cast<float>(ac_known) >= 0.8f;
    a.saver_on = saver_known > 0 && static_cast<float>(saver_on) / static_cast<float>(saver_known) >= t.sample_share;
    if (batt_count > 0) a.avg_batt = batt_sum / static_cast<float>(batt_count);
    if (temp_count > 0) a.avg_temp = temp_sum / static_cast<float>(temp_count);
    if (a.paging_known) {
        a.peak_paging = peak_paging(s);
        a.paging_high = a.peak_paging && *a.peak_paging >= t.pages_out_per_s;
    }
    return a;
}

std::vector<ProgramAverage> aggregate_programs(std::span<const Sample> s) {
    struct Acc {
        std::string_view name;
        float cpu = 0;
        double disk = 0;
        double mem = 0;
        std::uint32_t n = 0;
    };
    std::vector<Acc> acc;
    // Keys point into the samples, so grouping copies no names.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(64);
    for (const auto& x : s) {
        for (const auto& p : x.procs) {
            // acc.size() is the slot a new program is about to get, so the index stays in step
            // with the push_back below. Output follows first appearance, not hash order.
            const auto [it, inserted] = index.try_emplace(p.name, acc.size());
            if (inserted) acc.push_back(Acc{.name = p.name});
            Acc& a = acc[it->second];
            // The process count is the highest seen in one sample, while cpu, disk and mem are
            // summed.
            a.n = std::max(a.n, p.n);
            a.cpu += p.cpu;
            a.disk += static_cast<double>(p.disk);
            a.mem += static_cast<double>(p.mem);
        }
    }
    // Averages divide by all samples, not just those listing the program: 40% CPU in 3 of 10
    // samples gives 12%.
    const double count = s.empty() ? 1.0 : static_cast<double>(s.size());
    std::vector<ProgramAverage> out;
    out.reserve(acc.size());
    for (const auto& a : acc) {
        out.push_back(ProgramAverage{
            .name = std::string(a.name),
            .disk = a.disk / count,
            .mem = a.mem / count,
            .n = a.n,
            .cpu = static_cast<float>(static_cast<double>(a.cpu) / count),
        });
    }
    return out;
}

std::optional<std::vector<float>> paging_values(std::span<const Sample> s) {
    std::vector<float> v;
    v.reserve(s.size());
    for (const auto& x : s) {
        // One missing reading rejects the whole range, so a caller gets one value per sample or
        // nothing.
        if (!x.sensors.pgo) return std::nullopt;
        v.push_back(*x.sensors.pgo);
    }
    return v;
}

std::vector<bool> gpu_reason_flags(std::span<const Sample> s, std::uint8_t mask) {
    std::vector<bool> v;
    for (const auto& x : s) {
        // Samples without the reading are skipped, so the result can be shorter than s and its
        // positions need not match.
        if (x.sensors.gthr) v.push_back((x.sensors.gthr->bits & mask) != 0);
    }
    return v;
}

std::string clock_text(std::int64_t ts) {
    const auto tm = local_time(ts);
    if (!tm) return fmt::format("{}", ts);
    return fmt::format("{:02}:{:02}:{:02}", tm->tm_hour, tm->tm_min, tm->tm_sec);
}

double typical_gap(std::span<const double> gaps) {
    std::vector<double> values(gaps.begin(), gaps.end());
    return upper_median(std::span<double>(values));
}

std::vector<Finding> explain(std::span<const Sample> samples, std::uint32_t best_mhz, const RuleThresholds& t) {
    // The rules rely on a non-empty window; disk, for one, divides by the sample count.
    if (samples.empty()) return {};
    detail::Context c{
        .samples = samples, .best_mhz = best_mhz, .t = t, .agg = window_aggregates(samples, t), .out = {}};
    c.out.reserve(8);

    // Order matters here: cpu_saturated and cpu_spike read the hog count, battery and very_hot
    // read the throttle cause, and disk_stall reads what disk stored.
    detail::cpu_hogs(c);
    detail::cpu_saturated(c);
    detail::memory_pressure(c);
    if (!c.memory_found) detail::memory_squeeze(c);
    detail::cpu_throttling(c);
    detail::battery(c);
    detail::very_hot(c);
    detail::gpu(c);
    detail::disk(c);
    detail::cpu_spike(c);
    detail::disk_stall(c);
    detail::machine_stall(c);

    // Equal scores keep the order in which the rules ran, and the total order keeps the comparison
    // consistent even for NaN.
    std::stable_sort(c.out.begin(), c.out.end(),
                     [](const Finding& a, const Finding& b) { return detail::above(a.score, b.score); });
    // A member is not moved implicitly on return, so without the move the whole list would be
    // copied.
    return std::move(c.out);
}

}  // namespace rules
}  // namespace tw
