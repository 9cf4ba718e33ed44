/*
 * Turns user text into seconds: parse_duration reads a count with a unit, and parse_when resolves
 * "now", an "ago" phrase or a clock reading to an epoch second. Both trim and lower-case the text
 * first and return failures as a message for the user. A clock reading goes through
 * read_time_of_day, then the two civil-date conversions and earliest_instant, which is tried for
 * today and, if that lies ahead or doesn't exist, for yesterday.
 */
#include "tw/timeparse.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::timeparse {

namespace {

std::string normalise(std::string_view s) { return unicode::lower(unicode::trim(s)); }

std::string not_a_duration(std::string_view t) {
    return fmt::format("'{}' is not a valid duration, try 30s, 10m or 2h", t);
}

// Zero means an unknown or empty unit, which parse_duration tests for before it multiplies.
std::int64_t unit_seconds(std::string_view unit) {
    if (unit == "s" || unit == "sec" || unit == "secs") return 1;
    if (unit == "m" || unit == "min" || unit == "mins") return 60;
    if (unit == "h" || unit == "hr" || unit == "hrs") return 3600;
    return 0;
}

struct TimeOfDay {
    int h = 0, m = 0, s = 0;
};

// "H:M:S" or "H:M", each field one or two ASCII digits, nothing around them.
std::optional<TimeOfDay> read_time_of_day(std::string_view t) {
    int fields[3] = {0, 0, 0};
    int count = 0;
    std::size_t i = 0;
    for (;;) {
        const std::size_t start = i;
        // A field takes at most two digits, so "123:00" stops at the 3, which is not a colon, and
        // is refused.
        int v = 0;
        while (i < t.size() && i - start < 2 && is_digit(t[i])) v = v * 10 + (t[i++] - '0');
        // Catches empty text and a missing field, as in "15:" or "15::30".
        if (i == start) return std::nullopt;
        fields[count++] = v;
        if (i == t.size()) break;
        // count has already been raised for this field, so 3 here means a colon after the seconds.
        // Refusing it keeps the write to fields[count++] inside the array.
        if (t[i] != ':' || count == 3) return std::nullopt;
        ++i;
    }
    if (count < 2) return std::nullopt;
    TimeOfDay tod{fields[0], fields[1], fields[2]};
    if (tod.h > 23 || tod.m > 59 || tod.s > 59) return std::nullopt;
    return tod;
}

struct Date {
    std::int64_t y = 0;
    int m = 1, d = 1;  // 1-based month and day
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(Date date) {
    // January and February count as the end of the previous year, which puts the leap day last in
    // the shifted year.
    const std::int64_t y = date.y - (date.m <= 2 ? 1 : 0);
    // Division truncates toward zero, so negative years are shifted first to round down: y = -1
    // gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (date.m + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + date.d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, using the same March-based year and 400-year eras.
Date civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The corrections take out leap days before dividing. Without them the last day of an era, doe
    // 146096, would give year 400 instead of 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return Date{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// struct tm keeps the year as an int counted from 1900, so a year outside this range cannot be
// expressed in it.
bool tm_year_fits(std::int64_t y) { return y - 1900 >= INT_MIN && y - 1900 <= INT_MAX; }

// The earliest instant whose local clock reads `date` at `tod`; none in a skipped hour.
std::optional<std::int64_t> earliest_instant(Date date, TimeOfDay tod) {
    // The clock reading taken as if it were UTC; an instant showing it is u minus the offset in
    // effect then. Offsets in use within a day either side cover every transition near u.
    const std::int64_t u = days_from_civil(date) * 86400 + tod.h * 3600 + tod.m * 60 + tod.s;
    std::optional<std::int64_t> best;
    for (const std::int64_t probe : {u - 86400, u - 43200, u, u + 43200, u + 86400}) {
        const auto at_probe = local_time(probe);
        if (!at_probe) continue;
        // With an offset of 7200, a reading of 15:40 gives the candidate 13:40 UTC.
        const std::int64_t t = u - at_probe->tm_gmtoff;
        const auto at_t = local_time(t);
        if (!at_t) continue;
        // The offset came from the probe and may not apply at t, so the candidate must convert
        // back to the wanted reading. In a skipped hour no candidate does, and best stays empty.
        const bool shows = at_t->tm_year + std::int64_t{1900} == date.y && at_t->tm_mon + 1 == date.m &&
                           at_t->tm_mday == date.d && at_t->tm_hour == tod.h && at_t->tm_min == tod.m &&
                           at_t->tm_sec == tod.s;
        // When clocks go back, one reading occurs twice and both instants match; the smaller is
        // kept.
        if (shows && (!best || t < *best)) best = t;
    }
    return best;
}

}  // namespace

std::expected<std::int64_t, std::string> parse_duration(std::string_view text) {
    const std::string t = normalise(text);
    std::size_t run = 0;
    while (run < t.size() && is_digit(t[run])) ++run;
    // Empty text also ends here, as run and the size are both 0, so this test has to come before
    // the one for run == 0.
    if (run == t.size()) return std::unexpected(fmt::format("'{}' needs a unit (s, m or h), e.g. 30s or 10m", t));
    // No leading digit, which also refuses signs: a result is never negative.
    if (run == 0) return std::unexpected(not_a_duration(t));

    std::int64_t count = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + run, count);
    // The run holds digits only, so this catches a count too large for 64 bits.
    if (ec != std::errc{} || end != t.data() + run) return std::unexpected(not_a_duration(t));

    // The trim accepts "10 m". For "1.5h" the unit is ".5h", which is unknown.
    const std::int64_t per = unit_seconds(unicode::trim(std::string_view(t).substr(run)));
    if (per == 0) return std::unexpected(fmt::format("unknown unit in '{}', use s, m or h", t));

    std::int64_t seconds = 0;
    if (__builtin_mul_overflow(count, per, &seconds)) return std::unexpected(not_a_duration(t));
    return seconds;
}

std::expected<std::int64_t, std::string> parse_when(std::string_view when, std::int64_t now_s) {
    tzset();  // pick up a changed TZ; localtime_r alone need not
    const std::string t = normalise(when);
    if (t.empty() || t == "now") return now_s;

    if (t.ends_with("ago")) {
        // Only "ago" is cut off; the space left in "10m " goes with parse_duration's own trim. A
        // bare "ago" gets the missing-unit message.
        const auto d = parse_duration(std::string_view(t).substr(0, t.size() - 3));
        if (!d) return std::unexpected(d.error());
        std::int64_t back = 0;
        // A result that fits 64 bits may still have no local time, so that is checked as well.
        if (__builtin_sub_overflow(now_s, *d, &back) || !local_time(back)) {
            return std::unexpected(fmt::format("'{}' is too far back", t));
        }
        return back;
    }

    const auto tod = read_time_of_day(t);
    if (!tod) {
        return std::unexpected(fmt::format("couldn't understand '{}'. Try 15:40, 15:40:30, \"10m ago\" or now", when));
    }

    // A whole-second candidate is not later than now exactly when it is not later than now_s,
    // so the fraction of the current second never matters.
    const auto now_local = local_time(now_s);
    if (!now_local) return std::unexpected(std::string("date out of range"));
    const Date today{now_local->tm_year + std::int64_t{1900}, now_local->tm_mon + 1, now_local->tm_mday};
    // At 10:00, "15:40" lies ahead today and falls through to yesterday, while "09:00" is answered
    // here.
    if (const auto c = earliest_instant(today, *tod); c && *c <= now_s) return *c;

    const Date yesterday = civil_from_days(days_from_civil(today) - 1);
    // Today can be the first day of the lowest year struct tm can hold, and yesterday then falls
    // outside it.
    if (!tm_year_fits(yesterday.y)) return std::unexpected(std::string("date out of range"));
    const auto c = earliest_instant(yesterday, *tod);
    if (!c) return std::unexpected(fmt::format("'{}' doesn't exist on that day (daylight saving gap)", when));
    return *c;
}

}  // namespace tw::timeparse
