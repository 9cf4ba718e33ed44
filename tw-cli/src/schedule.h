#pragma once
// The recorder's timetable: whole intervals from the start, missed slots skipped, never a burst.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace tw::cli {

using MonoClock = std::chrono::steady_clock;

// The interval the recorder uses: 0 is raised to 1. Refused when one interval after `now` lies
// beyond what the monotonic clock can represent.
std::expected<std::chrono::seconds, std::string> recorder_interval(std::uint64_t requested, MonoClock::time_point now);

// One interval after the previous deadline; when that is already past, one interval after now.
// Saturates at the clock's end instead of overflowing.
MonoClock::time_point next_deadline(MonoClock::time_point deadline, MonoClock::time_point now,
                                    std::chrono::seconds interval);

// How long to sleep before looking at the clock and the stop flag again: at most 100 ms.
MonoClock::duration wait_step(MonoClock::time_point deadline, MonoClock::time_point now);

}  // namespace tw::cli
