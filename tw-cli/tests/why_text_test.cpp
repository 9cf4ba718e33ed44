// The printed parts of a `tw why` answer.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "why.h"

namespace tw::cli {
namespace {

const std::string closing = "Was this right? Tell tarnwick with: tw feedback right | partly | wrong [--note TEXT]   "
                            "(stays on this machine)\n";

TEST(WhyText, FindingsWithEvidenceAndAdvice) {
    // Three shapes: evidence without advice, both, and neither. The numbers 92, 58 and 40 don't
    // show in the text; the confidence does, in brackets.
    const std::vector<Finding> findings = {
        {"stress (4 processes) was using a large share of the CPU",
         {"averaged 80% of total CPU over the window", "whole machine averaged 91% CPU"},
         std::nullopt,
         92,
         Confidence::high},
        {"Heavy disk activity", {"disk averaged 120 MB/s"}, "Wait for the copy to finish", 58, Confidence::medium},
        {"The disk was slow to respond", {}, std::nullopt, 40, Confidence::low},
    };
    // Evidence lines start with "-" and advice with ">". A finding with neither is its title
    // alone, still followed by a blank line.
    EXPECT_EQ(why_answer_text(findings), "Most likely causes:\n"
                                         "\n"
                                         " 1. [high] stress (4 processes) was using a large share of the CPU\n"
                                         "      - averaged 80% of total CPU over the window\n"
                                         "      - whole machine averaged 91% CPU\n"
                                         "\n"
                                         " 2. [medium] Heavy disk activity\n"
                                         "      - disk averaged 120 MB/s\n"
                                         "      > Wait for the copy to finish\n"
                                         "\n"
                                         " 3. [low] The disk was slow to respond\n"
                                         "\n" +
                                             closing);
}

TEST(WhyText, NumbersAreRightAlignedInTwoColumns) {
    std::vector<Finding> findings;
    // Eleven findings reach two digits, so the numbers 1 to 9 need a leading space to line up with
    // 10 and 11.
    for (int i = 1; i <= 11; ++i) {
        findings.push_back({"finding " + std::to_string(i), {}, std::nullopt, 1, Confidence::low});
    }
    const std::string text = why_answer_text(findings);
    // The newline in front pins the match to the start of a line, padding included; the one at the
    // end keeps "finding 1" from matching "finding 10".
    EXPECT_NE(text.find("\n 1. [low] finding 1\n"), std::string::npos);
    EXPECT_NE(text.find("\n 9. [low] finding 9\n"), std::string::npos);
    EXPECT_NE(text.find("\n10. [low] finding 10\n"), std::string::npos);
    EXPECT_NE(text.find("\n11. [low] finding 11\n"), std::string::npos);
}

TEST(WhyText, NoFindings) {
    EXPECT_EQ(why_answer_text({}), "No clear cause. CPU, memory, disk, GPU, heat and power all looked normal in this "
                                   "window.\n"
                                   "Try a shorter or different --span. It may also be something tarnwick can't see yet "
                                   "(network, or a sensor `tw sensors` shows as unavailable).\n"
                                   "\n" +
                                       closing);
}

// The 240 s window holds 241 samples at one per second because both ends count.
TEST(WhyText, WindowLineAndEmptyWindow) {
    // 1700000000 is Tue 22:13:20 in UTC.
    EXPECT_EQ(why_window_text({1'700'000'000 - 240, 1'700'000'000}, 241),
              "Window: Tue 22:09:20 to Tue 22:13:20  (241 samples)\n\n");

    struct Case {
        db::SampleSpan recorded;
        const char* expected;
    };
    // The first field, the number of samples, picks the message: 0 says the database is empty,
    // anything else here prints the recorded range. So the last case, with a count of 1 and no
    // times, still prints a range, and time 0 is a Thursday at midnight. In the middle case 86400
    // s is one day, hence Mon to Tue at the same hour.
    const Case cases[] = {
        {{0, std::nullopt, std::nullopt, 0},
         "Nothing was recorded then.\n"
         "The database is empty. Start the recorder with `tw run`.\n"},
        {{3, 1'700'000'000 - 86400, 1'700'000'000, 2400},
         "Nothing was recorded then.\n"
         "Recorded data covers Mon 22:13:20 to Tue 22:13:20. See `tw status`.\n"},
        // A count without times (a file another tool damaged) shows 0 in their place.
        {{1, std::nullopt, std::nullopt, 0},
         "Nothing was recorded then.\n"
         "Recorded data covers Thu 00:00:00 to Thu 00:00:00. See `tw status`.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(why_nothing_text(c.recorded), c.expected);
    }
}

}  // namespace
}  // namespace tw::cli
