// Each recorded sample: stored, counted, reported every 60, and the clean-up on its 600 s rhythm.

#include "recording.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tw/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::cli::MonoClock;
using tw::cli::Recording;

// Feeds samples to Recording::store on a real database in a temporary folder, then checks both the
// text it returns and the rows that remain. Each call pairs a sample stamped in wall-clock seconds
// with a made-up monotonic time, so twenty minutes of recording pass without waiting. Write and
// delete failures come from SQL triggers that the tests install on the same connection. The base
// second t0 is Tue 22:13:20 UTC.
constexpr std::int64_t t0 = 1'700'000'000;

class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One progress line is compared with literal clock text, so local time has to be UTC;
        // tzset makes the C library take up the new TZ.
        setenv("TZ", "UTC0", 1);
        tzset();
        auto c = tw::db::open(dir_ / "tw.db");
        ASSERT_TRUE(c) << c.error();
        conn_.emplace(std::move(*c));
    }
    void TearDown() override { conn_.reset(); }

    static tw::Sample sample(std::int64_t ts) {
        tw::Sample s;
        s.ts = ts;
        s.cpu = 10;
        s.mhz = 2000;
        s.procs = {{"tw", 1, 0.1f, 0, 8ULL << 20}};
        return s;
    }

    // Thirty days before t0 is well past the 7-day limit the tests use. Call this again only once
    // a pass has removed the previous five, because the tests expect exactly 5 rows or 0.
    void store_old_rows() {
        std::vector<tw::Sample> old;
        for (int i = 0; i < 5; ++i) old.push_back(sample(t0 - 30 * 86400 + i));
        ASSERT_TRUE(tw::db::insert_samples(*conn_, old));
    }

    std::int64_t rows(const std::string& where) {
        auto st = conn_->prepare("SELECT COUNT(*) FROM samples WHERE " + where);
        EXPECT_TRUE(st) << st.error();
        EXPECT_TRUE(st->step().value_or(false));
        return st->column_int(0).value_or(-1);
    }

    tw::test::TempDir tmp_;
    // Initialised from tmp_, so it must stay declared after it.
    fs::path dir_ = tmp_.path();
    std::optional<tw::db::Connection> conn_;
    const MonoClock::time_point start_{std::chrono::hours(1)};
};

TEST_F(RecordingTest, ProgressLineAfterEverySixtiethSample) {
    Recording rec(*conn_, 7);
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    for (int i = 1; i <= 125; ++i) {
        const auto said = rec.store(sample(t0 + i), start_ + std::chrono::seconds(i));
        EXPECT_EQ(said.err, "") << i;
        if (!said.out.empty()) lines.emplace_back(rec.count(), said.out);
    }
    // Of 125 samples, the 60th and the 120th each give a line; the last five give none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              std::make_pair(std::uint64_t{60}, fmt::format("{}  60 samples recorded\n", tw::day_time_text(t0 + 60))));
    EXPECT_EQ(lines[1].second, "Tue 22:15:20  120 samples recorded\n");
    EXPECT_EQ(rec.count(), 125u);
    EXPECT_EQ(rows("1"), 125);
}

TEST_F(RecordingTest, AFailedWriteIsReportedAndStillCounts) {
    // RAISE(ABORT) makes just the insert of the second sample fail, with the trigger's text as the
    // error message.
    ASSERT_TRUE(conn_->exec(fmt::format(
        "CREATE TRIGGER full BEFORE INSERT ON samples WHEN NEW.ts = {} BEGIN SELECT RAISE(ABORT, 'disk full'); END",
        t0 + 2)));
    Recording rec(*conn_, 7);
    std::string err;
    for (int i = 1; i <= 3; ++i) err += rec.store(sample(t0 + i), start_ + std::chrono::seconds(i)).err;
    EXPECT_EQ(err, "tw: write failed: disk full\n");
    EXPECT_EQ(rec.count(), 3u);
    EXPECT_EQ(rows("1"), 2);
    EXPECT_EQ(rows(fmt::format("ts = {}", t0 + 2)), 0);
}

TEST_F(RecordingTest, CleanUpRightAfterTheFirstSampleThenEvery600Seconds) {
    store_old_rows();
    Recording rec(*conn_, 7);
    const auto old = fmt::format("ts < {}", t0 - 7 * 86400);

    EXPECT_EQ(rec.store(sample(t0), start_).err, "");
    EXPECT_EQ(rows(old), 0) << "the first sample is followed by a pass";

    // The first pass emptied this range, so five fresh rows show whether another pass has run.
    store_old_rows();
    rec.store(sample(t0 + 599), start_ + 599s);
    EXPECT_EQ(rows(old), 5) << "599 s later: not yet";
    rec.store(sample(t0 + 600), start_ + 600s);
    EXPECT_EQ(rows(old), 0) << "600 s later";

    // The second pass ran at 600 s, so 1199 s is 599 s after it and 1200 s is exactly due.
    store_old_rows();
    rec.store(sample(t0 + 1199), start_ + 1199s);
    EXPECT_EQ(rows(old), 5) << "counted from the last pass";
    rec.store(sample(t0 + 1200), start_ + 1200s);
    EXPECT_EQ(rows(old), 0);
}

TEST_F(RecordingTest, AFailedCleanUpIsRetriedOnlyAfter600Seconds) {
    ASSERT_TRUE(conn_->exec("CREATE TRIGGER keep BEFORE DELETE ON samples BEGIN SELECT RAISE(ABORT, 'locked'); END"));
    // The trigger fires per deleted row, so without old rows the clean-up would have nothing to
    // fail on.
    store_old_rows();
    Recording rec(*conn_, 7);
    EXPECT_EQ(rec.store(sample(t0), start_).err, "tw: cleanup failed: locked\n");
    EXPECT_FALSE(conn_->in_transaction());
    // The old rows are still there, so an empty error means that no new attempt was made.
    EXPECT_EQ(rec.store(sample(t0 + 1), start_ + 1s).err, "");
    EXPECT_EQ(rec.store(sample(t0 + 600), start_ + 600s).err, "tw: cleanup failed: locked\n");
    EXPECT_EQ(rec.count(), 3u);
    EXPECT_EQ(rows(fmt::format("ts >= {}", t0)), 3) << "recording went on";
}

// A backlog larger than one sample's budget is worked off over the samples that follow, each
// sample still stored; the 600 s count from the start of the pass.
TEST_F(RecordingTest, ABacklogIsWorkedOffOverTheFollowingSamples) {
    std::vector<tw::Sample> old;
    for (int i = 0; i < 5'000; ++i) old.push_back(sample(t0 - 30 * 86400 + i));
    ASSERT_TRUE(tw::db::insert_samples(*conn_, old));
    const auto backlog = fmt::format("ts < {}", t0 - 7 * 86400);
    Recording rec(*conn_, 7, MonoClock::duration::zero());  // one step of clean-up per sample

    std::vector<std::int64_t> left;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rec.store(sample(t0 + i), start_ + std::chrono::seconds(i)).err, "");
        left.push_back(rows(backlog));
    }
    // A step removes 2,000 rows at most: 5,000 falls to 3,000, 1,000 and 0, and the fourth sample
    // finds none left.
    EXPECT_EQ(left, (std::vector<std::int64_t>{3'000, 1'000, 0, 0}));
    EXPECT_EQ(rows(fmt::format("ts >= {}", t0)), 4);

    // The pass began at 0 s and finished with the sample at 2 s; counted from its end, the next
    // would be due only at 602 s.
    store_old_rows();
    rec.store(sample(t0 + 599), start_ + 599s);
    EXPECT_EQ(rows(backlog), 5) << "599 s after the pass began: not yet";
    rec.store(sample(t0 + 600), start_ + 600s);
    EXPECT_EQ(rows(backlog), 0);
}

}  // namespace
