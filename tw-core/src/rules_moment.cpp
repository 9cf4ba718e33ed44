// Rules that look inside the window for one short moment each: a CPU spike, a memory squeeze,
// a disk stall, and a hole in the recording where the whole machine stalled.

#include <fmt/format.h>

#include "rules_internal.h"
#include "tw/num.h"

namespace tw::rules::detail {

// Slides a run of burst_samples over the window, keeps the one with the highest mean CPU, and
// reports it if that mean reaches the burst threshold although the window as a whole stayed below
// saturation.
void cpu_spike(Context& c) {
    const auto& t = c.t;
    const auto s = c.samples;
    const std::size_t n = s.size();
    const std::uint64_t b = t.burst_samples;
    // A hog or a saturated window is already covered by the window rules. Testing b < 1 here also
    // keeps b - 1 below from wrapping around.
    if (c.hogs > 0 || !(c.agg.avg_cpu < t.cpu_saturated_pct) || b < 1 || n < b) return;

    // A run of b samples has b - 1 gaps, each allowed 2 s on average: 5 samples may span 8 s.
    const std::uint64_t max_span = sat_mul(2, b - 1);
    std::optional<std::size_t> best_i;
    float best = 0;
    for (std::size_t i = 0; i + b <= n; ++i) {
        const std::int64_t span = seconds_between(s[i].ts, s[i + b - 1].ts);
        // The sign is checked before the cast, since a negative span would turn into a huge
        // unsigned number. Runs whose stamps are equal or go backwards therefore pass.
        if (span > 0 && static_cast<std::uint64_t>(span) > max_span) continue;
        float sum = 0;
        for (std::size_t j = i; j < i + b; ++j) sum += s[j].cpu;
        const float v = sum / static_cast<float>(b);
        // The strict comparison keeps the earliest of equally busy runs.
        if (!best_i || v > best) {
            best_i = i;
            best = v;
        }
    }
    if (!best_i || !(best >= t.burst_cpu_pct)) return;
    const std::size_t i = *best_i;

    // Programs are averaged again over the burst alone, as the window averages would dilute
    // whatever was active only then.
    auto programs = aggregate_programs(s.subspan(i, b));
    sort_by_cpu(programs);
    const ProgramAverage* busiest = programs.empty() ? nullptr : &programs.front();
    // A program at 5% or less is too small to explain the spike, so neither its name nor its note
    // is used.
    const bool busiest_shown = busiest != nullptr && busiest->cpu > 5.0f;

    // The middle sample gives the time for the title and the advice: with b = 5 it is the third of
    // the run.
    const std::int64_t moment = s[i + b / 2].ts;
    Finding f{
        .title = fmt::format("A short CPU spike around {}", clock_text(moment)),
        .evidence = {fmt::format("{} to {}: CPU averaged {:.0f}%", clock_text(s[i].ts), clock_text(s[i + b - 1].ts),
                                 best),
                     fmt::format("the whole window averaged only {:.0f}%, so the burst is easy to miss",
                                 c.agg.avg_cpu)},
        .advice = zoom_advice(moment, busiest_shown ? known_process_note(busiest->name) : std::nullopt),
        .score = 45,
        .confidence = Confidence::medium,
        .cause = CauseId::cpu_spike,
    };
    if (busiest_shown) f.evidence.push_back(fmt::format("busiest then: {} at {:.0f}%", busiest->label(), busiest->cpu));
    c.out.push_back(std::move(f));
}

// Works in two steps: it finds the fullest run of ten samples, then asks for sustained paging
// inside that run. Only this one run is checked, so without paging there no other run is tried.
// explain calls it only when memory_pressure added nothing.
void memory_squeeze(Context& c) {
    constexpr std::size_t run = 10;
    constexpr std::size_t stretch = 5;
    const auto& t = c.t;
    const auto s = c.samples;
    const std::size_t n = s.size();
    if (n < run || !c.agg.paging_known) return;

    // Percentages are computed once up front because overlapping runs read the same sample up to
    // ten times.
    std::vector<float> pct(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto& x = s[k];
        pct[k] = x.mem_total == 0
                     ? 0.0f
                     : static_cast<float>(static_cast<double>(x.mem_used) * 100.0 / static_cast<double>(x.mem_total));
    }

    std::optional<std::size_t> best_i;
    float best = 0;
    for (std::size_t i = 0; i + run <= n; ++i) {
        // Ten samples have nine gaps, so 18 s again allows 2 s per gap on average.
        if (seconds_between(s[i].ts, s[i + run - 1].ts) > 18) continue;
        float sum = 0;
        for (std::size_t j = i; j < i + run; ++j) sum += pct[j];
        const float v = sum / static_cast<float>(run);
        if (!best_i || v > best) {
            best_i = i;
            best = v;
        }
    }
    if (!best_i || !(best >= t.mem_full_pct)) return;
    const std::size_t i = *best_i;

    // Paging must have been sustained inside the run, not a single spike.
    std::optional<float> peak;
    // Offsets 0 to 5 give the six stretches of five samples that lie wholly inside the run.
    for (std::size_t off = 0; off + stretch <= run; ++off) {
        const std::size_t j = i + off;
        if (seconds_between(s[j].ts, s[j + stretch - 1].ts) > 8) continue;
        const auto values = paging_values(s.subspan(j, stretch));
        // A stretch with any missing paging reading is skipped.
        if (!values) continue;
        float sum = 0;
        for (float v : *values) sum += v;
        const float v = sum / static_cast<float>(stretch);
        if (!peak || v > *peak) peak = v;
    }
    // When no stretch qualifies, paging counts as 0 and is compared with the threshold like a
    // measured value.
    const float paging = peak.value_or(0.0f);
    if (!(paging >= t.pages_out_per_s)) return;

    auto programs = aggregate_programs(s.subspan(i, run));
    sort_by_mem(programs);
    const ProgramAverage* largest = programs.empty() ? nullptr : &programs.front();
    const bool largest_shown = largest != nullptr && largest->mem > 0;

    const std::int64_t moment = s[i + 5].ts;
    Finding f{
        .title = fmt::format("A short memory squeeze around {}", clock_text(moment)),
        .evidence = {fmt::format("{} to {}: memory averaged {:.0f}% full", clock_text(s[i].ts),
                                 clock_text(s[i + run - 1].ts), best),
                     fmt::format("the system was pushing up to {:.0f} MB/s of memory out to disk",
                                 paging_mb_per_s(paging)),
                     fmt::format("the whole window averaged only {:.0f}% full, so the squeeze is easy to miss",
                                 c.agg.avg_mem_pct)},
        .advice = zoom_advice(moment, largest_shown ? known_process_note(largest->name) : std::nullopt),
        .score = 47,
        .confidence = Confidence::medium,
        .cause = CauseId::memory_squeeze,
    };
    if (largest_shown) {
        f.evidence.push_back(
            fmt::format("largest memory user then: {} at {:.1f} GB", largest->label(), largest->mem / gib));
    }
    c.out.push_back(std::move(f));
}

void disk_stall(Context& c) {
    // disk has already reported slow latency over the whole window, so one slow sample would
    // repeat it.
    if (c.slow_on_latency) return;
    // Slowest single sample; of equal ones the later.
    const Sample* worst = nullptr;
    for (const auto& x : c.samples) {
        // worst only ever points at a sample that has a latency reading, which is why its value
        // can be dereferenced here and below.
        if (x.sensors.dlat && (worst == nullptr || std::strong_order(*x.sensors.dlat, *worst->sensors.dlat) >= 0)) {
            worst = &x;
        }
    }
    if (worst == nullptr || !(*worst->sensors.dlat >= c.t.stall_latency_ms)) return;

    Finding f{
        .title = fmt::format("A brief disk stall around {}", clock_text(worst->ts)),
        .evidence = {fmt::format("disk requests took {:.0f} ms at {} (healthy is a few ms)", *worst->sensors.dlat,
                                 clock_text(worst->ts))},
        .advice = zoom_advice(worst->ts, std::nullopt),
        .score = 44,
        .confidence = Confidence::medium,
        .cause = CauseId::disk_stall,
    };
    // The program is taken from the worst sample alone, not from the window averages; of equal
    // ones the later is named.
    const ProcSample* io = nullptr;
    for (const auto& p : worst->procs) {
        if (io == nullptr || p.disk >= io->disk) io = &p;
    }
    if (io != nullptr && io->disk > 0) f.evidence.push_back(fmt::format("most I/O then: {}", io->name));
    c.out.push_back(std::move(f));
}

// Looks for a hole between neighbouring samples, where gap j lies between samples j and j + 1. The
// gap must stand out from the recording rate on both of its sides.
void machine_stall(Context& c) {
    const auto s = c.samples;
    const std::size_t n = s.size();
    if (n < 2) return;

    std::vector<std::int64_t> gaps(n - 1);
    std::vector<double> secs(n - 1);
    for (std::size_t j = 0; j + 1 < n; ++j) {
        gaps[j] = seconds_between(s[j].ts, s[j + 1].ts);
        secs[j] = static_cast<double>(gaps[j]);
    }
    // The rate around a hole is judged on each side of it, apart from it: where samples thinned
    // to one per 10 s meet full-rate ones, one figure for both sides would take a thinned gap for
    // a hole. A hole at an end of the window has no side there to judge, so it is left out.
    const auto typical_around = [&](std::size_t k) -> std::optional<double> {
        // This also makes sure that neither side is empty when its median is taken.
        if (k == 0 || k + 1 >= secs.size()) return std::nullopt;
        // Near the start of the window the left side is cut short at index 0, since k - gap_reach
        // would wrap around.
        const std::size_t from = k > gap_reach ? k - gap_reach : 0;
        const double before = typical_gap(std::span(secs).subspan(from, k - from));
        const double after = typical_gap(std::span(secs).subspan(k + 1, std::min(gap_reach, secs.size() - k - 1)));
        // The slower side decides: typical gaps of 1 s before and 10 s after give 10, which the 2
        // s limit below rejects.
        return std::max(before, after);
    };
    // The largest hole where the recording runs at full rate on both sides (every 2 s at most);
    // of equal ones the later. No hole under 5 s is a stall whatever the rate, so smaller ones
    // are not judged.
    std::optional<std::size_t> found;
    double typical = 0;
    for (std::size_t j = 0; j < gaps.size(); ++j) {
        // found changes only after the rate test below, so a bigger gap in a thinned part cannot
        // hide a smaller one at full rate.
        if (gaps[j] < 5 || (found && gaps[j] < gaps[*found])) continue;
        const auto t = typical_around(j);
        if (!t || !(*t <= 2)) continue;
        found = j;
        typical = *t;
    }
    if (!found) return;
    const std::size_t k = *found;
    const std::int64_t largest = gaps[k];
    // A typical gap of 1 s gives 3, which is under 6, so the minimum is 5 s; a typical gap of 2 s
    // raises it to 6 s.
    const double least = 3 * typical >= 6 ? 3 * typical : 5;
    // A hole of more than 60 s gives no finding, and smaller holes are not tried in its place.
    if (static_cast<double>(largest) < least || largest > 60) return;

    const std::string from = clock_text(s[k].ts);
    // Up to 20 s the confidence is medium; longer holes get low.
    c.out.push_back(Finding{
        .title = fmt::format("The machine stalled around {}", from),
        .evidence = {fmt::format("nothing was recorded between {} and {} ({} s)", from, clock_text(s[k + 1].ts),
                                 largest),
                     "the recorder samples every second, so the whole machine, including the recorder, was stuck",
                     "a laptop that went to sleep briefly also looks like this"},
        .advice = fmt::format("Look at what happened just before: `tw why {} --span 30s`.", from),
        .score = 46,
        .confidence = largest <= 20 ? Confidence::medium : Confidence::low,
        .cause = CauseId::stall,
    });
}

}  // namespace tw::rules::detail
