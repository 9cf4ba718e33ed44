#pragma once
// Who used the CPU, the hot time, the battery and the memory over a window of samples.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
    double hot_s = 0;  // seconds at 80 C or more
    double battery_cpu_s = 0;
    double covered_s = 0;  // sum of the sample weights
};

// A program's share of a total, in percent.
struct CpuShare {
    std::string name;
    double percent = 0;
};

namespace blame {

// Small ids for program names, 0, 1, 2, ... in the order the names first come.
class ProgramIds {
public:
    std::uint32_t id(std::string_view name);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
};

// The report built one sample at a time, in ascending ts order, keeping only one row per program
// and the latest sample (whose weight waits for the next one's ts). `ids[k]` is the id of the
// sample's k-th program, from one ProgramIds for the whole pass, so that several reports over
// one pass look each name up once.
class Accumulator {
public:
    void add(const Sample& s, std::span<const std::uint32_t> ids);
    BlameReport finish();

private:
    struct Listed {
        std::uint32_t row;
        double cpu;
        double mib;
    };
    void settle(double w);

    BlameReport r_;
    std::vector<double> weighted_mib_, listed_s_;  // by row
    std::vector<std::uint32_t> row_of_;            // by id
    bool waiting_ = false;
    std::int64_t ts_ = 0;
    double cpu_ = 0;
    double denom_ = 1;
    bool hot_ = false;
    bool on_battery_ = false;
    std::vector<Listed> listed_;
};

// Samples in ascending ts order. Each weighs the seconds to the next one, 0..60; the last weighs 1.
BlameReport blame(std::span<const Sample> samples);

// cpu_s / total * 100 per row, in the rows' order. The total is not guarded.
std::vector<CpuShare> shares(std::span<const BlameRow> rows, double total);

}  // namespace blame
}  // namespace tw
