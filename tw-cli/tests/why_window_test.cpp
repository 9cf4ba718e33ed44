// The window `tw why` explains, computed from WHEN and SPAN without a database.

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "why.h"

namespace tw::cli {

void PrintTo(const WhyWindow& w, std::ostream* os) { *os << "[" << w.from_s << ", " << w.to_s << "]"; }

namespace {

constexpr std::int64_t now = 1'700'000'000;  // Tue 2023-11-14 22:13:20 UTC (the tests run with TZ=UTC)

struct WindowCase {
    const char* when;
    const char* span;
    std::int64_t from_s;  // expected window when error is empty
    std::int64_t to_s;
    const char* error;
};

TEST(WhyWindow, FromWhenAndSpan) {
    const WindowCase cases[] = {
        // Now in its spellings: the last SPAN seconds, both ends included.
        {"now", "4m", now - 240, now, ""},
        {"NOW", "4m", now - 240, now, ""},
        {"   ", "4m", now - 240, now, ""},
        {"", "4m", now - 240, now, ""},
        {" Now ", "90s", now - 90, now, ""},
        // Moments back: centred from two seconds on.
        {"10m ago", "4m", now - 600 - 120, now - 600 + 120, ""},
        {"10M AGO", "4m", now - 600 - 120, now - 600 + 120, ""},
        {"10mago", "4m", now - 600 - 120, now - 600 + 120, ""},
        {"1s ago", "4m", now - 1 - 240, now - 1, ""},
        {"2s ago", "4m", now - 2 - 120, now - 2 + 120, ""},
        {"0s ago", "4m", now - 240, now, ""},
        // A time of day: today when already past (22:13:20 now), yesterday otherwise.
        {"21:00", "10m", now - 4400 - 300, now - 4400 + 300, ""},
        {"22:13:20", "10m", now - 600, now, ""},
        {"22:13:19", "10m", now - 601, now - 1, ""},
        {"22:13:18", "10m", now - 2 - 300, now - 2 + 300, ""},
        {"22:14", "2m", now + 40 - 86400 - 60, now + 40 - 86400 + 60, ""},
        // The span: widened to 2 s; odd spans centre on their rounded-down half.
        {"now", "0s", now - 2, now, ""},
        {"now", "1s", now - 2, now, ""},
        {"10m ago", "0s", now - 600 - 1, now - 600 + 1, ""},
        {"10m ago", "5s", now - 600 - 2, now - 600 + 2, ""},
        {"10m ago", "3 min", now - 600 - 90, now - 600 + 90, ""},
        // WHEN errors, checked before SPAN.
        {"ago", "4m", 0, 0, "'' needs a unit (s, m or h), e.g. 30s or 10m"},
        {"5 minutes ago", "4m", 0, 0, "unknown unit in '5 minutes', use s, m or h"},
        {"-5m ago", "4m", 0, 0, "'-5m' is not a valid duration, try 30s, 10m or 2h"},
        {"Later", "bogus", 0, 0, "couldn't understand 'Later'. Try 15:40, 15:40:30, \"10m ago\" or now"},
        {"24:00", "4m", 0, 0, "couldn't understand '24:00'. Try 15:40, 15:40:30, \"10m ago\" or now"},
        // SPAN errors.
        {"now", "10", 0, 0, "'10' needs a unit (s, m or h), e.g. 30s or 10m"},
        {"now", "1.5h", 0, 0, "unknown unit in '1.5h', use s, m or h"},
        {"now", "-4m", 0, 0, "'-4m' is not a valid duration, try 30s, 10m or 2h"},
        {"now", " 4M ", now - 240, now, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("when '") + c.when + "' span '" + c.span + "'");
        auto w = why_window_of(c.when, c.span, now);
        if (*c.error) {
            ASSERT_FALSE(w.has_value());
            EXPECT_EQ(w.error(), c.error);
        } else {
            ASSERT_TRUE(w.has_value()) << w.error();
            EXPECT_EQ(w->from_s, c.from_s);
            EXPECT_EQ(w->to_s, c.to_s);
        }
    }
}

TEST(WhyWindow, EndsSaturateInsteadOfOverflowing) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t when_s, now_s, span_s;
        WhyWindow expected;
    };
    const Case cases[] = {
        {now, now, hi, {now - hi, now}},
        {-now, -now, hi, {lo, -now}},
        {now - 10, now, hi, {now - 10 - hi / 2, now - 10 + hi / 2}},
        {lo + 1, lo + 1, 10, {lo, lo + 1}},
        {hi - 3, hi, 20, {hi - 13, hi}},
        {lo, hi, 20, {lo, lo + 10}},
        // A moment in the future (a clock set back) is not centred.
        {now + 100, now, 60, {now + 40, now + 100}},
        // A negative span (not produced by the parser) is widened like any short one.
        {now, now, -5, {now - 2, now}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.when_s << " " << c.now_s << " " << c.span_s);
        EXPECT_EQ(why_window(c.when_s, c.now_s, c.span_s), c.expected);
    }
}

}  // namespace
}  // namespace tw::cli
