#pragma once
// One Sample of the machine per call: CPU, memory, swap, clock, disk throughput, the busiest
// programs and the sensor reading.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tw/platform/system_info.h"
#include "tw/sample.h"
#include "tw/sensors.h"

namespace tw {

class Sampler {
public:
    // Takes the first refresh of every counter, so the first sample covers the time since now.
    // top_n programs are kept per category; 0 is taken as 1.
    explicit Sampler(std::size_t top_n, SourceOptions opts = {});
    ~Sampler();  // releases the system state, then the sensors
    Sampler(Sampler&&) noexcept;
    Sampler& operator=(Sampler&&) noexcept;

    // Rates cover the time since the previous call (or the creation).
    Sample sample(std::int64_t ts);

    std::size_t top_n() const { return top_n_; }

private:
    std::chrono::nanoseconds now() const;

    std::optional<Sensors> sensors_;
    std::unique_ptr<platform::SystemInfo> system_;
    std::chrono::nanoseconds last_{0};
    std::size_t top_n_ = 1;
    MonotonicClock clock_;
};

namespace sampler {

// Seconds between two monotonic readings, 0 when the clock went back, at least 0.05 s.
double elapsed_seconds(std::chrono::nanoseconds from, std::chrono::nanoseconds to);

// Sum of the clocks divided by their count (integer division), 0 for no processor.
std::uint32_t average_mhz(std::span<const std::uint32_t> mhz);

struct Programs {
    std::vector<ProcSample> list;  // every program, one per name
    std::uint64_t disk = 0;        // sum of the programs' rates, bytes per second
};

// Groups processes into programs by exact name (UTF-8, letter case kept). Process CPU is in
// percent of one processor and becomes percent of the machine with cpus processors.
Programs group_programs(std::span<const platform::ProcessInfo> processes, std::size_t cpus, double seconds);

// The programs among the first top_n of CPU, then disk, then memory with a value above 0 there,
// in list order.
std::vector<ProcSample> keep_busiest(std::vector<ProcSample> programs, std::size_t top_n);

}  // namespace sampler

}  // namespace tw
