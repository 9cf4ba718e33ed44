// The recorder's clean-up pass on prepared databases.

#include "tw/maintenance.h"
#include "tw/db.h"

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "temp_dir.h"
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using tw::db::Connection;

constexpr std::int64_t day = 86400;
constexpr std::int64_t now_ts = 1'700'000'000;  // both cut-offs fall on the 10 s grid

class Maintenance : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = tw::db::open(dir_ / "tw.db");
        ASSERT_TRUE(c) << c.error();
        conn_.emplace(std::move(*c));
    }
    void TearDown() override { conn_.reset(); }

    // One sample per second from `from` to `to` (both included), each with two programs.
    void record(std::int64_t from, std::int64_t to) {
        std::vector<tw::Sample> batch;
        for (std::int64_t t = from; t <= to; ++t) {
            tw::Sample s;
            s.ts = t;
            s.cpu = 12.5f;
            s.mem_total = 16ULL << 30;
            s.mem_used = 6ULL << 30;
            s.mhz = 2400;
            s.procs = {{"firefox-esr-content-process", 7, 3.5f, 4096, 500ULL << 20},
                       {"gnome-shell-with-a-long-name", 1, 1.0f, 0, 300ULL << 20}};
            batch.push_back(std::move(s));
        }
        ASSERT_TRUE(tw::db::insert_samples(*conn_, batch));
    }

    // Runs a query whose answer is one integer and returns its first column. EXPECT is used
    // because ASSERT returns without a value and compiles only in void functions; a column that
    // cannot be read gives -1, which no row count can equal.
    std::int64_t scalar(const std::string& sql) {
        auto st = conn_->prepare(sql);
        EXPECT_TRUE(st) << st.error();
        auto row = st->step();
        EXPECT_TRUE(row && *row) << sql;
        auto v = st->column_int(0);
        EXPECT_TRUE(v) << sql;
        return v ? *v : -1;
    }

    // Counts rows in the half-open range from <= ts < to, so neighbouring ranges share no row. The
    // text in extra is pasted in behind the WHERE clause and has to start with AND.
    std::int64_t count(const char* table, std::int64_t from, std::int64_t to, const char* extra = "") {
        return scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE ts >= {} AND ts < {} {}", table, from, to, extra));
    }

    // Order matters: dir_ is initialised from tmp_, and members are destroyed in reverse, so the
    // connection goes before the folder its file is in.
    tw::test::TempDir tmp_;
    fs::path dir_ = tmp_.path();
    std::optional<Connection> conn_;
};

TEST_F(Maintenance, RetentionAndThinningThenVacuum) {
    const std::int64_t retention_days = 3;
    const std::int64_t cutoff = now_ts - retention_days * day;
    const std::int64_t thin_cutoff = now_ts - day;
    record(cutoff - 2000, cutoff - 1);            // older than the retention
    record(cutoff, cutoff + 2999);                // kept, thinned
    record(thin_cutoff - 1000, thin_cutoff - 1);  // kept, thinned
    record(thin_cutoff, thin_cutoff + 499);       // within a day: all kept
    record(now_ts - 99, now_ts);
    const auto pages_before = scalar("PRAGMA page_count");
    ASSERT_EQ(scalar("PRAGMA freelist_count"), 0);

    auto pass = tw::maintenance::run(*conn_, now_ts, retention_days);
    ASSERT_TRUE(pass) << pass.error();

    EXPECT_EQ(pass->removed, 2000);
    EXPECT_EQ(pass->thinned, 2700 + 900);
    EXPECT_TRUE(pass->vacuumed);
    for (const char* table : {"samples", "procs"}) {
        SCOPED_TRACE(table);
        const std::int64_t per_sample = std::string(table) == "procs" ? 2 : 1;
        EXPECT_EQ(count(table, 0, cutoff), 0);
        EXPECT_EQ(count(table, cutoff, thin_cutoff), (300 + 100) * per_sample);
        EXPECT_EQ(count(table, cutoff, thin_cutoff, "AND ts % 10 != 0"), 0);
        EXPECT_EQ(count(table, thin_cutoff, now_ts + 1), (500 + 100) * per_sample);
    }
    // The bounds are strict: a row at the cut-off itself is not older than it.
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM samples WHERE ts IN ({}, {})", cutoff, thin_cutoff + 1)), 2);
    EXPECT_EQ(scalar("PRAGMA freelist_count"), 0);
    EXPECT_LT(scalar("PRAGMA page_count"), pages_before);
    auto check = conn_->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step().value_or(false));
    EXPECT_EQ(check->column_text(0).value_or(""), "ok");
}

TEST_F(Maintenance, ZeroRetentionKeepsOnlyTheNewestSecond) {
    record(now_ts - 5, now_ts);
    // With no days to keep, the cut-off is now_ts itself and only older rows go: five of the six
    // samples, leaving the one at now_ts with its two program rows.
    auto pass = tw::maintenance::run(*conn_, now_ts, 0);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(pass->removed, 5);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM samples"), 1);
    EXPECT_EQ(scalar("SELECT MIN(ts) FROM samples"), now_ts);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM procs"), 2);
}

TEST_F(Maintenance, NothingToDeleteOrOnlyProgramRowsSkipsTheVacuum) {
    record(now_ts - 100, now_ts);
    auto pass = tw::maintenance::run(*conn_, now_ts, 7);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(pass->removed + pass->thinned, 0);
    EXPECT_FALSE(pass->vacuumed);

    // Program rows without their samples: deleting them frees pages that stay on the free list.
    auto ins = conn_->prepare("INSERT INTO procs VALUES (?1, ?2, 1, 0, 0, 0)");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(conn_->exec("BEGIN"));
    for (std::int64_t t = 0; t < 3000; ++t) {
        ins->bind(1, now_ts - 30 * day + t).bind(2, fmt::format("an-orphaned-program-row-{:06}", t));
        ASSERT_TRUE(ins->run());
    }
    ASSERT_TRUE(conn_->exec("COMMIT"));
    pass = tw::maintenance::run(*conn_, now_ts, 7);
    ASSERT_TRUE(pass) << pass.error();
    // The orphans are about 30 days old and past the 7-day retention, but the totals count samples
    // only, so they stay 0 and no vacuum follows.
    EXPECT_EQ(pass->removed + pass->thinned, 0);
    EXPECT_FALSE(pass->vacuumed);
    EXPECT_EQ(count("procs", 0, now_ts - 7 * day), 0);
    EXPECT_GT(scalar("PRAGMA freelist_count"), 0);
}

TEST_F(Maintenance, AFailedPassRollsBack) {
    record(now_ts - 10 * day, now_ts - 10 * day + 9);
    // The pass needs both tables within one transaction, so the error on the missing one also
    // brings back the ten expired samples.
    ASSERT_TRUE(conn_->exec("DROP TABLE procs"));
    auto pass = tw::maintenance::run(*conn_, now_ts, 7);
    ASSERT_FALSE(pass);
    EXPECT_NE(pass.error().find("procs"), std::string::npos) << pass.error();
    EXPECT_FALSE(conn_->in_transaction());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM samples"), 10) << "the sample deletion was undone";
}

// A pass that deletes a lot would leave the write-ahead log as large as everything it deleted,
// for as long as the recorder runs; it shrinks again by the next write.
TEST_F(Maintenance, TheLogShrinksAgainAfterALargePass) {
    record(now_ts - 10 * day, now_ts - 10 * day + 150'000);
    record(now_ts - 60, now_ts);
    auto pass = tw::maintenance::run(*conn_, now_ts, 7);
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(pass->removed, 150'001);
    tw::Sample next;
    next.ts = now_ts + 1;
    // One more write comes before the measurement, because the log may keep its size until the
    // write after the pass.
    ASSERT_TRUE(tw::db::insert_samples(*conn_, std::span<const tw::Sample>(&next, 1)));
    const auto wal = fs::file_size(dir_ / "tw.db-wal");
    EXPECT_LE(wal, 4u << 20) << "bytes of log after the pass";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM samples"), 62);
}

// Each step commits on its own, so a pass that cannot finish (a disk that fills up while it
// works) still leaves the space of the steps before.
TEST_F(Maintenance, DeletesInStepsThatEachStand) {
    record(now_ts - 10 * day, now_ts - 10 * day + 49'999);
    const std::int64_t stuck = now_ts - 10 * day + 40'000;
    // RAISE(ABORT) undoes the failing DELETE but leaves the transaction open, so the
    // in_transaction() check below shows that the pass rolled it back itself.
    ASSERT_TRUE(conn_->exec(fmt::format(
        "CREATE TRIGGER stuck BEFORE DELETE ON samples WHEN old.ts = {} BEGIN SELECT RAISE(ABORT, 'stuck'); END",
        stuck)));
    auto pass = tw::maintenance::run(*conn_, now_ts, 7);
    ASSERT_FALSE(pass);
    EXPECT_NE(pass.error().find("stuck"), std::string::npos) << pass.error();
    EXPECT_FALSE(conn_->in_transaction());
    // The number left depends on the step size, so only its bounds are checked: below 50'000
    // because earlier steps stand, above 0 because the blocked one does not.
    const auto left = scalar("SELECT COUNT(*) FROM samples");
    EXPECT_LT(left, 50'000) << "the steps before the stuck one were kept";
    EXPECT_GT(left, 0);
    EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM samples WHERE ts = {}", stuck)), 1);
    EXPECT_EQ(scalar(fmt::format("SELECT MIN(ts) FROM samples")), scalar("SELECT MIN(ts) FROM procs"))
        << "samples and their programs go together";
}

}  // namespace

// A pass told to stop after each step leaves the rest to the next one: spread over several
// passes, the backlog ends exactly as one whole pass leaves it, in both kinds of deletion.
TEST_F(Maintenance, APassOutOfTimeLeavesTheRestToTheNext) {
    const std::int64_t cutoff = now_ts - 7 * day;
    const std::int64_t thin_cutoff = now_ts - day;
    record(cutoff - 5'000, cutoff - 1);            // three steps of retention
    record(thin_cutoff - 5'000, thin_cutoff - 1);  // 4500 rows to thin: three steps
    record(now_ts - 9, now_ts);

    const tw::maintenance::GoOn one_step = [] { return false; };
    std::int64_t removed = 0, thinned = 0;
    int passes = 0;
    for (;;) {
        ++passes;
        auto pass = tw::maintenance::run(*conn_, now_ts, 7, one_step);
        ASSERT_TRUE(pass) << pass.error();
        removed += pass->removed;
        thinned += pass->thinned;
        if (pass->finished) break;
        ASSERT_LT(passes, 20) << "the passes make no progress";
    }
    // The last step of the retention is followed by the first of the thinning in one pass.
    EXPECT_EQ(passes, 5) << "one step after another: three of retention, three of thinning";
    EXPECT_EQ(removed, 5'000);
    EXPECT_EQ(thinned, 4'500);
    for (const char* table : {"samples", "procs"}) {
        SCOPED_TRACE(table);
        const std::int64_t per_sample = std::string(table) == "procs" ? 2 : 1;
        EXPECT_EQ(count(table, 0, cutoff), 0);
        EXPECT_EQ(count(table, cutoff, now_ts + 1), (500 + 10) * per_sample);
        EXPECT_EQ(count(table, 0, thin_cutoff, "AND ts % 10 != 0"), 0);
    }
    EXPECT_EQ(scalar("PRAGMA freelist_count"), 0);
}
