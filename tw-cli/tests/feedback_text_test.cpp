// Verdicts, notes, the summary table and the JSON export of `tw feedback`, without a database.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "feedback.h"

namespace tw::cli {
namespace {

// The asking time is 1,700,000,000 plus the id, so row 2 was asked at 1,700,000,002 and rows can
// be told apart in an export. The window is the same for every row.
db::WhyLogRow row(std::int64_t id, std::vector<std::string> titles, std::optional<std::string> verdict,
                  std::optional<std::string> note = {}) {
    db::WhyLogRow r;
    r.id = id;
    r.ts = 1'700'000'000 + id;
    r.from_ts = 1'700'000'000 - 120;
    r.to_ts = 1'700'000'000 + 120;
    r.titles = std::move(titles);
    r.version = "0.5.1";
    r.verdict = std::move(verdict);
    r.note = std::move(note);
    return r;
}

TEST(FeedbackVerdict, OnlyTheThreeWordsInAnyCase) {
    struct Case {
        const char* typed;
        const char* expected;  // the stored verdict, or the refusal
        bool ok;
    };
    // The word is lower-cased before it is compared and before it is quoted in the refusal, but it
    // isn't trimmed: "right " fails because of its space, and the message shows that space.
    const Case cases[] = {
        {"right", "right", true},
        {"RIGHT", "right", true},
        {"Partly", "partly", true},
        {"wRoNg", "wrong", true},
        {" right", "' right' isn't right, partly or wrong", false},
        {"right ", "'right ' isn't right, partly or wrong", false},
        {"WRONGLY", "'wrongly' isn't right, partly or wrong", false},
        {"", "'' isn't right, partly or wrong", false},
        // Full Unicode lower-casing: the dotted capital I is not an ASCII i.
        {"R\xC4\xB0GHT", "'ri\xCC\x87ght' isn't right, partly or wrong", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto v = verdict_of(c.typed);
        // Has to stop the case on a mismatch, because the next line reads either the value or the
        // error, and only the one that is there may be read.
        ASSERT_EQ(v.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *v : v.error(), c.expected);
    }
}

TEST(FeedbackNote, TrimmedAndAbsentWhenBlank) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> stored;
    };
    // Blank and missing notes end up the same, as no note. Trimming covers Unicode spaces such as
    // the em space and touches only the ends, so the two spaces inside "two  words" stay.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\t\n\xE2\x80\x83", std::nullopt},  // tab, newline, em space
        {"  it was the backup  ", "it was the backup"},
        {"two  words", "two  words"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(note_of(c.given), c.stored);
    }
}

TEST(FeedbackSummary, NothingJudgedYet) {
    // With no verdict at all there is no table, only a hint on how to start.
    EXPECT_EQ(feedback_summary_text({}),
              "Explanations given: 0. Judged by you: 0.\n"
              "After a `tw why`, run `tw feedback right`, `partly` or `wrong` to start building "
              "this up.\n");
    // An answer nobody judged raises the first count but not the second, so the hint stays.
    const std::vector<db::WhyLogRow> rows = {row(1, {"Heavy disk activity"}, std::nullopt)};
    EXPECT_EQ(feedback_summary_text(rows),
              "Explanations given: 1. Judged by you: 0.\n"
              "After a `tw why`, run `tw feedback right`, `partly` or `wrong` to start building "
              "this up.\n");
}

TEST(FeedbackSummary, CountsByCauseOfTheBestTitleInByteOrder) {
    // Eight answers, of which row 3 has no verdict, leave 7 judged. Row 1 counts for its first
    // title alone, as disk_heavy, and its CPU title adds nothing to the one from row 2. Rows 5 and
    // 6 add up to the 2 under cpu_hog, and a title that fits no known cause goes to "other".
    const std::vector<db::WhyLogRow> rows = {
        row(1, {"Heavy disk activity", "CPU was saturated by many programs at once"}, "wrong"),
        row(2, {"CPU was saturated by many programs at once"}, "right"),
        row(3, {"Heavy disk activity"}, std::nullopt),
        row(4, {}, "partly"),
        row(5, {"firefox was using a large share of the CPU"}, "right"),
        row(6, {"firefox was using a large share of the CPU"}, "right"),
        // Written by another tool: counted as wrong.
        row(7, {"The disk was slow to respond"}, "meh"),
        row(8, {"Something new"}, "partly"),
    };
    // Causes without a judged answer get no line at all, and the three counts of the table add up
    // to the 7 above: 3 right, 2 partly, 2 wrong.
    EXPECT_EQ(feedback_summary_text(rows),
              "Explanations given: 8. Judged by you: 7.\n"
              "\n"
              "TOP EXPLANATION   right  partly  wrong\n"
              "cpu_hog               2       0      0\n"
              "cpu_saturated         1       0      0\n"
              "disk_heavy            0       0      1\n"
              "disk_slow             0       0      1\n"
              "no_cause              0       1      0\n"
              "other                 0       1      0\n"
              "\n"
              "A cause that is often wrong needs its threshold tuned. `tw feedback --export` "
              "prints everything as JSON.\n");
}

TEST(FeedbackSummary, JudgedRowsKeepTheirOrder) {
    const std::vector<db::WhyLogRow> rows = {row(1, {}, "right"), row(2, {}, std::nullopt), row(3, {}, "wrong")};
    // The result holds pointers into `rows`, not copies, so `rows` must stay alive and unchanged
    // while it is used.
    const auto judged = judged_rows(rows);
    ASSERT_EQ(judged.size(), 2u);
    // Compares addresses: rows 2 and 3 of a copied list would look the same but fail here.
    EXPECT_EQ(judged[0], &rows[0]);
    EXPECT_EQ(judged[1], &rows[2]);
}

TEST(FeedbackExport, LayoutAndMembers) {
    // The text has no line break at its end. The one seen in the output of `tw feedback --export`
    // is added outside this function.
    EXPECT_EQ(feedback_export_text({}), "[]");

    std::vector<db::WhyLogRow> rows = {
        row(1, {"Heavy disk activity", "The disk was slow to respond"}, "right", "the backup"),
        row(2, {}, std::nullopt),
    };
    // Each answer is exported with the version stored in its row, so an old log can hold several.
    rows[1].version = "0.4.0";
    // A missing note or verdict is written as null and not left out, so every object has the same
    // members. An answer without findings has an empty list.
    EXPECT_EQ(feedback_export_text(rows), "[\n"
                                          "  {\n"
                                          "    \"asked_at\": 1700000001,\n"
                                          "    \"explanations\": [\n"
                                          "      \"Heavy disk activity\",\n"
                                          "      \"The disk was slow to respond\"\n"
                                          "    ],\n"
                                          "    \"note\": \"the backup\",\n"
                                          "    \"verdict\": \"right\",\n"
                                          "    \"version\": \"0.5.1\",\n"
                                          "    \"window_from\": 1699999880,\n"
                                          "    \"window_to\": 1700000120\n"
                                          "  },\n"
                                          "  {\n"
                                          "    \"asked_at\": 1700000002,\n"
                                          "    \"explanations\": [],\n"
                                          "    \"note\": null,\n"
                                          "    \"verdict\": null,\n"
                                          "    \"version\": \"0.4.0\",\n"
                                          "    \"window_from\": 1699999880,\n"
                                          "    \"window_to\": 1700000120\n"
                                          "  }\n"
                                          "]");
}

TEST(FeedbackExport, EscapesAndSurvivesBadUtf8) {
    // The spaces after \x01, \xA9 and \xFE also end the escapes: a hex escape takes in every hex
    // digit that follows, so \x01 directly before "bad" would swallow that word.
    const std::vector<db::WhyLogRow> rows = {
        row(1, {"caf\xC3\xA9 \"quoted\" back\\slash"}, "Wrong", "tab\there\x01 bad\xFF\xFE end"),
    };
    const std::string text = feedback_export_text(rows);
    EXPECT_NE(text.find("\"caf\xC3\xA9 \\\"quoted\\\" back\\\\slash\""), std::string::npos);
    EXPECT_NE(text.find("\"Wrong\""), std::string::npos);  // exported as stored
    // The invalid bytes become U+FFFD; the rest of the note and the export are kept.
    EXPECT_NE(text.find("\"tab\\there\\u0001 bad\xEF\xBF\xBD\xEF\xBF\xBD end\""), std::string::npos);
    // Reading the text back gives the control character and the tab unchanged. FF and FE are
    // replaced one by one, which is why two U+FFFD stand before " end".
    const auto parsed = nlohmann::json::parse(text);
    ASSERT_TRUE(parsed.is_array());
    EXPECT_EQ(parsed[0]["note"], "tab\there\x01 bad\xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(FeedbackRecorded, NamesTheBestTitleOrNoClearCause) {
    // Has two titles, so that the reply shows which of them it names: the first.
    const auto judged = row(1, {"Heavy disk activity", "The disk was slow to respond"}, "right");
    EXPECT_EQ(feedback_recorded_text(judged, "right"),
              "Recorded: the answer about Heavy disk activity was right.\n"
              "Thanks. This stays on your machine. See the totals with `tw feedback --summary`.\n");
    // Without titles there is nothing to name, and fixed words take their place, the same ones `tw
    // feedback` prints.
    EXPECT_EQ(feedback_recorded_text(row(2, {}, "wrong"), "wrong"),
              "Recorded: the answer about no clear cause was wrong.\n"
              "Thanks. This stays on your machine. See the totals with `tw feedback --summary`.\n");
}

}  // namespace
}  // namespace tw::cli
