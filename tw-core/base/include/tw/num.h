#pragma once
// Conversions that C++ would leave undefined: floats to integers saturate, NaN maps to 0.

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

namespace tw {

template <typename I, typename F>
constexpr I saturate_cast(F v) {
    static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
    if (std::isnan(v)) return 0;
    constexpr auto lo = std::numeric_limits<I>::min();
    constexpr auto hi = std::numeric_limits<I>::max();
    if (v <= static_cast<F>(lo)) return lo;
    // static_cast<F>(hi) may round up past hi (2^63 for int64), so compare with >=.
    if (v >= static_cast<F>(hi)) return hi;
    return static_cast<I>(v);
}

// Round to nearest (halves away from zero, as a stored-column rounding), then saturate.
template <typename I, typename F>
I round_cast(F v) {
    return saturate_cast<I>(std::round(v));
}

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Signed time arithmetic that clamps at the ends of the int64 range instead of wrapping.
constexpr std::int64_t sat_add_i64(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

constexpr std::int64_t sat_sub_i64(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The median of the values, the upper of the two middle ones for an even count; NaN for none.
// Reorders the values. The total order keeps a NaN among them from scrambling the rest.
template <typename F>
F upper_median(std::span<F> values) {
    static_assert(std::is_floating_point_v<F>);
    if (values.empty()) return std::numeric_limits<F>::quiet_NaN();
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end(), [](F a, F b) { return std::strong_order(a, b) < 0; });
    return *mid;
}

// A stored integer read back as an unsigned quantity: negative values never wrap.
constexpr std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace tw
