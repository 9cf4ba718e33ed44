// Explaining a stretch of a real recording: what is loaded, judged, returned and logged.

#include "tw/explain.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "window_builder.h"

namespace {

namespace fs = std::filesystem;
using twtest::t0;
using twtest::Window;

// A recording of three stretches: the machine at full clock and idle, then busy with one program
// at half its clock (throttled, as only the earlier best clock can show), then idle again.
struct Recording {
    // Must stay above path: members are initialized in declaration order, and path is built from
    // dir.
    tw::test::TempDir dir;
    fs::path path = dir.path() / "tw.db";

    // Writes 90 samples in three runs of 30, one a second: t0 to t0 + 29, t0 + 100 to t0 + 129 and
    // t0 + 200 to t0 + 229. The connection closes with the constructor, so each test opens its own
    // on path. The checks are EXPECT because gtest's ASSERT macros return from the function, which
    // a constructor can't do.
    Recording() {
        twtest::use_utc();
        auto conn = tw::db::open(path);
        EXPECT_TRUE(conn) << conn.error();
        for (Window w :
             {Window(30, 1, t0).cpu(5).mhz(3000), Window(30, 1, t0 + 100).cpu(95).mhz(1500).program("hogger", 80),
              Window(30, 1, t0 + 200).cpu(5).mhz(3000)}) {
            auto stored = tw::db::insert_samples(*conn, w.samples());
            EXPECT_TRUE(stored) << stored.error();
        }
    }
};

TEST(ExplainStretch, LoadsJudgesAndLogs) {
    Recording rec;
    auto conn = tw::db::open(rec.path);
    ASSERT_TRUE(conn);

    // The last argument is the time of asking. 5000 lies far from the recorded times, so finding
    // it in the log row below shows that it came from here.
    auto busy = tw::explain::stretch(*conn, t0 + 100, t0 + 129, 5000);
    ASSERT_TRUE(busy) << busy.error();
    EXPECT_EQ(busy->sample_count, 30u);
    EXPECT_EQ(busy->logged_id, 1);
    const auto titles = twtest::titles(busy->findings);
    // The stretch itself only holds samples at 1500 MHz. Calling that throttled takes the 3000 MHz
    // seen outside it, so this fails if only the loaded samples are used for the comparison.
    EXPECT_TRUE(
        std::ranges::any_of(titles, [](const std::string& t) { return t.find("throttling") != std::string::npos; }))
        << "judged against the recording's best clock: " << testing::PrintToString(titles);
    EXPECT_TRUE(std::ranges::any_of(titles, [](const std::string& t) { return t.find("hogger") != std::string::npos; }))
        << "loaded with the programs: " << testing::PrintToString(titles);

    // No findings is still an answer: it takes the next log id and leaves a row without titles.
    auto calm = tw::explain::stretch(*conn, t0 + 200, t0 + 229, 6000);
    ASSERT_TRUE(calm) << calm.error();
    EXPECT_EQ(calm->sample_count, 30u);
    EXPECT_TRUE(calm->findings.empty());
    EXPECT_EQ(calm->logged_id, 2);

    // Both ends count: one sample at each edge of an otherwise empty stretch.
    auto edges = tw::explain::stretch(*conn, t0 + 29, t0 + 100, 7000);
    // t0 + 29 is the last second of the first run and t0 + 100 the first of the second, with
    // nothing recorded between. Leaving out either bound would give 1 instead of 2.
    ASSERT_TRUE(edges);
    EXPECT_EQ(edges->sample_count, 2u);

    auto nothing = tw::explain::stretch(*conn, t0 + 1000, t0 + 2000, 8000);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_EQ(nothing->sample_count, 0u);
    EXPECT_TRUE(nothing->findings.empty());
    EXPECT_FALSE(nothing->logged_id);
    // The recorded span describes the whole database, 3 * 30 samples, even when the stretch asked
    // for matches none of them.
    EXPECT_EQ(nothing->recorded.count, 90);
    EXPECT_EQ(nothing->recorded.first_ts, t0);
    EXPECT_EQ(nothing->recorded.last_ts, t0 + 229);

    // Every answer with samples is logged when it was asked, nothing for the empty stretch.
    const auto rows = tw::db::why_log_rows(*conn);
    ASSERT_TRUE(rows);
    // Four questions were asked, but the one without samples left no row.
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].ts, 5000);
    EXPECT_EQ((*rows)[0].from_ts, t0 + 100);
    EXPECT_EQ((*rows)[0].to_ts, t0 + 129);
    EXPECT_EQ((*rows)[0].titles, titles);
    EXPECT_EQ((*rows)[1].ts, 6000);
    EXPECT_TRUE((*rows)[1].titles.empty());
    EXPECT_EQ((*rows)[2].ts, 7000);
}

TEST(ExplainStretch, EmptyDatabaseAndUnopenableFile) {
    tw::test::TempDir dir;
    auto empty = tw::explain::stretch(dir.path() / "new.db", t0, t0 + 600, t0 + 600);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->sample_count, 0u);
    EXPECT_EQ(empty->recorded, tw::db::SampleSpan{});

    // A folder where the file should be.
    const fs::path folder = dir.path() / "folder.db";
    // The path exists but can't be opened as a database file. Only the start of the message is
    // compared, as far as the colon after the path.
    fs::create_directory(folder);
    auto failed = tw::explain::stretch(folder, t0, t0 + 600, t0 + 600);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("can't open database " + folder.string() + ": ")) << failed.error();
}

TEST(ExplainStretch, AFailedLogWriteStillGivesTheAnswer) {
    Recording rec;
    auto conn = tw::db::open(rec.path);
    ASSERT_TRUE(conn);
    // Dropped on the same connection that stretch then uses: the samples stay readable and only
    // the write to the log fails.
    ASSERT_TRUE(conn->exec("DROP TABLE why_log"));
    auto busy = tw::explain::stretch(*conn, t0 + 100, t0 + 129, 5000);
    ASSERT_TRUE(busy) << busy.error();
    EXPECT_EQ(busy->sample_count, 30u);
    EXPECT_FALSE(busy->findings.empty());
    // A missing id alone doesn't tell a failed write from an empty stretch, which has none either;
    // log_error gives the reason here.
    EXPECT_FALSE(busy->logged_id);
    EXPECT_EQ(busy->log_error, "no such table: why_log") << "the write's own error, for whoever needs to say it";
}

TEST(ExplainLog, TitlesInOrder) {
    auto conn = tw::db::open(":memory:");
    ASSERT_TRUE(conn);
    // The confidences run high, low, medium, so sorting by them would swap the last two titles.
    const std::vector<tw::Finding> found = {twtest::finding("first", tw::Confidence::high, 3, {}),
                                            twtest::finding("second", tw::Confidence::low, 2, {}),
                                            twtest::finding("third", tw::Confidence::medium, 1, {})};
    ASSERT_TRUE(tw::explain::log_answer(*conn, 10, 1, 9, found));
    ASSERT_TRUE(tw::explain::log_answer(*conn, 20, 11, 19, {}));
    const auto rows = tw::db::why_log_rows(*conn);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].titles, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ((*rows)[0].ts, 10);
    EXPECT_TRUE((*rows)[1].titles.empty());
}

}  // namespace
