// Rules over the whole window: CPU hogs and saturation, memory pressure, throttling, battery, heat.

#include <fmt/format.h>

#include "rules_internal.h"

namespace tw::rules::detail {

namespace {

// Copies the note into a string of its own, so that a finding can keep it as advice.
std::optional<std::string> note_of(std::string_view name) {
    if (auto n = known_process_note(name)) return std::string(*n);
    return std::nullopt;
}

// The programs (those at or above at_least, when given) by cpu, highest first, stable.
std::vector<const ProgramAverage*> by_cpu(const std::vector<ProgramAverage>& programs, std::optional<float> at_least) {
    // The result points into the given vector, which must stay alive and unchanged while the
    // pointers are in use.
    std::vector<const ProgramAverage*> v;
    v.reserve(programs.size());
    for (const auto& p : programs) {
        if (!at_least || p.cpu >= *at_least) v.push_back(&p);
    }
    std::stable_sort(v.begin(), v.end(),
                     [](const ProgramAverage* a, const ProgramAverage* b) { return above(a->cpu, b->cpu); });
    return v;
}

std::string temperature_line(float c) { return fmt::format("temperature sensor averaged {:.0f}°C", c); }

}  // namespace

// Reports the two busiest programs at or above the hog threshold, one finding each.
void cpu_hogs(Context& c) {
    const auto hogs = by_cpu(c.agg.programs, c.t.cpu_hog_pct);
    // All hogs are counted, not just the two reported. Any count above zero keeps cpu_saturated
    // and cpu_spike silent.
    c.hogs = hogs.size();
    for (std::size_t i = 0; i < hogs.size() && i < 2; ++i) {
        const ProgramAverage& h = *hogs[i];
        // The score rises with the share: 30% gives 72 and medium confidence, while 50% gives 80
        // and high confidence.
        c.out.push_back(Finding{
            .title = fmt::format("{} was using a large share of the CPU", h.label()),
            .evidence = {fmt::format("averaged {:.0f}% of total CPU over the window", h.cpu), c.agg.whole_cpu_line},
            .advice = note_of(h.name),
            .score = 60.0f + 0.4f * h.cpu,
            .confidence = h.cpu >= 50.0f ? Confidence::high : Confidence::medium,
            .cause = CauseId::cpu_hog,
        });
    }
}

// Covers a busy machine on which no single program reached the hog threshold, so it depends on
// cpu_hogs having run first.
void cpu_saturated(Context& c) {
    const auto& a = c.agg;
    if (c.hogs > 0 || !(a.avg_cpu >= c.t.cpu_saturated_pct)) return;
    const auto all = by_cpu(a.programs, std::nullopt);
    // The score follows the window average: 90% CPU gives 73.
    Finding f{
        .title = "CPU was saturated by many programs at once",
        .evidence = {a.whole_cpu_line},
        .advice = std::nullopt,
        .score = 55.0f + 0.2f * a.avg_cpu,
        .confidence = Confidence::medium,
        .cause = CauseId::cpu_saturated,
    };
    for (std::size_t i = 0; i < all.size() && i < 3; ++i) {
        // Programs at 0.5% or less are left out, so the list may hold fewer than three names or
        // none.
        if (all[i]->cpu > 0.5f) f.evidence.push_back(fmt::format("{} averaged {:.0f}%", all[i]->label(), all[i]->cpu));
    }
    c.out.push_back(std::move(f));
}

// Reports memory that was nearly full, or fairly full with heavy swap use, and tells explain
// whether the search for a short squeeze is still needed.
void memory_pressure(Context& c) {
    const auto& a = c.agg;
    const auto& t = c.t;
    const bool full = a.avg_mem_pct >= t.mem_full_pct;
    const bool swapping = a.avg_swap >= static_cast<double>(t.swap_bytes);
    // Below the full mark, swap use must back up the high reading. Measured paging that stayed low
    // rules this case out, while paging that was never measured does not.
    const bool high = a.avg_mem_pct >= t.mem_high_pct && swapping && (a.paging_high || !a.paging_known);
    if (!full && !high) return;

    // Largest memory user; of equal ones the later entry.
    const ProgramAverage* big = nullptr;
    for (const auto& p : a.programs) {
        if (big == nullptr || std::strong_order(p.mem, big->mem) >= 0) big = &p;
    }
    const bool shown = big != nullptr && big->mem > 0;

    // 95% full gives a score of 77. Confidence is high when heavy paging was measured, or when
    // memory was full and swap was in heavy use as well.
    Finding f{
        .title = "Memory pressure, the machine was short on RAM",
        .evidence = {fmt::format("memory averaged {:.0f}% full", a.avg_mem_pct),
                     fmt::format("pagefile/swap in use averaged {:.1f} GB", a.avg_swap / gib)},
        .advice = shown ? note_of(big->name) : std::nullopt,
        .score = 58.0f + 0.2f * a.avg_mem_pct,
        .confidence = (a.paging_high || (full && swapping)) ? Confidence::high : Confidence::medium,
        .cause = CauseId::memory,
    };
    if (shown) f.evidence.push_back(fmt::format("largest memory user: {} at {:.1f} GB", big->label(), big->mem / gib));
    // paging_high is set only when peak_paging holds a value. If paging was never measured,
    // neither line is added, so its absence is not presented as a result.
    if (a.paging_high) {
        f.evidence.push_back(fmt::format("the system was pushing up to {:.0f} MB/s of memory out to disk",
                                         paging_mb_per_s(*a.peak_paging)));
    } else if (a.paging_known) {
        f.evidence.push_back("no heavy paging was measured, so the real effect may be small");
    }
    c.out.push_back(std::move(f));
    // Stops explain from running memory_squeeze, which would report the same shortage a second
    // time.
    c.memory_found = true;
}

// Needs a busy CPU and a low clock together, then names one cause and stores it for battery and
// very_hot. Every path that returns early leaves the cause at none.
void cpu_throttling(Context& c) {
    const auto& a = c.agg;
    const auto& t = c.t;

    // Clock measure: the rated speed when the sensor offers it, else the best clock seen.
    float ratio = 0;
    std::string clock_line;
    bool from_best_clock = false;
    std::size_t fpct_count = 0;
    float fpct_sum = 0;
    std::size_t mhz_count = 0;
    double mhz_sum = 0;
    for (const auto& s : c.samples) {
        if (s.sensors.fpct) {
            ++fpct_count;
            fpct_sum += *s.sensors.fpct;
        }
        // A clock of 0 is treated as no reading and stays out of the average.
        if (s.mhz != 0) {
            ++mhz_count;
            mhz_sum += s.mhz;
        }
    }
    // A single rated-speed reading is enough to choose this measure; the best clock is used only
    // when no sample has one.
    if (fpct_count > 0) {
        const float avg_fpct = fpct_sum / static_cast<float>(fpct_count);
        ratio = avg_fpct / 100.0f;
        clock_line = fmt::format("CPU ran at {:.0f}% of its rated maximum speed", avg_fpct);
    } else if (mhz_count > 0 && c.best_mhz != 0) {
        const double avg_mhz = mhz_sum / static_cast<double>(mhz_count);
        // An average of 2400 MHz against a best of 4000 MHz gives a ratio of 0.6, shown as 60%.
        ratio = static_cast<float>(avg_mhz / static_cast<double>(c.best_mhz));
        clock_line = fmt::format("clock averaged {:.0f} MHz, {:.0f}% of the best seen ({} MHz)", avg_mhz,
                                 100.0f * ratio, c.best_mhz);
        from_best_clock = true;
    } else {
        return;
    }
    // A low clock alone proves nothing, because an idle CPU also slows down to save power.
    if (!(a.avg_cpu >= t.throttle_busy_pct) || !(ratio <= t.throttle_clock_ratio)) return;

    std::vector<std::string> evidence{fmt::format("CPU was {:.0f}% busy", a.avg_cpu), std::move(clock_line)};
    if (a.avg_temp) evidence.push_back(temperature_line(*a.avg_temp));

    Finding f;
    // The first matching cause wins, with heat ahead of Battery Saver and battery power. If heat
    // is named while the saver was on, battery can still report the saver separately.
    if (a.avg_temp && *a.avg_temp >= t.heat_throttle_c) {
        c.throttle = Throttle::heat;
        f = Finding{.title = "CPU throttling, likely from heat",
                    .evidence = std::move(evidence),
                    .advice = "Check the fans and vents for dust, use a hard flat surface or a cooling pad, "
                              "and close heavy background programs.",
                    .score = 56,
                    .confidence = Confidence::medium,
                    .cause = CauseId::cpu_throttle};
    } else if (a.saver_on) {
        c.throttle = Throttle::saver;
        evidence.push_back("Battery Saver was on");
        f = Finding{.title = "CPU throttling, Battery Saver is limiting performance",
                    .evidence = std::move(evidence),
                    .advice = "Turn Battery Saver off (set the power mode to Balanced) or plug in.",
                    .score = 56,
                    .confidence = Confidence::medium,
                    .cause = CauseId::cpu_throttle};
    } else if (a.on_battery) {
        c.throttle = Throttle::battery;
        // The charge is shown only when some sample reported it.
        evidence.push_back(a.avg_batt ? fmt::format("running on battery at {:.0f}%", *a.avg_batt)
                                      : std::string("running on battery"));
        f = Finding{.title = "CPU throttling, likely battery power limits",
                    .evidence = std::move(evidence),
                    .advice = "Plug in, and set the power mode to Performance.",
                    .score = 54,
                    .confidence = Confidence::medium,
                    .cause = CauseId::cpu_throttle};
    } else {
        c.throttle = Throttle::probable;
        // The caveat is added only when the ratio came from the best clock seen, not from the
        // rated speed.
        if (from_best_clock) evidence.push_back("inferred from clock speed only; can't tell heat from power limits");
        // The further the clock fell, the higher the score: a ratio of 0.6 gives 48.
        f = Finding{.title = "Probable CPU throttling",
                    .evidence = std::move(evidence),
                    .advice = std::nullopt,
                    .score = 40.0f + 20.0f * (1.0f - ratio),
                    .confidence = Confidence::low,
                    .cause = CauseId::cpu_throttle};
    }
    c.out.push_back(std::move(f));
}

// Adds at most one finding, for Battery Saver or for a low charge, and only when the CPU averaged
// at least 30%.
void battery(Context& c) {
    const auto& a = c.agg;
    // Skipped when cpu_throttling has already blamed the saver, which would otherwise appear
    // twice.
    if (a.saver_on && c.throttle != Throttle::saver && a.avg_cpu >= 30.0f) {
        Finding f{.title = "Battery Saver was limiting performance",
                  .evidence = {"Battery Saver was on", a.whole_cpu_line},
                  .advice = "Turn Battery Saver off (set the power mode to Balanced) or plug in.",
                  .score = 38,
                  .confidence = Confidence::low,
                  .cause = CauseId::battery_saver};
        if (a.avg_batt) f.evidence.push_back(fmt::format("battery at {:.0f}%", *a.avg_batt));
        c.out.push_back(std::move(f));
        return;
    }
    // The saver must be off here, so a window already explained by Battery Saver does not also get
    // the low-charge finding.
    if (a.on_battery && !a.saver_on && a.avg_cpu >= 30.0f && a.avg_batt &&
        *a.avg_batt <= static_cast<float>(c.t.battery_low_pct)) {
        c.out.push_back(Finding{
            .title = "Running on a nearly empty battery",
            .evidence = {fmt::format("battery averaged {:.0f}%", *a.avg_batt), "not plugged in", a.whole_cpu_line},
            .advice = "The system cuts performance on a low battery. Plug in.",
            .score = 30,
            .confidence = Confidence::low,
            .cause = CauseId::battery_low,
        });
    }
}

// Reports a hot machine whether or not the CPU slowed down. It stays silent without a temperature
// reading, and also when cpu_throttling has already named heat as the cause.
void very_hot(Context& c) {
    const auto& a = c.agg;
    if (!a.avg_temp || !(*a.avg_temp >= c.t.hot_c) || c.throttle == Throttle::heat) return;
    c.out.push_back(Finding{
        .title = "The machine was running very hot",
        .evidence = {temperature_line(*a.avg_temp),
                     "the sensor is a system thermal zone, which may not be the CPU core itself"},
        .advice = "Check the fans and vents for dust, and use a hard flat surface or a cooling pad.",
        .score = 42,
        .confidence = Confidence::low,
        .cause = CauseId::hot,
    });
}

}  // namespace tw::rules::detail
