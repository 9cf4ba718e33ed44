// The lines of `tw status` after the size, from what is recorded and the current second.

#include "status.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Checks the complete text that status_lines builds from a sample span, a given current second
// and, in the second test, the state of a running recorder. Both tests walk a table of cases and
// compare whole strings, so a changed blank line or line order fails as well. The current second
// is an argument, which lets the cases sit exactly on the age limits. TZ is set to UTC first
// because the expected texts contain literal clock times.
TEST(StatusLines, CoverageClockAndRecorderAge) {
    setenv("TZ", "UTC0", 1);
    tzset();
    const std::int64_t t0 = 1'700'000'000;  // Tue 22:13:20 UTC
    const auto span = [](std::int64_t n, std::optional<std::int64_t> first, std::optional<std::int64_t> last,
                         std::uint32_t mhz) {
        return tw::db::SampleSpan{n, first, last, mhz};
    };
    struct Case {
        const char* what;
        tw::db::SampleSpan span;
        std::int64_t now;
        const char* want;
    };
    // The age limit is inclusive: 30 s is still active, 31 s warns. A span of 3780 s is 1.05 hours
    // and prints as 1.1. From INT64_MIN to INT64_MAX, and also from INT64_MIN to 0, the difference
    // exceeds a signed 64-bit integer, so it is held at 9223372036854775807 s, which is
    // 2562047788015215.5 hours. Seconds at those two extremes are printed as plain numbers instead
    // of a day and time.
    const Case cases[] = {
        {"nothing recorded", span(0, std::nullopt, std::nullopt, 0), t0, "Samples:  0\nNo samples yet.\n"},
        {"a single sample, 30 s old, is still active", span(1, t0, t0, 2400), t0 + 30,
         "Samples:  1\nCovers:   Tue 22:13:20 to Tue 22:13:20\nSpan:     0.0 hours\nBest clock seen: 2400 MHz\n"
         "\nRecorder looks active (last sample 30s ago).\n"},
        {"31 s old gives the warning", span(1, t0, t0, 2400), t0 + 31,
         "Samples:  1\nCovers:   Tue 22:13:20 to Tue 22:13:20\nSpan:     0.0 hours\nBest clock seen: 2400 MHz\n"
         "\nWarning: the last sample is 31s old. The recorder doesn't seem to be running. Start it with `tw start`.\n"},
        {"a clock of 0 is left out; a sample from the future is said as such", span(3, t0 - 5400, t0, 0), t0 - 3600,
         "Samples:  3\nCovers:   Tue 20:43:20 to Tue 22:13:20\nSpan:     1.5 hours\n"
         "\nThe newest sample is 3600 s in the future: the clock was set back?\n"},
        {"one second ahead", span(1, t0, t0, 0), t0 - 1,
         "Samples:  1\nCovers:   Tue 22:13:20 to Tue 22:13:20\nSpan:     0.0 hours\n"
         "\nThe newest sample is 1 s in the future: the clock was set back?\n"},
        {"span rounds to one decimal", span(2, t0 - 3780, t0, 3100), t0,
         "Samples:  2\nCovers:   Tue 21:10:20 to Tue 22:13:20\nSpan:     1.1 hours\nBest clock seen: 3100 MHz\n"
         "\nRecorder looks active (last sample 0s ago).\n"},
        // A crafted or damaged file: the span is as long as the arithmetic can say, not negative.
        {"the widest span there is", span(2, INT64_MIN, INT64_MAX, 0), INT64_MAX,
         "Samples:  2\nCovers:   -9223372036854775808 to 9223372036854775807\nSpan:     2562047788015215.5 hours\n"
         "\nRecorder looks active (last sample 0s ago).\n"},
        {"from the earliest second to the epoch", span(2, INT64_MIN, 0, 0), 0,
         "Samples:  2\nCovers:   -9223372036854775808 to Thu 00:00:00\nSpan:     2562047788015215.5 hours\n"
         "\nRecorder looks active (last sample 0s ago).\n"},
    };
    // No recorder is passed here, so the age of the last sample alone decides between active and
    // warning.
    for (const auto& c : cases) EXPECT_EQ(tw::cli::status_lines(c.span, c.now), c.want) << c.what;
}

// A recorder that runs but cannot write is said to be so, with the cause where it is known,
// instead of being taken for one that is not running.
TEST(StatusLines, ARecorderWhoseLastWriteFailed) {
    // Set again here because either test can be run alone.
    setenv("TZ", "UTC0", 1);
    tzset();
    const std::int64_t t0 = 1'700'000'000;
    // The clock is 0, so the head shared by the cases has no "Best clock seen" line.
    const tw::db::SampleSpan one{1, t0, t0, 0};
    const std::string head = "Samples:  1\nCovers:   Tue 22:13:20 to Tue 22:13:20\nSpan:     0.0 hours\n";
    using tw::cli::RunningRecorder;
    struct Case {
        const char* what;
        tw::db::SampleSpan span;
        std::int64_t now;
        // Empty would mean that no running recorder is known; each case below supplies one.
        std::optional<RunningRecorder> recorder;
        std::string want;
    };
    // The recorder's second value tells how its last write went: nullopt for no failure, 0 for a
    // failure without a known cause, otherwise an SQLite result code whose text ends the warning.
    // A failure outranks the age limit, so a sample only 3 s old still gives a warning. With
    // nothing stored there is no age to name, and with a newest sample in the future the clock
    // line comes first and the warning follows without an age.
    const Case cases[] = {
        {"writing: as before", one, t0 + 5, RunningRecorder{42, std::nullopt},
         head + "\nRecorder looks active (last sample 5s ago).\n"},
        {"the disk is full", one, t0 + 95, RunningRecorder{42, 13},
         head + "\nWarning: the last sample is 95s old: the recorder is running (pid 42), but its last write failed: "
                "database or disk is full.\n"},
        {"failing for a few seconds only", one, t0 + 3, RunningRecorder{42, 10},
         head + "\nWarning: the last sample is 3s old: the recorder is running (pid 42), but its last write failed: "
                "disk I/O error.\n"},
        {"no cause to tell", one, t0 + 40, RunningRecorder{42, 0},
         head + "\nWarning: the last sample is 40s old: the recorder is running (pid 42), but its last write "
                "failed.\n"},
        {"nothing stored yet", tw::db::SampleSpan{}, t0, RunningRecorder{42, 13},
         "Samples:  0\nNo samples yet.\n\nWarning: the recorder is running (pid 42), but its last write failed: "
         "database or disk is full.\n"},
        {"and the clock set back", one, t0 - 10, RunningRecorder{42, 13},
         head + "\nThe newest sample is 10 s in the future: the clock was set back?\nWarning: the recorder is "
                "running (pid 42), but its last write failed: database or disk is full.\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::cli::status_lines(c.span, c.now, c.recorder), c.want) << c.what;
}

}  // namespace
