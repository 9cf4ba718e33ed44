#pragma once
// Small text helpers shared by both programs.

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// An ASCII decimal digit, whatever the locale says.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Not empty, and nothing but ASCII decimal digits.
constexpr bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }

// The local broken-down time of a unix second (localtime_r, so TZ decides); absent when the
// calendar cannot show it.
std::optional<std::tm> local_time(std::int64_t ts);

// The English short name of a weekday ("Sun" for 0 to "Sat" for 6, as struct tm counts them),
// whatever the locale says; empty for any other number.
std::string_view weekday_name(int tm_wday);

// Local time of a unix second as "Tue 14:03:07"; the decimal number when it cannot be shown.
std::string day_time_text(std::int64_t ts);

// The system's text for an errno value.
std::string errno_text(int err);

// The system's text for an errno value followed by " (os error {code})".
std::string os_error_text(int err);

// Equal byte for byte but for the letter case of A-Z: same length, other bytes as they are.
bool iequals_ascii(std::string_view a, std::string_view b);

// A byte count as "1.2 GB", "954 MB" or "12 KB": decimal thresholds, binary divisors.
std::string size_text(std::uint64_t bytes);

}  // namespace tw
