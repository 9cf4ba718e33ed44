/*
 * Turns a requested recording interval into deadlines on the monotonic clock. The interval is
 * checked once by recorder_interval; a recording loop then advances its deadline with
 * next_deadline and sleeps in slices from wait_step. No state is kept here, so the caller passes
 * in the clock reading and the previous deadline.
 */
#include "schedule.h"

#include <algorithm>

#include <fmt/format.h>

namespace tw::cli {

using namespace std::chrono_literals;

namespace {

// a + b on the clock, or the clock's last instant when that would overflow.
MonoClock::time_point add_saturating(MonoClock::time_point a, std::chrono::seconds b) {
    const auto room = MonoClock::time_point::max() - a;
    // The remaining room is cut to whole seconds, so the comparison errs towards saturating just
    // before the clock's end.
    if (b >= std::chrono::duration_cast<std::chrono::seconds>(room)) return MonoClock::time_point::max();
    return a + b;
}

}  // namespace

std::expected<std::chrono::seconds, std::string> recorder_interval(std::uint64_t requested, MonoClock::time_point now) {
    const std::uint64_t secs = std::max<std::uint64_t>(requested, 1);
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(MonoClock::time_point::max() - now);
    if (room.count() <= 0 || secs >= static_cast<std::uint64_t>(room.count())) {
        // Since secs equal to the room is refused too, the largest accepted interval is room - 1.
        return std::unexpected(
            fmt::format("the interval {}s is too long: the clock can't schedule a sample that far ahead (at most {}s)",
                        requested, std::max<std::int64_t>(room.count() - 1, 0)));
    }
    return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

MonoClock::time_point next_deadline(MonoClock::time_point deadline, MonoClock::time_point now,
                                    std::chrono::seconds interval) {
    const auto next = add_saturating(deadline, interval);
    // With deadline 10 s and interval 5 s, now = 12 gives 15, while now = 17 gives 22.
    if (next < now) return add_saturating(now, interval);
    return next;
}

MonoClock::duration wait_step(MonoClock::time_point deadline, MonoClock::time_point now) {
    if (now >= deadline) return MonoClock::duration::zero();
    return std::min<MonoClock::duration>(deadline - now, 100ms);
}

}  // namespace tw::cli
