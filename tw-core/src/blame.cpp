/*
 * Turns a run of samples into CPU time, hot time, battery CPU time and mean memory per program. A
 * sample counts for the time until the next one, so add holds the newest sample back and settles
 * the one before it, and finish settles the last. Names become dense ids, which the accumulator
 * uses as indices to find a program's row.
 */
#include "tw/blame.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <utility>

namespace tw::blame {

namespace {

constexpr double max_weight_s = 60;
constexpr float hot_c = 80.0f;
constexpr double mib = 1048576.0;

// Seconds a sample stands for: a gap of 300 gives 60, a timestamp that goes back gives 0.
double weight(std::int64_t ts, std::int64_t next_ts) {
    std::int64_t d = 0;
    if (__builtin_sub_overflow(next_ts, ts, &d)) return next_ts > ts ? max_weight_s : 0;
    return std::clamp(static_cast<double>(d), 0.0, max_weight_s);
}

constexpr std::uint32_t no_row = UINT32_MAX;

}  // namespace

std::uint32_t ProgramIds::id(std::string_view name) {
    if (auto it = ids_.find(name); it != ids_.end()) return it->second;
    const auto next = static_cast<std::uint32_t>(ids_.size());
    ids_.emplace(std::string(name), next);
    return next;
}

// ids[k] must be the id of smp.procs[k], from the same numbering on every call.
void Accumulator::add(const Sample& smp, std::span<const std::uint32_t> ids) {
    // Needs the previous sample's ts_ and figures, so it runs before they are overwritten.
    if (waiting_) settle(weight(ts_, smp.ts));
    waiting_ = true;
    ts_ = smp.ts;
    cpu_ = smp.cpu;
    hot_ = smp.sensors.temp && *smp.sensors.temp >= hot_c;
    on_battery_ = smp.sensors.ac && !*smp.sensors.ac;

    // fmax passes over NaN, so a broken reading cannot poison the denominator.
    double listed_cpu = 0;
    for (const auto& p : smp.procs) listed_cpu += p.cpu;
    denom_ = std::fmax(std::fmax(cpu_, listed_cpu), 1.0);

    // Rows come in the order their programs are first listed, whatever the weights turn out to be.
    listed_.clear();
    for (std::size_t k = 0; k < smp.procs.size(); ++k) {
        const auto& p = smp.procs[k];
        const std::uint32_t id = ids[k];
        if (id >= row_of_.size()) row_of_.resize(std::size_t{id} + 1, no_row);
        if (row_of_[id] == no_row) {
            row_of_[id] = static_cast<std::uint32_t>(r_.rows.size());
            r_.rows.push_back(BlameRow{.name = p.name});
            weighted_mib_.push_back(0);
            listed_s_.push_back(0);
        }
        // Numbers are copied because settle uses them only at the next add or finish, when smp may
        // hold other data.
        listed_.push_back({row_of_[id], p.cpu, static_cast<double>(p.mem) / mib});
    }
}

void Accumulator::settle(double w) {
    const double c = cpu_;
    r_.covered_s += w;
    r_.cpu_s += c / 100 * w;
    if (hot_) r_.hot_s += w;
    if (on_battery_) r_.battery_cpu_s += c / 100 * w;
    for (const auto& l : listed_) {
        BlameRow& row = r_.rows[l.row];
        row.cpu_s += l.cpu / 100 * w;
        // Hot time is split by CPU share: 30% of a denominator of 60 over 10 s gives 5 s.
        if (hot_) row.hot_s += l.cpu * w / denom_;
        if (on_battery_) row.battery_cpu_s += l.cpu / 100 * w;
        weighted_mib_[l.row] += l.mib * w;
        listed_s_[l.row] += w;
    }
}

BlameReport Accumulator::finish() {
    if (waiting_) settle(1.0);  // the last sample weighs one second
    waiting_ = false;
    for (std::size_t k = 0; k < r_.rows.size(); ++k) {
        // Averages only over time the program was listed. Must precede the sort, as k indexes all
        // three vectors.
        r_.rows[k].mem_mb = listed_s_[k] > 0 ? weighted_mib_[k] / listed_s_[k] : 0;
    }
    // strong_order ranks even NaN consistently; ties keep first-listed order. Afterwards row_of_
    // no longer matches the rows.
    std::stable_sort(r_.rows.begin(), r_.rows.end(),
                     [](const BlameRow& a, const BlameRow& b) { return std::strong_order(b.cpu_s, a.cpu_s) < 0; });
    return std::move(r_);
}

BlameReport blame(std::span<const Sample> samples) {
    ProgramIds names;
    Accumulator acc;
    std::vector<std::uint32_t> ids;
    for (const auto& s : samples) {
        ids.clear();
        for (const auto& p : s.procs) ids.push_back(names.id(p.name));
        acc.add(s, ids);
    }
    return acc.finish();
}

std::vector<CpuShare> shares(std::span<const BlameRow> rows, double total) {
    std::vector<CpuShare> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(CpuShare{row.name, row.cpu_s / total * 100});
    return out;
}

}  // namespace tw::blame
