/*
 * Pins the exact text or value that small formatting and number helpers give, chiefly at the edges
 * where rounding, overflow or a time zone changes the answer. The table tests stream the input of
 * each row, so a failure names the row that broke. The clock-text test also changes the
 * process-wide TZ variable.
 */
#include "tw/text.h"
#include "tw/num.h"
#include "tw/version.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

// The unit is picked by powers of ten but the number is divided by powers of two, so 1,000,000
// bytes is already MB (0.95, shown as 1) and 1,000,000,000 shows as 0.9 GB.
TEST(SizeText, DecimalThresholdsBinaryDivisors) {
    struct Case {
        std::uint64_t bytes;
        const char* want;
    };
    const Case cases[] = {
        {0, "0 KB"},
        {512, "0 KB"},  // 0.5 rounds to even
        {1536, "2 KB"},
        {999'999, "977 KB"},
        {1'000'000, "1 MB"},
        {999'999'999, "954 MB"},
        {1'000'000'000, "0.9 GB"},
        {1073741824ULL * 16, "16.0 GB"},
        {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::size_text(c.bytes), c.want) << c.bytes;
}

// English whatever the locale; a number struct tm never holds names nothing.
TEST(WeekdayName, EnglishShortNamesFromSunday) {
    struct Case {
        int wday;
        const char* want;
    };
    const Case cases[] = {
        {0, "Sun"}, {1, "Mon"}, {2, "Tue"}, {3, "Wed"}, {4, "Thu"}, {5, "Fri"}, {6, "Sat"}, {-1, ""}, {7, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::weekday_name(c.wday), c.want) << c.wday;
}

TEST(DayTimeText, LocalWeekdayAndClock) {
    setenv("TZ", "UTC0", 1);
    // The C library caches the zone, so each change of TZ needs tzset before local times follow
    // it.
    tzset();
    EXPECT_EQ(tw::day_time_text(0), "Thu 00:00:00");
    EXPECT_EQ(tw::day_time_text(1'700'000'000), "Tue 22:13:20");
    // POSIX offsets count westward: EST5 is five hours behind UTC, which moves the epoch back to
    // Wednesday evening.
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(tw::day_time_text(0), "Wed 19:00:00");
    // Out of the range of the calendar: the number itself.
    EXPECT_EQ(tw::day_time_text(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
    setenv("TZ", "UTC", 1);
    tzset();
}

// Only ASCII digits count: pids, card numbers and command-line numbers are read as ASCII.
TEST(AllDigits, AsciiDigitsOnlyAndNeverEmpty) {
    struct Case {
        const char* text;
        bool want;
    };
    const Case cases[] = {
        {"", false},         {"0", true},   {"0071", true},          {"12a", false},
        {" 1", false},       {"-1", false}, {"\xef\xbc\x95", false},  // a full-width five
        {"\xd9\xa3", false},                                          // an Arabic-Indic three
    };
    for (const auto& c : cases) EXPECT_EQ(tw::all_digits(c.text), c.want) << '"' << c.text << '"';
}

TEST(Num, SaturatingConversions) {
    // Converting NaN or an out-of-range double to an integer is undefined in C++, so these results
    // must come from explicit checks.
    EXPECT_EQ(tw::saturate_cast<std::uint32_t>(std::nan("")), 0u);
    EXPECT_EQ(tw::saturate_cast<std::uint32_t>(-5.0), 0u);
    EXPECT_EQ(tw::saturate_cast<std::uint32_t>(1e20), std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(tw::saturate_cast<std::int64_t>(1e30), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(tw::saturate_cast<std::int64_t>(-1e30), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(tw::saturate_cast<std::int64_t>(std::numeric_limits<double>::infinity()),
              std::numeric_limits<std::int64_t>::max());
    // Halves go away from zero here; rounding to even would give 122.
    EXPECT_EQ(tw::round_cast<std::int64_t>(122.5), 123);
    EXPECT_EQ(tw::sat_add(std::numeric_limits<std::uint64_t>::max(), 1), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(tw::non_negative(-3), 0u);
}

// Raising the project version means changing this literal too.
TEST(Version, IsProjectVersion) { EXPECT_STREQ(tw::version, "0.5.1"); }

}  // namespace
