#pragma once
// What the charts and the heat page draw of a range: its samples reduced to at most 1200 points,
// and its temperature statistics. Both are made from the few fields of each sample they read,
// which the loader keeps for the range between refreshes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tw/sample.h"

namespace tw::gui {

// What the points and the heat summary read of one sample.
struct ChartSample {
    std::int64_t ts = 0;
    double mem_pct = 0;  // share of memory in use; 0 without a total
    double disk_mb = 0;  // MiB/s
    float cpu = 0;
    std::optional<float> gpu;
    std::optional<float> temp;
    std::optional<float> gtemp;
    std::optional<float> fpct;

    friend bool operator==(const ChartSample&, const ChartSample&) = default;
};

ChartSample chart_sample(const Sample& s);
std::vector<ChartSample> chart_samples(std::span<const Sample> samples);

// One bucket of consecutive samples.
struct ChartPoint {
    double ts = 0;                // mean of the samples' times
    double cpu = 0;               // largest CPU load, percent, never below 0
    double mem_pct = 0;           // mean share of memory in use; a sample without a total adds 0
    double disk_mb = 0;           // largest disk throughput, MiB/s, never below 0
    std::optional<double> gpu;    // largest GPU load among the samples that have one
    std::optional<double> temp;   // largest temperature, deg C
    std::optional<double> gtemp;  // largest GPU temperature, deg C
    std::optional<double> fpct;   // smallest share of maximum frequency

    friend bool operator==(const ChartPoint&, const ChartPoint&) = default;
};

struct HeatSummary {
    std::optional<float> peak_c;
    std::optional<std::int64_t> peak_ts;  // first sample that reached peak_c
    std::optional<float> idle_typical_c;  // median while idle, from 30 idle readings on
    std::int64_t hot80_s = 0;             // weighted seconds at 80 C or more
    std::int64_t hot90_s = 0;
    std::int64_t hot95_s = 0;
    std::int64_t slowed_hot_s = 0;  // at 80 C or more, under 70 % of full speed, CPU at 30 % or more

    friend bool operator==(const HeatSummary&, const HeatSummary&) = default;
};

inline constexpr std::size_t max_chart_points = 1200;

// Samples per bucket: the smallest size that gives at most 1200 buckets.
std::size_t bucket_size(std::size_t n);

// The samples (oldest first) in buckets of bucket_size(n); the last bucket takes what is left.
std::vector<ChartPoint> downsample(std::span<const ChartSample> samples);
std::vector<ChartPoint> downsample(std::span<const Sample> samples);

HeatSummary heat_summary(std::span<const ChartSample> samples);
HeatSummary heat_summary(std::span<const Sample> samples);

}  // namespace tw::gui
