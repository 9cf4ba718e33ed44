#pragma once
// Steady memory growth of one program (a possible leak) since its latest restart.

#include <array>
#include <cstddef>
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

// find_growth fed one point at a time, so that a long window need not be kept as a list: only
// the points since the latest restart found so far are kept, packed into a few bytes each.
class GrowthTracker {
public:
    // Points looked at on either side of a possible restart.
    static constexpr std::size_t look = 10;

    void add(std::int64_t ts, double value);
    // The answer of find_growth over every point added. Once per tracker.
    std::optional<MemoryGrowth> finish(std::string_view name);

private:
    struct Candidate {
        std::size_t index;
        double before;  // median of up to `look` points before it
    };
    void judge(const Candidate& c, std::size_t after_count);
    void restart_at(std::size_t index);
    void pack(std::int64_t ts, double value);

    std::size_t count_ = 0;
    std::array<double, look> recent_{};  // the latest points' values, by count modulo look
    std::array<Candidate, look> waiting_{};
    std::size_t waiting_first_ = 0, waiting_n_ = 0;
    std::size_t start_ = 0;  // index of the latest restart, and of the first packed point

    std::vector<std::uint8_t> packed_;
    std::size_t packed_n_ = 0;
    std::int64_t last_ts_ = 0;
    std::int64_t last_whole_ = 0;
};

// Points in ascending ts order. Nothing when the memory did not grow steadily over at least an
// hour since the latest restart.
std::optional<MemoryGrowth> find_growth(std::string_view name, std::vector<MemoryPoint> points);

}  // namespace memory
}  // namespace tw
