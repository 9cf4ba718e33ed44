/*
 * Checks how typed durations and moments become seconds, and the exact message given when they
 * can't. Durations are tested alone first, then moments, which also take a duration followed by
 * "ago". Each moment case passes its own "now", so results don't depend on the real clock, but
 * they do depend on TZ, which the fixture saves and restores around each test. Expected moments
 * are built from UTC fields, apart from the zone rules being tested.
 */
#include "tw/timeparse.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using tw::timeparse::parse_duration;
using tw::timeparse::parse_when;

// These tails start with the closing quote, so a case puts the opening quote and the quoted input
// in front: "'10" + needs_unit.
const std::string not_valid = "' is not a valid duration, try 30s, 10m or 2h";
const std::string needs_unit = "' needs a unit (s, m or h), e.g. 30s or 10m";
const std::string unknown_unit = "', use s, m or h";

// Quotes the text as typed, outer spaces and capitals included, whereas duration errors quote it
// trimmed and lower-cased.
std::string understand(const std::string& when) {
    return "couldn't understand '" + when + "'. Try 15:40, 15:40:30, \"10m ago\" or now";
}

std::string gap(const std::string& when) { return "'" + when + "' doesn't exist on that day (daylight saving gap)"; }

// The message depends on how far the text gets: no leading ASCII digits is not valid, digits alone
// need a unit, and digits with other text name an unknown unit. A count too big for 64 bits is not
// valid even before an unknown unit, as "99999999999999999999xyz" shows. The largest whole hour
// count is 2562047788015215, which gives 9223372036854774000 seconds; one hour more passes the
// limit of 9223372036854775807.
TEST(ParseDuration, FormsAndMessages) {
    struct Case {
        const char* in;
        // Empty means the parse must fail, and only then is error compared.
        std::optional<std::int64_t> seconds;
        std::string error;
    };
    const Case cases[] = {
        {"10m", 600, ""},
        {" 10M ", 600, ""},
        {"0s", 0, ""},
        {"90 secs", 90, ""},
        {"2h", 7200, ""},
        {"1hr", 3600, ""},
        {"3hrs", 10800, ""},
        {"5 mins", 300, ""},
        {"1 min", 60, ""},
        {"1sec", 1, ""},
        {"007s", 7, ""},
        {"10 SECS", 10, ""},
        {"\u30005\u2003m\u00a0", 300, ""},  // Unicode white space around and inside
        {"9223372036854775807s", 9223372036854775807LL, ""},
        {"2562047788015215h", 2562047788015215LL * 3600, ""},
        {"10", std::nullopt, "'10" + needs_unit},
        {" 10 ", std::nullopt, "'10" + needs_unit},
        {"", std::nullopt, "'" + needs_unit},
        {" \t ", std::nullopt, "'" + needs_unit},
        {"m", std::nullopt, "'m" + not_valid},
        {"-5m", std::nullopt, "'-5m" + not_valid},
        {"+5m", std::nullopt, "'+5m" + not_valid},
        {"ten minutes", std::nullopt, "'ten minutes" + not_valid},
        {"\u0661\u0660m", std::nullopt, "'\u0661\u0660m" + not_valid},  // only ASCII digits count
        {"1.5h", std::nullopt, "unknown unit in '1.5h" + unknown_unit},
        {"10 minutes", std::nullopt, "unknown unit in '10 minutes" + unknown_unit},
        {"5 minutes", std::nullopt, "unknown unit in '5 minutes" + unknown_unit},
        {"1m30s", std::nullopt, "unknown unit in '1m30s" + unknown_unit},
        {"3d", std::nullopt, "unknown unit in '3d" + unknown_unit},
        {"500ms", std::nullopt, "unknown unit in '500ms" + unknown_unit},
        {"10MS", std::nullopt, "unknown unit in '10ms" + unknown_unit},  // quoted lower-cased
        {"99999999999999999999s", std::nullopt, "'99999999999999999999s" + not_valid},
        {"99999999999999999999xyz", std::nullopt, "'99999999999999999999xyz" + not_valid},
        // The count fits but the product does not.
        {"2562047788015216h", std::nullopt, "'2562047788015216h" + not_valid},
        {"153722867280912931m", std::nullopt, "'153722867280912931m" + not_valid},
    };
    for (const auto& c : cases) {
        const auto got = parse_duration(c.in);
        if (c.seconds) {
            // A fatal check, because reading the value of a failed result on the next line would
            // be undefined. It ends the whole test, so later rows don't run.
            ASSERT_TRUE(got.has_value()) << "'" << c.in << "': " << got.error();
            EXPECT_EQ(*got, *c.seconds) << "'" << c.in << "'";
        } else {
            ASSERT_FALSE(got.has_value()) << "'" << c.in << "' gave " << *got;
            EXPECT_EQ(got.error(), c.error) << "'" << c.in << "'";
        }
    }
}

// Sets TZ for one test and puts the previous value back.
class LocalZone : public ::testing::Test {
protected:
    // Copies the text, since a later setenv may invalidate the pointer from getenv. An unset
    // variable stays distinct from an empty one.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    // Runs even after a fatal failure in the test body, so a failed case can't leak its zone into
    // later tests.
    void TearDown() override {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// timegm reads the fields as UTC whatever TZ says, so expected values don't go through the
// local-time rules under test. Years count from 1900 and months from 0: June 2024 is stored as 124
// and 5.
std::int64_t utc(int y, int mon, int d, int h, int m, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return timegm(&tm);
}

struct WhenCase {
    const char* when;
    std::optional<std::int64_t> want;
    std::string error;
};

// A fatal failure here returns only from this helper, so the caller goes on to its remaining
// cases.
void check(const WhenCase& c, std::int64_t now) {
    const auto got = parse_when(c.when, now);
    if (c.want) {
        ASSERT_TRUE(got.has_value()) << "'" << c.when << "': " << got.error();
        EXPECT_EQ(*got, *c.want) << "'" << c.when << "' at " << now;
    } else {
        ASSERT_FALSE(got.has_value()) << "'" << c.when << "' gave " << *got;
        EXPECT_EQ(got.error(), c.error) << "'" << c.when << "'";
    }
}

// One hour ahead of UTC, two in summer, from the last Sunday of March at 02:00 to the last Sunday
// of October at 03:00. Spelling the rule out avoids needing a zone database.
constexpr const char* central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST_F(LocalZone, WhenOnAnOrdinaryDay) {
    zone(central_europe);
    const std::int64_t now = utc(2024, 6, 12, 13, 40, 30);  // 15:40:30 CEST
    // A clock time means its latest occurrence not after now: 15:40:30 is this very second, while
    // 15:40:31 is still ahead and so falls on June 11. The "ago" ending is cut off before the rest
    // is read as a duration, hence "chicago" complains about "chic".
    const WhenCase cases[] = {
        {"now", now, ""},
        {" NOW ", now, ""},
        {"", now, ""},
        {"  ", now, ""},
        {"15:40", utc(2024, 6, 12, 13, 40, 0), ""},
        {"15:40:30", now, ""},  // not later than now: today
        {"15:40:31", utc(2024, 6, 11, 13, 40, 31), ""},
        {"15:41", utc(2024, 6, 11, 13, 41, 0), ""},
        {"9:5", utc(2024, 6, 12, 7, 5, 0), ""},
        {"09:05:07", utc(2024, 6, 12, 7, 5, 7), ""},
        {"0:0", utc(2024, 6, 11, 22, 0, 0), ""},         // local midnight today
        {"23:59:59", utc(2024, 6, 11, 21, 59, 59), ""},  // yesterday
        {"\u00a015:40\t", utc(2024, 6, 12, 13, 40, 0), ""},
        {"10m ago", now - 600, ""},
        {"10M AGO", now - 600, ""},
        {"10mago", now - 600, ""},
        {"2h ago", now - 7200, ""},
        {"0s ago", now, ""},
        {"ago", std::nullopt, "'" + needs_unit},
        {" AGO", std::nullopt, "'" + needs_unit},
        {"5 minutes ago", std::nullopt, "unknown unit in '5 minutes" + unknown_unit},
        {"-5m ago", std::nullopt, "'-5m" + not_valid},
        {"chicago", std::nullopt, "'chic" + not_valid},
        {"24:00", std::nullopt, understand("24:00")},
        {"15:60", std::nullopt, understand("15:60")},
        {"15:40:60", std::nullopt, understand("15:40:60")},
        {" Noon ", std::nullopt, understand(" Noon ")},
        {"123:00", std::nullopt, understand("123:00")},
        {"15:040", std::nullopt, understand("15:040")},
        {"15:40:", std::nullopt, understand("15:40:")},
        {":40", std::nullopt, understand(":40")},
        {"15", std::nullopt, understand("15")},
        {"1:2:3:4", std::nullopt, understand("1:2:3:4")},
        {"+9:05", std::nullopt, understand("+9:05")},
        {"15.40", std::nullopt, understand("15.40")},
        {"3 PM", std::nullopt, understand("3 PM")},
    };
    for (const auto& c : cases) check(c, now);
}

TEST_F(LocalZone, WhenAroundTheSkippedHour) {
    zone(central_europe);
    // 2024-03-31: 02:00 CET jumps to 03:00 CEST.
    const std::int64_t that_afternoon = utc(2024, 3, 31, 13, 40, 30);
    // Local 01:59:59 and 03:00:00 are adjacent seconds here, 00:59:59 and 01:00:00 UTC. A time
    // between them has no moment that day, so the search moves on to the day before, still at one
    // hour ahead of UTC.
    const WhenCase same_day[] = {
        {"2:30", utc(2024, 3, 30, 1, 30, 0), ""},  // skipped today: yesterday's 02:30 CET
        {"02:00:00", utc(2024, 3, 30, 1, 0, 0), ""},
        {"1:59:59", utc(2024, 3, 31, 0, 59, 59), ""},
        {"3:00", utc(2024, 3, 31, 1, 0, 0), ""},
    };
    for (const auto& c : same_day) check(c, that_afternoon);

    // The next day before 02:30: today's is still ahead and yesterday's never happened.
    const std::int64_t next_night = utc(2024, 3, 31, 23, 0, 0);  // 01:00 CEST on April 1
    // Neither candidate day works, so the answer is an error rather than a step back to March 30.
    check({" 2:30", std::nullopt, gap(" 2:30")}, next_night);
    check({"01:00", next_night, ""}, next_night);
    // Later that day the same text is simply today's.
    check({"2:30", utc(2024, 4, 1, 0, 30, 0), ""}, utc(2024, 4, 1, 1, 0, 0));
}

TEST_F(LocalZone, WhenInTheRepeatedHour) {
    zone(central_europe);
    // 2024-10-27: 03:00 CEST goes back to 02:00 CET; 02:30 happens at 00:30 and 01:30 UTC.
    const std::int64_t first = utc(2024, 10, 27, 0, 30, 0);
    // Both 02:30s are past by now, and the earlier one is chosen.
    check({"2:30", first, ""}, utc(2024, 10, 27, 14, 0, 0));
    check({"2:30", first, ""}, utc(2024, 10, 27, 1, 45, 0));  // asked in the second 02:45
    // A moment equal to now counts as reached.
    check({"2:30", first, ""}, first);
    // Asked in the first 02:15: the first 02:30 is still ahead, so yesterday's.
    check({"2:30", utc(2024, 10, 26, 0, 30, 0), ""}, utc(2024, 10, 27, 0, 15, 0));
}

TEST_F(LocalZone, WhenWestOfGreenwich) {
    // Five hours behind UTC, four in summer, from the second Sunday of March to the first Sunday
    // of November.
    zone("EST5EDT,M3.2.0,M11.1.0");
    // 2024-03-10: 02:00 EST jumps to 03:00 EDT.
    check({"2:30", utc(2024, 3, 9, 7, 30, 0), ""}, utc(2024, 3, 10, 18, 0, 0));
    // Yesterday must be found on the local calendar: taking 24 hours from 23:00 EDT on the 10th
    // would give 22:00 EST on the 9th, an hour off.
    check({"23:00", utc(2024, 3, 10, 4, 0, 0), ""}, utc(2024, 3, 10, 18, 0, 0));  // 23:00 EST on the 9th
    // 2024-11-03: 01:30 happens twice, first in EDT.
    check({"1:30", utc(2024, 11, 3, 5, 30, 0), ""}, utc(2024, 11, 3, 18, 0, 0));
}

TEST_F(LocalZone, WhenTooFarBack) {
    zone("UTC0");
    const std::int64_t now = utc(2024, 6, 12, 13, 40, 30);
    // The distance fits, but the moment lies beyond what local time can show.
    check({"2562047788015215h ago", std::nullopt, "'2562047788015215h ago' is too far back"}, now);
    // now minus the distance leaves the 64-bit range.
    check({"9223372036854775807s ago", std::nullopt, "'9223372036854775807s ago' is too far back"}, -10);
    // Here the duration itself overflows, so its own message comes through, without "ago".
    check({"2562047788015216h ago", std::nullopt, "'2562047788015216h" + not_valid}, now);
    // Going back past 1970 is allowed: this result is negative, in 1910.
    check({"1000000h ago", now - 3'600'000'000LL, ""}, now);
}

}  // namespace
