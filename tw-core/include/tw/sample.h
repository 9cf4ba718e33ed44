#pragma once
// The records of one recorded second: machine vitals, optional sensor readings, busiest programs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw {

// Why the first NVIDIA GPU is slowed: a bit set.
struct GpuThrottleBits {
    static constexpr std::uint8_t heat = 1;       // software or hardware thermal slowdown
    static constexpr std::uint8_t power_cap = 2;  // software power cap or hardware power brake
    static constexpr std::uint8_t hw_slowdown = 4;

    std::uint8_t bits = 0;

    constexpr bool contains(std::uint8_t b) const { return (bits & b) != 0; }
    friend constexpr bool operator==(GpuThrottleBits, GpuThrottleBits) = default;
};

// The optional readings of a sample. Absent means the machine does not offer it or it could
// not be read this time; it is never replaced by 0.
struct SensorReading {
    std::optional<bool> ac;            // true on mains power
    std::optional<std::uint8_t> batt;  // battery charge, percent
    std::optional<bool> saver;         // Battery Saver on
    std::optional<float> temp;         // hottest thermal zone, deg C, 10..130
    std::optional<float> fpct;         // clock as percent of rated maximum, not clamped
    std::optional<float> gpu;          // busiest GPU engine type, percent
    std::optional<float> gtemp;        // first NVIDIA GPU, deg C
    std::optional<GpuThrottleBits> gthr;
    std::optional<float> dq;     // disk queue length, requests
    std::optional<float> dlat;   // ms per disk transfer
    std::optional<float> pgo;    // pages written out per second
    std::optional<float> dbusy;  // busiest physical disk, percent

    friend bool operator==(const SensorReading&, const SensorReading&) = default;
};

// One kept program of a sample.
struct ProcSample {
    std::string name;        // image name as the system reports it, UTF-8
    std::uint32_t n = 1;     // processes with that name
    float cpu = 0;           // percent of the whole machine
    std::uint64_t disk = 0;  // bytes per second read and written
    std::uint64_t mem = 0;   // resident bytes

    friend bool operator==(const ProcSample&, const ProcSample&) = default;
};

struct Sample {
    std::int64_t ts = 0;          // unix seconds, UTC
    float cpu = 0;                // percent, 0..100
    std::uint64_t mem_used = 0;   // bytes
    std::uint64_t mem_total = 0;  // bytes
    std::uint64_t swap_used = 0;  // bytes
    std::uint32_t mhz = 0;        // average current clock
    std::uint64_t disk = 0;       // bytes per second, all processes
    SensorReading sensors;
    std::vector<ProcSample> procs;  // order carries no meaning

    friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace tw
