/*
 * Collects power, disk, paging, CPU speed, temperature and GPU figures into one SensorReading, and
 * turns a reading into labelled text rows. open() takes the baseline counters and the starting
 * time; each read() reports the change since the previous call and then stores its own counters as
 * the next baseline. A source that yields nothing leaves its field empty, and report() carries
 * that through as a row without a value. Small functions without state filter and clamp the raw
 * numbers in between.
 */
#include "tw/sensors.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tw {

namespace {

// GPU cards come and go (a docked card, a driver loaded later), so the GPU source is built anew
// this often and swapped in at the next read.
constexpr std::uint64_t gpu_rebuild_reads = 30;

// double to float without the undefined conversion of values beyond the float range.
float to_float(double v) {
    constexpr double lim = std::numeric_limits<float>::max();
    // NaN is passed on as NaN, so callers that can't accept it must filter it first. Infinities
    // end up as the largest float of their sign.
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(std::clamp(v, -lim, lim));
}

}  // namespace

namespace sensors {

// Without a system battery all fields stay empty, even if the mains state is known. A charge above
// 100 is dropped on its own, and the mains and saver states are still reported.
PowerFields power_fields(const std::optional<platform::PowerStatus>& status) {
    PowerFields f;
    if (!status || !status->system_battery) return f;
    f.ac = status->on_mains;
    if (status->charge_percent && *status->charge_percent <= 100) f.batt = status->charge_percent;
    f.saver = status->saver;
    return f;
}

// Readings of NaN, 12 and 140 give 100: NaN is skipped and 140 is clamped. An empty list, or one
// holding only NaN, gives no value rather than 0.
std::optional<float> busiest_disk(std::span<const double> busy) {
    std::optional<float> best;
    for (double v : busy) {
        if (std::isnan(v)) continue;
        const float b = std::clamp(to_float(v), 0.0f, 100.0f);
        if (!best || b > *best) best = b;
    }
    return best;
}

// The hwmon values are used only if there are no zones at all; zones that are all out of range
// don't bring them in. Readings outside 10 to 130 are ignored, so 5, 48 and 200 give 48, and NaN
// fails both comparisons.
std::optional<float> hottest_zone(std::span<const double> zones, std::span<const double> hwmon) {
    std::optional<double> best;
    for (double c : zones.empty() ? hwmon : zones) {
        if (c >= 10.0 && c <= 130.0 && (!best || c > *best)) best = c;
    }
    if (!best) return std::nullopt;
    return to_float(*best);
}

// No cards gives no value, but cards that report only NaN give 0, because the search starts from
// 0. That differs from busiest_disk().
std::optional<float> gpu_load(std::span<const double> card_busy) {
    if (card_busy.empty()) return std::nullopt;
    double best = 0;
    for (double v : card_busy) {
        if (!std::isnan(v)) best = std::max(best, v);
    }
    return to_float(std::min(best, 100.0));
}

// Several input bits can lead to one flag, and unlisted bits are ignored. For example, 0x44 sets
// heat through 0x40 and power_cap through 0x04.
GpuThrottleBits throttle_bits(std::uint64_t r) {
    GpuThrottleBits b;
    if ((r & (0x20 | 0x40)) != 0) b.bits |= GpuThrottleBits::heat;
    if ((r & (0x04 | 0x80)) != 0) b.bits |= GpuThrottleBits::power_cap;
    if ((r & 0x08) != 0) b.bits |= GpuThrottleBits::hw_slowdown;
    return b;
}

namespace {

// The mains state decides whether there is any text at all. A charge of 80, off mains with the
// saver on, reads "80%, on battery, Battery Saver on".
std::optional<std::string> power_text(const SensorReading& r) {
    if (!r.ac) return std::nullopt;
    const char* word = *r.ac ? "plugged in" : "on battery";
    const char* suffix = (r.saver && *r.saver) ? ", Battery Saver on" : "";
    if (r.batt) return fmt::format("{}%, {}{}", static_cast<unsigned>(*r.batt), word, suffix);
    return fmt::format("{}{}", word, suffix);
}

// Gives "none" for a reading with no flags set, which keeps it distinct from a missing reading.
std::string reasons_text(GpuThrottleBits b) {
    std::vector<std::string_view> reasons;
    if (b.contains(GpuThrottleBits::heat)) reasons.push_back("heat");
    if (b.contains(GpuThrottleBits::power_cap)) reasons.push_back("power cap");
    if (b.contains(GpuThrottleBits::hw_slowdown)) reasons.push_back("hardware slowdown");
    return reasons.empty() ? "none" : fmt::format("{}", fmt::join(reasons, ", "));
}

// Formats a value that is present and keeps an absent one absent, so the formatting functions
// never see an empty optional.
template <typename T, typename F>
std::optional<std::string> when(const std::optional<T>& v, F&& f) {
    if (!v) return std::nullopt;
    return f(*v);
}

}  // namespace

std::vector<SensorRow> report(const SensorReading& r) {
    std::vector<SensorRow> rows;
    // Every row is added whether or not it has a value, so callers get the same ten rows in the
    // same order.
    rows.reserve(10);
    rows.push_back({"Battery / power", power_text(r)});
    rows.push_back(
        {"Temperature", when(r.temp, [](float v) { return fmt::format("{:.0f} C (hottest system sensor)", v); })});
    rows.push_back({"CPU speed", when(r.fpct, [](float v) { return fmt::format("{:.0f}% of rated maximum", v); })});
    rows.push_back({"GPU load", when(r.gpu, [](float v) { return fmt::format("{:.0f}%", v); })});
    rows.push_back({"GPU temperature", when(r.gtemp, [](float v) { return fmt::format("{:.0f} C", v); })});
    rows.push_back({"GPU throttling", when(r.gthr, [](GpuThrottleBits b) { return reasons_text(b); })});
    rows.push_back({"Disk latency", when(r.dlat, [](float v) { return fmt::format("{:.1f} ms per request", v); })});
    rows.push_back({"Disk queue", when(r.dq, [](float v) { return fmt::format("{:.2f} requests waiting", v); })});
    rows.push_back({"Disk busy", when(r.dbusy, [](float v) { return fmt::format("{:.0f}% of the time", v); })});
    // The MB figure counts 4 KiB per page: 512 pages/s is 512 * 4 / 1024 = 2.0 MB/s.
    rows.push_back({"Memory paging", when(r.pgo, [](float v) {
                        return fmt::format("{:.0f} pages/s written out ({:.1f} MB/s)", v,
                                           static_cast<double>(v) * 4.0 / 1024.0);
                    })});
    return rows;
}

}  // namespace sensors

// ---------------------------------------------------------------- Sensors

struct Sensors::State {
    // Must stay the first member: members are initialized in declaration order, and the sources
    // below read opts.root after the constructor's argument has been moved from.
    SourceOptions opts;

    // The rate figures: each read reports the change since the previous one.
    platform::PowerSupplies power;
    platform::DiskStats disks;
    std::vector<platform::DiskCounters> disk_prev, disk_cur;
    // Tells whether disk_prev holds a successful reading that the next one may be compared with.
    bool disk_prev_ok = false;
    platform::SwapOut swap_out;
    std::optional<std::uint64_t> pswpout_prev;
    platform::CpuFreqShare freq;
    platform::Temperatures temps;
    std::vector<double> zones, hwmon;
    std::chrono::nanoseconds last{0};

    std::unique_ptr<platform::DrmGpuBusy> gpu, gpu_next;
    std::uint64_t reads = 0;
    std::unique_ptr<platform::NvmlSession> nvml;

    explicit State(SourceOptions o)
        : opts(std::move(o)),
          power(opts.root),
          disks(opts.root),
          swap_out(opts.root),
          freq(opts.root),
          temps(opts.root) {}

    ~State() {
        gpu.reset();
        gpu_next.reset();
        nvml.reset();
    }

    std::chrono::nanoseconds now() const {
        if (opts.clock) return opts.clock();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
};

Sensors::Sensors(std::unique_ptr<State> s) : s_(std::move(s)) {}
Sensors::~Sensors() = default;
Sensors::Sensors(Sensors&&) noexcept = default;
Sensors& Sensors::operator=(Sensors&&) noexcept = default;

// A baseline that can't be read is not an error here; the figures that depend on it stay empty
// until two readings in a row succeed.
Sensors Sensors::open(SourceOptions opts) {
    auto s = std::make_unique<State>(std::move(opts));
    s->gpu = std::make_unique<platform::DrmGpuBusy>(s->opts.root);
    s->disk_prev_ok = s->disks.read(s->disk_prev);
    s->pswpout_prev = s->swap_out.read();
    s->last = s->now();
    s->nvml = platform::NvmlSession::load(s->opts.nvml_library);
    return Sensors(std::move(s));
}

bool Sensors::has_nvml() const { return s_ && s_->nvml != nullptr; }

std::optional<std::string> Sensors::nvidia_gpu_name() {
    if (!has_nvml()) return std::nullopt;
    auto d = s_->nvml->device0();
    if (!d) return std::nullopt;
    return s_->nvml->name(*d);
}

SensorReading Sensors::read() {
    SensorReading r;
    if (!s_) return r;
    State& s = *s_;
    ++s.reads;

    const auto p = sensors::power_fields(s.power.read());
    r.ac = p.ac;
    r.batt = p.batt;
    r.saver = p.saver;

    const auto now = s.now();
    // Unlike the sampler's interval this one has no lower limit and can be zero, so the paging
    // rate below tests it before dividing.
    const double seconds = std::chrono::duration<double>(now - s.last).count();
    s.last = now;

    const bool disk_ok = s.disks.read(s.disk_cur);
    if (disk_ok && s.disk_prev_ok) {
        const auto f = platform::disk_figures(s.disk_prev, s.disk_cur, seconds);
        if (f.queue) r.dq = to_float(*f.queue);
        // Seconds become milliseconds: 0.004 is reported as 4.
        if (f.sec_per_transfer) r.dlat = to_float(*f.sec_per_transfer * 1000.0);
        r.dbusy = sensors::busiest_disk(f.busy);
    }
    // Swapping reuses both buffers instead of copying. It happens after a failed read too, with
    // disk_prev_ok marking the contents as unusable, so the read after a failure has no disk
    // figures either.
    std::swap(s.disk_prev, s.disk_cur);
    s.disk_prev_ok = disk_ok;

    const auto pswpout = s.swap_out.read();
    if (pswpout && s.pswpout_prev && seconds > 0) {
        // A rise from 1000 to 1300 pages over 2 s gives 150 per second. A counter that went down
        // counts as no paging instead of wrapping around.
        const std::uint64_t d = *pswpout >= *s.pswpout_prev ? *pswpout - *s.pswpout_prev : 0;
        r.pgo = to_float(static_cast<double>(d) / seconds);
    }
    // Stored even when empty, so a later reading is never divided by an interval that covers only
    // part of its change.
    s.pswpout_prev = pswpout;

    if (auto f = s.freq.read()) r.fpct = to_float(*f);
    s.temps.read(s.zones, s.hwmon);
    r.temp = sensors::hottest_zone(s.zones, s.hwmon);

    // The swap comes before the rebuild so that a new source waits one read: built during read 30,
    // it is first used in read 31.
    if (s.gpu_next) s.gpu = std::move(s.gpu_next);
    if (s.reads % gpu_rebuild_reads == 0) s.gpu_next = std::make_unique<platform::DrmGpuBusy>(s.opts.root);
    if (s.gpu) r.gpu = sensors::gpu_load(s.gpu->read());

    // Only the first device is asked. Temperature and throttling are fetched separately, so one
    // can be missing while the other is reported.
    if (s.nvml) {
        if (auto d = s.nvml->device0()) {
            if (auto t = s.nvml->temperature(*d)) r.gtemp = static_cast<float>(*t);
            if (auto m = s.nvml->throttle_reasons(*d)) r.gthr = sensors::throttle_bits(*m);
        }
    }
    return r;
}

}  // namespace tw
