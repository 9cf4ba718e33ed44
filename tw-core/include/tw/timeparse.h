#pragma once
// Lengths of time typed by the user ("10m", "90 secs") and the moment of `tw why`
// ("now", "10m ago", "15:40", "15:40:30") read in the local time zone.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tw::timeparse {

// Whole seconds of a count with unit s, m or h (sec, secs, min, mins, hr, hrs). The error is a
// message meant to be shown as is.
std::expected<std::int64_t, std::string> parse_duration(std::string_view text);

// The unix second meant by WHEN, given the current unix second now_s (read once by the caller).
// A time of day is today's when that is not later than now, else yesterday's; in a repeated hour
// it is the first occurrence. Local time follows TZ.
std::expected<std::int64_t, std::string> parse_when(std::string_view when, std::int64_t now_s);

}  // namespace tw::timeparse
