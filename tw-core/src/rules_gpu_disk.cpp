// Rules over the whole window: the GPU (throttled, maxed out, hot) and the disk (heavy, slow).

#include <fmt/format.h>

#include "rules_internal.h"

namespace tw::rules::detail {

namespace {

// Averages one optional sensor field, chosen by member pointer, over the samples that have it: 60,
// missing, 80 gives 70. An empty result means no sample had a reading, which callers must keep
// apart from a mean of 0.
template <typename T>
std::optional<float> mean_of(std::span<const Sample> s, T field) {
    std::size_t count = 0;
    float sum = 0;
    for (const auto& x : s) {
        if (const auto& v = x.sensors.*field) {
            ++count;
            sum += *v;
        }
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<float>(count);
}

std::string gpu_temp_line(float c) { return fmt::format("GPU temperature averaged {:.0f}°C", c); }

}  // namespace

// Adds at most one finding. Throttling is tried first, then a maxed-out GPU, then heat alone, and
// the first two return so that a later check cannot report the same GPU again.
void gpu(Context& c) {
    const auto& t = c.t;
    const auto avg_gpu = mean_of(c.samples, &SensorReading::gpu);
    const auto avg_gtemp = mean_of(c.samples, &SensorReading::gtemp);

    // The same shares as gpu_reason_flags with masks 1, 2 and 4, counted in one pass.
    std::size_t known = 0, thermal = 0, power = 0, slowdown = 0;
    for (const auto& s : c.samples) {
        // Samples without throttle information stay out of the divisor, so they do not dilute the
        // shares.
        if (!s.sensors.gthr) continue;
        ++known;
        const auto g = *s.sensors.gthr;
        if (g.contains(GpuThrottleBits::heat)) ++thermal;
        if (g.contains(GpuThrottleBits::power_cap)) ++power;
        if (g.contains(GpuThrottleBits::hw_slowdown)) ++slowdown;
    }
    const auto share = [known](std::size_t k) {
        // With no known sample every share is 0 instead of a division by zero.
        return known == 0 ? 0.0f : static_cast<float>(k) / static_cast<float>(known);
    };
    const float thermal_share = share(thermal), power_share = share(power), slowdown_share = share(slowdown);
    const float top_share = std::max({thermal_share, power_share, slowdown_share});
    // Without a temperature reading the GPU counts as not hot.
    const bool gpu_hot = avg_gtemp && *avg_gtemp >= t.gpu_hot_c;

    // Throttle flags count only when the GPU averaged at least 50% busy; below that, or with no
    // busy reading, control goes on to the checks further down.
    if (avg_gpu && top_share >= t.sample_share && *avg_gpu >= 50.0f) {
        Finding f{.title = {},
                  .evidence = {fmt::format("GPU averaged {:.0f}% busy", *avg_gpu)},
                  .advice = {},
                  .score = 57,
                  .confidence = Confidence::medium,
                  .cause = CauseId::gpu_throttle};
        // A hardware slowdown alone does not tell heat from power, so it counts as heat only
        // together with a hot average. Heat is tested before the power cap and wins when both
        // shares reach the threshold.
        if (thermal_share >= t.sample_share || (slowdown_share >= t.sample_share && gpu_hot)) {
            f.title = "GPU throttled by heat";
            // The larger share is shown because either may have led here: with thermal at 10% and
            // slowdown at 60% on a hot GPU, the text says 60%.
            f.evidence.push_back(fmt::format("GPU reported thermal throttling in {:.0f}% of samples",
                                             100.0f * std::max(thermal_share, slowdown_share)));
            f.advice = "Improve airflow, use a cooling pad, or lower graphics settings and frame-rate caps.";
        } else if (power_share >= t.sample_share) {
            f.title = "GPU limited by its power budget";
            f.evidence.push_back(fmt::format("GPU reported a power cap in {:.0f}% of samples", 100.0f * power_share));
            if (c.agg.on_battery) f.evidence.push_back("running on battery");
            f.advice = "Plug in the charger and set the power mode to Performance. Laptops cut GPU power on "
                       "battery.";
        } else {
            // Reached only when the slowdown share alone met the threshold and the GPU was not
            // hot, hence the neutral wording.
            f.title = "GPU slowed by a hardware limit (heat or power)";
            f.evidence.push_back(
                fmt::format("GPU reported a hardware slowdown in {:.0f}% of samples", 100.0f * slowdown_share));
            f.advice = "Plug in, check cooling, and lower graphics settings.";
        }
        if (avg_gtemp) f.evidence.push_back(gpu_temp_line(*avg_gtemp));
        c.out.push_back(std::move(f));
        return;
    }
    if (avg_gpu && *avg_gpu >= t.gpu_busy_pct) {
        Finding f{.title = "The GPU was maxed out",
                  .evidence = {fmt::format("GPU averaged {:.0f}% busy", *avg_gpu)},
                  .advice = "Lower graphics settings or resolution, or close other GPU-heavy programs (games, "
                            "video, browser tabs).",
                  .score = 52,
                  .confidence = Confidence::medium,
                  .cause = CauseId::gpu_busy};
        if (avg_gtemp) f.evidence.push_back(gpu_temp_line(*avg_gtemp));
        c.out.push_back(std::move(f));
        return;
    }
    // gpu_hot implies that avg_gtemp holds a value, so the dereference below needs no further
    // check.
    if (gpu_hot) {
        c.out.push_back(Finding{.title = "The GPU was running very hot",
                                .evidence = {gpu_temp_line(*avg_gtemp)},
                                .advice = "Improve airflow or use a cooling pad.",
                                .score = 41,
                                .confidence = Confidence::low,
                                .cause = CauseId::gpu_hot});
    }
}

// Makes two separate checks, heavy traffic and slow response, and may add a finding for each. Both
// use the same top program and its note.
void disk(Context& c) {
    const auto& t = c.t;
    const auto s = c.samples;
    const std::size_t n = s.size();

    double disk_sum = 0;
    for (const auto& x : s) disk_sum += static_cast<double>(x.disk);
    // n is not zero, because explain returns before running any rule on an empty window.
    const double avg_disk = disk_sum / static_cast<double>(n);

    // Worst stretch of 5 samples within 8 s that all report busy time; an equal later one
    // does not replace it.
    std::optional<float> busy_peak;
    // Written as i + 5 <= n because n - 5 would wrap around for fewer than five samples.
    for (std::size_t i = 0; i + 5 <= n; ++i) {
        if (seconds_between(s[i].ts, s[i + 4].ts) > 8) continue;
        float sum = 0;
        bool all = true;
        for (std::size_t j = i; j < i + 5 && all; ++j) {
            if (s[j].sensors.dbusy) sum += *s[j].sensors.dbusy;
            else all = false;
        }
        if (!all) continue;
        const float v = sum / 5.0f;
        if (!busy_peak || v > *busy_peak) busy_peak = v;
    }
    const bool busy = busy_peak && *busy_peak >= t.disk_busy_pct;

    // Program with the most disk traffic; of equal ones the later entry.
    const ProgramAverage* top_io = nullptr;
    for (const auto& p : c.agg.programs) {
        if (top_io == nullptr || std::strong_order(p.disk, top_io->disk) >= 0) top_io = &p;
    }
    // A top program with no traffic is not named, and its note is not used as advice either.
    const bool io_shown = top_io != nullptr && top_io->disk > 0;
    // Kept as an owned text: GCC 12 misreads an optional view here as maybe uninitialised.
    std::optional<std::string> io_note;
    if (io_shown) {
        if (auto note = known_process_note(top_io->name)) io_note.emplace(*note);
    }

    // Either sign is enough: a disk can be busy at low throughput, for example with many small
    // requests.
    if (busy || avg_disk >= static_cast<double>(t.disk_heavy_bytes_per_s)) {
        // The score grows one point per 10 MB/s and stops at 20 extra points: 120 MB/s gives 62,
        // and 200 MB/s or more gives 70.
        Finding f{.title = "Heavy disk activity",
                  .evidence = {fmt::format("disk throughput averaged {:.0f} MB/s", avg_disk / mib)},
                  .advice = io_note,
                  .score = static_cast<float>(50.0 + std::min(avg_disk / mib / 10.0, 20.0)),
                  .confidence = Confidence::medium,
                  .cause = CauseId::disk_heavy};
        if (busy) f.evidence.push_back(fmt::format("the disk was busy {:.0f}% of the time at its worst", *busy_peak));
        if (io_shown)
            f.evidence.push_back(fmt::format("most I/O: {} at {:.0f} MB/s", top_io->label(), top_io->disk / mib));
        c.out.push_back(std::move(f));
    }

    // Latency readings of 0 mean no transfer completed, so they say nothing about speed.
    std::size_t dlat_count = 0;
    float dlat_sum = 0;
    for (const auto& x : s) {
        if (x.sensors.dlat && *x.sensors.dlat > 0) {
            ++dlat_count;
            dlat_sum += *x.sensors.dlat;
        }
    }
    const auto avg_dq = mean_of(s, &SensorReading::dq);
    // At least three usable readings are needed before latency counts. Below that the average is
    // set to 0, no latency line is shown and only the queue can raise the finding.
    const bool latency_known = dlat_count >= 3;
    const float avg_dlat = latency_known ? dlat_sum / static_cast<float>(dlat_count) : 0.0f;
    const bool latency_slow = latency_known && avg_dlat >= t.disk_latency_ms;
    const bool queued = avg_dq && *avg_dq >= t.disk_queue;
    // Leaving here keeps slow_on_latency false, so disk_stall may still report a single slow
    // moment.
    if (!latency_slow && !queued) return;

    // Latency adds up to 10 points to the base of 54: 100 ms gives 59, and anything from 200 ms up
    // gives 64. A finding raised by the queue without known latency stays at 54.
    Finding f{
        .title = "The disk was slow to respond",
        .evidence = {},
        .advice = io_note ? *io_note
                          : std::string("Programs were waiting on the disk. Check that it isn't nearly full, "
                                        "and look for a failing drive."),
        .score = 54.0f + (latency_known ? std::min(avg_dlat, 200.0f) / 20.0f : 0.0f),
        .confidence = latency_known && avg_dlat >= t.disk_latency_severe_ms ? Confidence::high : Confidence::medium,
        .cause = CauseId::disk_slow};
    if (latency_known) {
        f.evidence.push_back(fmt::format("disk requests took {:.0f} ms on average (healthy is a few ms)", avg_dlat));
    }
    if (avg_dq) f.evidence.push_back(fmt::format("average of {:.1f} requests waiting in the queue", *avg_dq));
    if (avg_disk > 0) f.evidence.push_back(fmt::format("only {:.0f} MB/s was moving", avg_disk / mib));
    if (io_shown) f.evidence.push_back(fmt::format("most I/O: {} at {:.1f} MB/s", top_io->label(), top_io->disk / mib));
    c.out.push_back(std::move(f));
    // Only slow latency is handed on. When the queue alone raised this finding, disk_stall still
    // runs, as its slow sample has not been reported yet.
    c.slow_on_latency = latency_slow;
}

}  // namespace tw::rules::detail
