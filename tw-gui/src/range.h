#pragma once
// The four ranges the window shows, each ending at the present.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tw::gui {

enum class RangeIndex : std::uint8_t { hour = 0, six_hours = 1, day = 2, week = 3 };

// Seconds from a range's end back to its start, by RangeIndex: a range is [now + offset, now].
inline constexpr std::array<std::int64_t, 4> range_offsets = {-3600, -21600, -86400, -604800};
inline constexpr std::array<std::string_view, 4> range_labels = {"1 hour", "6 hours", "24 hours", "7 days"};

constexpr std::int64_t range_offset(RangeIndex r) { return range_offsets[std::to_underlying(r)]; }
constexpr std::string_view range_label(RangeIndex r) { return range_labels[std::to_underlying(r)]; }

}  // namespace tw::gui
