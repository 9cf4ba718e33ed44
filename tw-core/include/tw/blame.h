#pragma once
// Who used the CPU, the hot time, the battery and the memory over a window of samples.

#include <span>
#include <string>
#include <vector>

#include "tw/sample.h"

namespace tw {

struct BlameRow {
    std::string name;
    double cpu_s = 0;          // full-CPU seconds
    double hot_s = 0;          // part of the machine's hot seconds
    double battery_cpu_s = 0;  // full-CPU seconds on battery
    double mem_mb = 0;         // MiB, averaged over the time it was listed
};

struct BlameReport {
    std::vector<BlameRow> rows;  // by cpu_s, descending
    double cpu_s = 0;
    double hot_s = 0;            // seconds at 80 C or more
    double battery_cpu_s = 0;
    double covered_s = 0;        // sum of the sample weights
};

// A program's share of a total, in percent.
struct CpuShare {
    std::string name;
    double percent = 0;
};

namespace blame {

// Samples in ascending ts order. Each weighs the seconds to the next one, 0..60; the last weighs 1.
BlameReport blame(std::span<const Sample> samples);

// cpu_s / total * 100 per row, in the rows' order. The total is not guarded.
std::vector<CpuShare> shares(std::span<const BlameRow> rows, double total);

}  // namespace blame
}  // namespace tw
