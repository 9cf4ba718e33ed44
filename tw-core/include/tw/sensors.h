#pragma once
// The optional readings of a sample: power, temperature, clock share, disks, paging, GPU load
// and the NVIDIA GPU's temperature and throttling; the decisions that turn the platform's
// figures into those readings; and the sensor report in plain English.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw/platform/sensor_sources.h"
#include "tw/sample.h"

namespace tw {

// Monotonic time since an arbitrary start.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;

// Where the machine is read from: tests point the root at a fake tree, drive the clock and
// name another NVIDIA library.
struct SourceOptions {
    std::string root = "/";
    MonotonicClock clock;  // empty: std::chrono::steady_clock
    std::string nvml_library = platform::NvmlSession::default_library;
};

class Sensors {
public:
    // Finds the sources and takes the first snapshot of the rate figures, so the first read
    // covers the time since opening. Cannot fail: what does not work stays absent.
    static Sensors open(SourceOptions opts = {});
    ~Sensors();  // closes the sources, then ends the NVIDIA session
    Sensors(Sensors&&) noexcept;
    Sensors& operator=(Sensors&&) noexcept;

    SensorReading read();

    bool has_nvml() const;
    // Name of the monitored NVIDIA GPU (device 0), when the library is loaded and names it.
    std::optional<std::string> nvidia_gpu_name();

private:
    struct State;
    explicit Sensors(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

namespace sensors {

struct PowerFields {
    std::optional<bool> ac;
    std::optional<std::uint8_t> batt;
    std::optional<bool> saver;
    friend bool operator==(const PowerFields&, const PowerFields&) = default;
};
// No status (it could not be read) or no system battery: all three absent, also on mains.
// Otherwise `ac` is the mains state when known, `batt` the charge when it is a percentage, and
// `saver` always present.
PowerFields power_fields(const std::optional<platform::PowerStatus>& status);

// Busy percent of the busiest single disk, clamped to 0..100; a figure that is not a number is
// skipped. Absent without any disk figure.
std::optional<float> busiest_disk(std::span<const double> busy);

// Hottest temperature in deg C within 10..130 (inclusive). The hwmon values count only when
// there is no zone value at all, so zones all outside the window give none.
std::optional<float> hottest_zone(std::span<const double> zones, std::span<const double> hwmon);

// Busy percent of the busiest GPU card, capped at 100; a negative figure or one that is not a
// number counts as 0. Absent without any card figure.
std::optional<float> gpu_load(std::span<const double> card_busy);

// The throttle bits of an NVIDIA clock-throttle reason mask, as the library reports it.
GpuThrottleBits throttle_bits(std::uint64_t reasons);

struct SensorRow {
    std::string_view label;
    std::optional<std::string> value;  // absent: not available
    friend bool operator==(const SensorRow&, const SensorRow&) = default;
};

// The ten rows, in their fixed order.
std::vector<SensorRow> report(const SensorReading& r);

}  // namespace sensors

}  // namespace tw
