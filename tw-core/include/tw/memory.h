#pragma once
// Steady memory growth of one program (a possible leak) since its latest restart.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// One sample in which the program was listed.
struct MemoryPoint {
    std::int64_t ts = 0;  // unix seconds
    double value = 0;     // MiB
};

struct MemoryGrowth {
    std::string name;
    std::int64_t from_ts = 0;  // first point of the examined stretch
    std::int64_t to_ts = 0;    // last point
    double start = 0;          // MiB, median of the first sixth
    double end = 0;            // MiB, median of the last sixth
};

namespace memory {

// The value at index k/2 of the k values sorted under the IEEE-754 total order (the upper middle
// for an even count, no averaging). NaN for an empty run.
double median(std::span<const MemoryPoint> points);

// Points in ascending ts order. Nothing when the memory did not grow steadily over at least an
// hour since the latest restart.
std::optional<MemoryGrowth> find_growth(std::string_view name, std::vector<MemoryPoint> points);

}  // namespace memory
}  // namespace tw
