#include "tw/memory.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <limits>

#include "tw/num.h"

namespace tw::memory {

namespace {

constexpr double drop_ratio = 0.5;
constexpr std::size_t look_around = 10;
constexpr double median_drop_ratio = 0.5;
constexpr std::size_t min_points = 24;
constexpr std::int64_t min_span_s = 3600;
constexpr int slices = 6;
constexpr std::size_t min_per_slice = 2;
constexpr double tolerance = 0.95;
constexpr double min_growth_mib = 500;
constexpr double min_ratio = 1.5;

double median_of(std::span<double> values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end(),
                     [](double a, double b) { return std::strong_order(a, b) < 0; });
    return *mid;
}

// Median of the points [from, to), at most look_around of them.
double small_median(const std::vector<MemoryPoint>& p, std::size_t from, std::size_t to) {
    std::array<double, look_around> buf{};
    std::size_t k = 0;
    for (std::size_t i = from; i < to && k < buf.size(); ++i) buf[k++] = p[i].value;
    return median_of(std::span<double>(buf.data(), k));
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Index of the latest restart: a point below half of the one before whose next few points stay
// far below the few before it. A dip the program recovers from does not count.
std::size_t latest_restart(const std::vector<MemoryPoint>& p) {
    const std::size_t n = p.size();
    for (std::size_t i = n - 1; i >= 1; --i) {
        if (!(p[i].value < drop_ratio * p[i - 1].value)) continue;
        const double after = small_median(p, i, std::min(i + look_around, n));
        const double before = small_median(p, i >= look_around ? i - look_around : 0, i);
        if (after < median_drop_ratio * before) return i;
    }
    return 0;
}

}  // namespace

double median(std::span<const MemoryPoint> points) {
    std::vector<double> values;
    values.reserve(points.size());
    for (const auto& p : points) values.push_back(p.value);
    return median_of(values);
}

std::optional<MemoryGrowth> find_growth(std::string_view name, std::vector<MemoryPoint> points) {
    const std::size_t n = points.size();
    const std::size_t s = n >= 2 ? latest_restart(points) : 0;
    if (n - s < min_points) return std::nullopt;

    const std::int64_t first_ts = points[s].ts;
    const std::int64_t span = sat_sub(points[n - 1].ts, first_ts);
    if (span < min_span_s) return std::nullopt;

    const double width = static_cast<double>(span) / slices;
    std::array<std::vector<double>, slices> slice;
    for (auto& v : slice) v.reserve((n - s) / slices + 1);
    for (std::size_t i = s; i < n; ++i) {
        const double pos = static_cast<double>(sat_sub(points[i].ts, first_ts)) / width;
        const int k = std::clamp(saturate_cast<int>(pos), 0, slices - 1);
        slice[static_cast<std::size_t>(k)].push_back(points[i].value);
    }

    std::array<double, slices> med{};
    for (std::size_t k = 0; k < slice.size(); ++k) {
        if (slice[k].size() < min_per_slice) return std::nullopt;
        med[k] = median_of(slice[k]);
    }
    for (std::size_t k = 1; k < med.size(); ++k) {
        if (!(med[k] >= tolerance * med[k - 1])) return std::nullopt;
    }
    const double start = med.front();
    const double end = med.back();
    if (!(end - start >= min_growth_mib && end >= min_ratio * start)) return std::nullopt;

    return MemoryGrowth{std::string(name), first_ts, points[n - 1].ts, start, end};
}

}  // namespace tw::memory
