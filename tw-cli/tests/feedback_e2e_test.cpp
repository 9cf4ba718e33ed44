// `tw feedback` end to end: verdicts on the newest answer, the summary and the JSON export.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e.h"
#include "tw/db.h"

namespace tw::cli {
namespace {

namespace fs = std::filesystem;
using test::run_tw;
using test::RunResult;
using test::Sandbox;

// Answers as `tw why` logs them, oldest first; each entry may carry a verdict.
struct Answer {
    // The defaults allow an answer to be written as its titles alone. A note counts only beside a
    // verdict, since `log_answers` stores the two together.
    Answer(std::vector<std::string> t, std::optional<std::string> v = {}, std::optional<std::string> n = {})
        : titles(std::move(t)), verdict(std::move(v)), note(std::move(n)) {}
    std::vector<std::string> titles;
    std::optional<std::string> verdict;
    std::optional<std::string> note;
};

// For an answer without findings. The name makes the type plain where bare braces inside nested
// braces would not.
const std::vector<std::string> no_titles;

// Each call starts again at 1,700,000,000 and moves 60 seconds per answer, with a window of 120
// seconds to either side. The second answer is thus asked at 1,700,000,060 about 1,699,999,940 to
// 1,700,000,180. A failed ASSERT leaves only this function, not the test that called it.
void log_answers(const fs::path& db_path, const std::vector<Answer>& answers) {
    auto conn = db::open(db_path);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    std::int64_t ts = 1'700'000'000;
    for (const auto& a : answers) {
        ASSERT_TRUE(db::log_why(*conn, ts, ts - 120, ts + 120, a.titles).has_value());
        // The verdict is stored straight after its answer because `set_last_verdict` takes no id
        // and goes to the newest one. Storing the verdicts after the loop would put them all on
        // the last answer.
        if (a.verdict) {
            std::optional<std::string_view> note;
            if (a.note) note = *a.note;
            ASSERT_TRUE(db::set_last_verdict(*conn, *a.verdict, note).has_value());
        }
        ts += 60;
    }
}

// A database that can't be opened or read gives an empty list. The callers compare the number of
// rows or index into them only after rows were logged.
std::vector<db::WhyLogRow> why_log(const fs::path& db_path) {
    auto conn = db::open(db_path);
    if (!conn) return {};
    auto rows = db::why_log_rows(*conn);
    return rows ? *rows : std::vector<db::WhyLogRow>{};
}

RunResult feedback(const Sandbox& sb, std::vector<std::string> args) {
    // Puts the database and the command in front, so `{"right"}` becomes `tw --db <path> feedback
    // right`.
    args.insert(args.begin(), {"--db", sb.db().string(), "feedback"});
    return run_tw(sb, args);
}

const std::string thanks = "Thanks. This stays on your machine. See the totals with `tw feedback --summary`.\n";

TEST(FeedbackE2E, NothingAskedYetExplains) {
    Sandbox sb;
    // Opening creates the database, so this is the case of a log that exists but holds no answer.
    ASSERT_TRUE(tw::db::open(sb.db()));
    const auto r = feedback(sb, {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Explanations given: 0. Judged by you: 0.\n"
                     "After a `tw why`, run `tw feedback right`, `partly` or `wrong` to start building "
                     "this up.\n");
    EXPECT_EQ(r.err, "");

    // An empty log is fine for the summary above but an error for a verdict, which has no answer
    // to go to.
    const auto judged = feedback(sb, {"right"});
    EXPECT_EQ(judged.exit_code, 1);
    EXPECT_EQ(judged.err, "tw: there's no `tw why` answer to judge yet. Run `tw why` first.\n");
    EXPECT_EQ(judged.out, "");
}

TEST(FeedbackE2E, VerdictAndNoteGoOnTheNewestAnswer) {
    Sandbox sb;
    // The second answer is the newest, and its first title is the one the replies name.
    log_answers(sb.db(), {{{"Heavy disk activity"}}, {{"The disk was slow to respond", "Heavy disk activity"}}});

    struct Step {
        std::vector<std::string> args;
        std::string out;
        std::optional<std::string> verdict;
        std::optional<std::string> note;
    };
    // The steps build on each other in one database: each verdict and note replaces what the step
    // before left. They also vary the typing: letter case, `-n`, `--note` and `--note=`, and the
    // option before or after the verdict.
    const Step steps[] = {
        {{"RIGHT", "-n", "  the backup ran  "},
         "Recorded: the answer about The disk was slow to respond was right.\n" + thanks,
         "right",
         "the backup ran"},
        // Judging again replaces the verdict; a note of spaces, or none, clears the note.
        {{"wrong", "--note", "   "},
         "Recorded: the answer about The disk was slow to respond was wrong.\n" + thanks,
         "wrong",
         std::nullopt},
        {{"--note=antivirus", "Partly"},
         "Recorded: the answer about The disk was slow to respond was partly.\n" + thanks,
         "partly",
         "antivirus"},
        {{"partly"},
         "Recorded: the answer about The disk was slow to respond was partly.\n" + thanks,
         "partly",
         std::nullopt},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.args[0]);
        const auto r = feedback(sb, s.args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, s.out);
        // Read back through a connection of the test's own, so the step is checked by what was
        // stored and not just by what was printed.
        const auto rows = why_log(sb.db());
        // The rows come oldest first, which makes index 1 the newest answer.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].verdict, s.verdict);
        EXPECT_EQ(rows[1].note, s.note);
        EXPECT_FALSE(rows[0].verdict.has_value());  // older answers are never judged
    }

    // An answer without findings is named as such.
    log_answers(sb.db(), {Answer(no_titles)});
    // This answer got the time 1,700,000,000 again, earlier than the second one's 1,700,000,060,
    // and still it is the one judged. Newest therefore means last logged, not latest by time.
    const auto r = feedback(sb, {"wrong"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Recorded: the answer about no clear cause was wrong.\n" + thanks);
}

TEST(FeedbackE2E, UnknownVerdictIsRefusedAndNothingStored) {
    Sandbox sb;
    // Starts with a verdict and a note in place, so that a refused word which cleared or replaced
    // either would show.
    log_answers(sb.db(), {{{"Heavy disk activity"}, "right", "kept"}});
    struct Case {
        std::vector<std::string> args;
        std::string out_prefix;  // the summary comes first when asked for
        std::string err;
    };
    // The refusal quotes the word in lower case but with its spaces, so `WRONGLY` comes back as
    // 'wrongly' and a leading space is not forgiven. In the last case the summary is already out
    // when the verdict is refused.
    const Case cases[] = {
        {{"maybe"}, "", "tw: 'maybe' isn't right, partly or wrong\n"},
        {{"WRONGLY"}, "", "tw: 'wrongly' isn't right, partly or wrong\n"},
        {{" right"}, "", "tw: ' right' isn't right, partly or wrong\n"},
        {{"--summary", "nope"},
         "Explanations given: 1. Judged by you: 1.\n",
         "tw: 'nope' isn't right, partly or wrong\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto r = feedback(sb, c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
        // An empty prefix matches any output, so those cases need a check of their own that
        // nothing was printed.
        if (c.out_prefix.empty()) {
            EXPECT_EQ(r.out, "");
        }
        const auto rows = why_log(sb.db());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].verdict, "right");
        EXPECT_EQ(rows[0].note, "kept");
    }
}

TEST(FeedbackE2E, SummaryCountsByCauseOfTheBestFinding) {
    Sandbox sb;
    // Only the first title of an answer counts: the second answer goes to disk_heavy, not to the
    // slow disk. With the fourth it makes the 2 under wrong. "sort of" is none of the three words
    // and counts as wrong, and the last answer has no verdict, so 6 are given and 5 judged.
    log_answers(sb.db(), {
                             {{"CPU was saturated by many programs at once"}, "right"},
                             {{"Heavy disk activity", "The disk was slow to respond"}, "wrong"},
                             {no_titles, "partly"},
                             {{"Heavy disk activity"}, "wrong"},
                             {{"code (9 processes) was using a large share of the CPU"}, "sort of"},
                             {{"A short CPU spike around 10:00:00"}},
                         });
    const std::string table = "\n"
                              "TOP EXPLANATION   right  partly  wrong\n"
                              "cpu_hog               0       0      1\n"
                              "cpu_saturated         1       0      0\n"
                              "disk_heavy            0       0      2\n"
                              "no_cause              0       1      0\n"
                              "\n"
                              "A cause that is often wrong needs its threshold tuned. `tw feedback --export` prints "
                              "everything as JSON.\n";

    const auto summary = feedback(sb, {"--summary"});
    ASSERT_EQ(summary.exit_code, 0) << summary.err;
    EXPECT_EQ(summary.out, "Explanations given: 6. Judged by you: 5.\n" + table);

    // With a verdict too: the summary of the log as it was, then the verdict is recorded.
    const auto both = feedback(sb, {"right", "--summary"});
    ASSERT_EQ(both.exit_code, 0) << both.err;
    // The count is still 5 and the table has no row for the spike, although this same run judges
    // it. The summary has to be made before the verdict is stored, and printed before the reply.
    EXPECT_EQ(both.out, "Explanations given: 6. Judged by you: 5.\n" + table +
                            "Recorded: the answer about A short CPU spike around 10:00:00 was "
                            "right.\n" +
                            thanks);
    // Without arguments the command prints the summary too, now with the sixth verdict and a new
    // row for the spike.
    const auto after = feedback(sb, {});
    EXPECT_NE(after.out.find("Judged by you: 6.\n"), std::string::npos);
    EXPECT_NE(after.out.find("\ncpu_spike             1       0      0\n"), std::string::npos);
}

TEST(FeedbackE2E, ExportIsJsonOfEveryAnswer) {
    Sandbox sb;
    // The test hasn't opened the database yet, so this is an export before anything was logged: an
    // empty list and success, not an error.
    const auto empty = feedback(sb, {"--export"});
    ASSERT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out, "[]\n");

    // The second answer is left without a verdict here and gets it from the command line below.
    log_answers(sb.db(), {{{"Heavy disk activity", "The disk was slow to respond"}, "right", "ok"}, {no_titles}});
    // The note comes from the command line, invalid UTF-8 included.
    const auto judged = feedback(sb, {"wrong", "-n", "bad \xFF byte"});
    ASSERT_EQ(judged.exit_code, 0) << judged.err;

    // With a verdict, --export only exports.
    const auto r = feedback(sb, {"--export", "partly", "--summary"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The run was given `partly`, but the verdict stored before it still stands.
    EXPECT_EQ(why_log(sb.db())[1].verdict, "wrong");
    // The window is the asking time less and plus 120 seconds, as `log_answers` wrote it. The byte
    // FF can't stand in JSON text and comes out as EF BF BD, the UTF-8 form of U+FFFD. Members are
    // in alphabetical order, and the output ends with a line break.
    EXPECT_EQ(r.out, "[\n"
                     "  {\n"
                     "    \"asked_at\": 1700000000,\n"
                     "    \"explanations\": [\n"
                     "      \"Heavy disk activity\",\n"
                     "      \"The disk was slow to respond\"\n"
                     "    ],\n"
                     "    \"note\": \"ok\",\n"
                     "    \"verdict\": \"right\",\n"
                     "    \"version\": \"0.5.1\",\n"
                     "    \"window_from\": 1699999880,\n"
                     "    \"window_to\": 1700000120\n"
                     "  },\n"
                     "  {\n"
                     "    \"asked_at\": 1700000060,\n"
                     "    \"explanations\": [],\n"
                     "    \"note\": \"bad \xEF\xBF\xBD byte\",\n"
                     "    \"verdict\": \"wrong\",\n"
                     "    \"version\": \"0.5.1\",\n"
                     "    \"window_from\": 1699999940,\n"
                     "    \"window_to\": 1700000180\n"
                     "  }\n"
                     "]\n");
    // Parsing shows that the output is valid JSON as a whole. The row's id stays inside the
    // database.
    const auto parsed = nlohmann::json::parse(r.out);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_TRUE(parsed[1]["explanations"].is_array());
    EXPECT_TRUE(parsed[0].contains("window_to"));
    EXPECT_FALSE(parsed[0].contains("id"));
}

}  // namespace
}  // namespace tw::cli
