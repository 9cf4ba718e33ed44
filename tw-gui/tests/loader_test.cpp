#include "loader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "window_builder.h"

namespace fs = std::filesystem;

namespace {

using tw::CauseId;
using tw::Confidence;
using tw::Sample;
using tw::gui::LoadReply;
using tw::gui::LoadRequest;
using tw::gui::RangeIndex;
using tw::gui::SlowdownBand;
using tw::test::TempDir;
using twtest::Window;

constexpr std::int64_t now = 1'700'003'600;
const std::string hog_title = "hog was using a large share of the CPU";

void write(const fs::path& db_path, const Window& w) {
    auto db = tw::db::open(db_path);
    ASSERT_TRUE(db) << db.error();
    auto r = tw::db::insert_samples(*db, w.samples());
    ASSERT_TRUE(r) << r.error();
}

void exec(const fs::path& db_path, const std::string& sql) {
    auto db = tw::db::open(db_path);
    ASSERT_TRUE(db) << db.error();
    auto r = db->exec(sql);
    ASSERT_TRUE(r) << r.error();
}

// The last ten minutes before `now` with a program taking 60 % of the CPU at 85 C, and one
// sample two hours earlier.
void write_recording(const fs::path& db_path) {
    write(db_path, Window(600, 1, now - 599).program("hog", 60).program("idle", 1).each([](Sample& s) {
        s.sensors.temp = 85;
        s.mhz = 2400;
    }));
    write(db_path, Window(1, 1, now - 7200));
}

const std::vector<SlowdownBand> hog_band = {
    SlowdownBand{hog_title, CauseId::cpu_hog, now - 599, now, Confidence::high}};

void expect_empty_contents(const LoadReply& r) {
    EXPECT_EQ(r.span, tw::db::SampleSpan{});
    EXPECT_TRUE(r.points.empty());
    EXPECT_TRUE(r.bands.empty());
    EXPECT_EQ(r.heat, tw::gui::HeatSummary{});
    EXPECT_FALSE(r.latest.has_value());
}

class LoaderTest : public testing::Test {
protected:
    TempDir dir{"tw-gui-loader"};
    fs::path db_path = dir.path() / "data" / "tw.db";
    std::int64_t clock = now;
    tw::gui::Loader loader{db_path, [this] { return clock; }};

    LoadReply serve(RangeIndex range, bool force) { return loader.serve(LoadRequest{.force = force, .range = range}); }
};

TEST_F(LoaderTest, ReplyCarriesTheRangeTheWholeRecordingAndTheNewestSample) {
    write_recording(db_path);
    const auto r = serve(RangeIndex::hour, false);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.range, RangeIndex::hour);
    EXPECT_EQ(r.now, now);
    EXPECT_EQ(r.span, (tw::db::SampleSpan{.count = 601, .first_ts = now - 7200, .last_ts = now, .best_mhz = 2400}));
    ASSERT_EQ(r.points.size(), 600u);
    EXPECT_EQ(r.points.front().ts, now - 599);
    EXPECT_EQ(r.points.back().ts, now);
    EXPECT_EQ(r.bands, hog_band);
    EXPECT_EQ(r.heat.peak_c, 85.0f);
    EXPECT_EQ(r.heat.hot80_s, 600);
    ASSERT_TRUE(r.latest);
    EXPECT_EQ(r.latest->ts, now);
    EXPECT_TRUE(r.latest->procs.empty()) << "programs were stored, but the range is loaded without them";
    EXPECT_EQ(r.latest->sensors.temp, 85.0f);
}

TEST_F(LoaderTest, EmptyRangesReplyWithoutError) {
    // A file that does not exist yet is created with its folder.
    const auto fresh = serve(RangeIndex::day, false);
    EXPECT_FALSE(fresh.error);
    expect_empty_contents(fresh);
    EXPECT_TRUE(fs::exists(db_path));

    // Samples only before the range: nothing to draw, but the recording's span.
    write(db_path, Window(3, 1, now - 7200));
    clock = now + 1;
    const auto old = serve(RangeIndex::hour, true);
    EXPECT_FALSE(old.error);
    EXPECT_EQ(old.span, (tw::db::SampleSpan{.count = 3, .first_ts = now - 7200, .last_ts = now - 7198, .best_mhz = 0}));
    EXPECT_TRUE(old.points.empty());
    EXPECT_TRUE(old.bands.empty());
    EXPECT_EQ(old.heat, tw::gui::HeatSummary{});
    EXPECT_FALSE(old.latest);
}

TEST(LoaderCache, BandsReusedUpTo59SecondsForTheSameRangeUnlessForced) {
    struct Case {
        const char* name;
        std::int64_t age;
        bool force;
        RangeIndex range;
        bool cached;
    };
    const std::vector<Case> cases = {
        {"59 s later", 59, false, RangeIndex::hour, true},
        {"60 s later", 60, false, RangeIndex::hour, false},
        {"forced", 10, true, RangeIndex::hour, false},
        {"another range", 10, false, RangeIndex::six_hours, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("tw-gui-cache");
        const fs::path db_path = dir.path() / "tw.db";
        std::int64_t clock = now;
        tw::gui::Loader loader(db_path, [&] { return clock; });
        write_recording(db_path);
        ASSERT_EQ(loader.serve({.force = false, .range = RangeIndex::hour}).bands, hog_band);

        // With the recording gone, only a cached answer still has the band.
        exec(db_path, "DELETE FROM samples; DELETE FROM procs;");
        clock = now + c.age;
        const auto r = loader.serve({.force = c.force, .range = c.range});
        EXPECT_TRUE(r.points.empty());
        EXPECT_EQ(r.bands, c.cached ? hog_band : std::vector<SlowdownBand>{});
        ASSERT_TRUE(loader.cache());
        EXPECT_EQ(loader.cache()->computed_at, c.cached ? now : now + c.age);
        EXPECT_EQ(loader.cache()->range, c.range);
    }
}

// Forty quiet minutes ending ten minutes before `now`, with a program hogging the CPU for six of
// them and the whole machine busy for three: chunks cut in other places see other shares of both,
// so other causes, bounds and confidences.
void write_busy_history(const fs::path& db_path) {
    write(db_path, Window(2400, 1, now - 2999)
                       .cpu(10)
                       .program("idle", 1)
                       .range(600, 960, [](Sample& s) { s.procs.push_back(twtest::prog("hog", 60)); })
                       .range(1500, 1680, [](Sample& s) { s.cpu = 97; }));
}

TEST(LoaderBands, TheSameHistoryGivesTheSameBandsAsTheClockMovesOn) {
    for (const RangeIndex range : {RangeIndex::hour, RangeIndex::day, RangeIndex::week}) {
        SCOPED_TRACE(tw::gui::range_label(range));
        TempDir dir("tw-gui-still");
        const fs::path db_path = dir.path() / "tw.db";
        write_busy_history(db_path);
        std::int64_t clock = now;
        tw::gui::Loader loader(db_path, [&] { return clock; });
        const auto first = loader.serve({.force = true, .range = range}).bands;
        ASSERT_FALSE(first.empty());
        // Every look a minute apart misses the cache; forced or not, nothing moves.
        for (int step = 1; step <= 5; ++step) {
            clock = now + 61 * step;
            const auto r = loader.serve({.force = step % 2 == 0, .range = range});
            EXPECT_EQ(r.bands, first) << 61 * step << " s later";
        }
    }
}

TEST(LoaderErrors, ErrorRepliesCarryTheDatabaseMessageAndLeaveTheCache) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> spoil;
        std::function<void(const fs::path& dir)> mend;
        std::function<std::string(const fs::path& db)> want;
    };
    const std::vector<Case> cases = {
        {"the database cannot be opened",
         // A file where the database's folder should be.
         [](const fs::path& d) {
             fs::rename(d / "data", d / "away");
             tw::test::write_bytes(d / "data", "not a folder");
         },
         [](const fs::path& d) {
             fs::remove(d / "data");
             fs::rename(d / "away", d / "data");
         },
         [](const fs::path& db) {
             auto c = tw::db::open(db);
             return fmt::format("can't open the database: {}", c ? "(it opened)" : c.error());
         }},
        {"the range cannot be read",
         [](const fs::path& d) {
             exec(d / "data" / "tw.db",
                  fmt::format("INSERT INTO samples (ts,cpu,mem_used,mem_total,swap_used,mhz,disk) "
                              "VALUES ({},'lots',0,0,0,0,0)",
                              now + 5));
         },
         [](const fs::path& d) { exec(d / "data" / "tw.db", fmt::format("DELETE FROM samples WHERE ts={}", now + 5)); },
         [](const fs::path& db) {
             auto c = tw::db::open(db);
             if (!c) return c.error();
             auto w = tw::db::load_window(*c, now + 10 - 3600, now + 10, false);
             return fmt::format("can't read the database: {}", w ? "(it read)" : w.error());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("tw-gui-errors");
        const fs::path db_path = dir.path() / "data" / "tw.db";
        std::int64_t clock = now;
        tw::gui::Loader loader(db_path, [&] { return clock; });
        write_recording(db_path);
        ASSERT_EQ(loader.serve({.force = true, .range = RangeIndex::hour}).bands, hog_band);

        c.spoil(dir.path());
        clock = now + 10;
        const auto r = loader.serve({.force = true, .range = RangeIndex::hour});
        EXPECT_EQ(r.error, c.want(db_path));
        EXPECT_EQ(r.range, RangeIndex::hour);
        EXPECT_EQ(r.now, now + 10);
        expect_empty_contents(r);
        ASSERT_TRUE(loader.cache());
        EXPECT_EQ(loader.cache()->computed_at, now);
        EXPECT_EQ(loader.cache()->bands, hog_band);

        // Mended and emptied: the bands still come from the cache of the first request.
        c.mend(dir.path());
        exec(db_path, "DELETE FROM samples; DELETE FROM procs;");
        clock = now + 20;
        const auto after = loader.serve({.force = false, .range = RangeIndex::hour});
        EXPECT_FALSE(after.error);
        EXPECT_EQ(after.bands, hog_band);
    }
}

// The loader on its own thread, with a clock and a repaint hook the test controls. The hook can
// hold the loader after a reply, so that requests pile up behind it.
class LoaderThread {
public:
    explicit LoaderThread(fs::path db_path) {
        auto [req_tx, req_rx] = tw::gui::make_channel<LoadRequest>();
        auto [rep_tx, rep_rx] = tw::gui::make_channel<LoadReply>();
        requests = std::move(req_tx);
        replies = std::move(rep_rx);
        ended_ = ended_promise_.get_future();
        thread_ = std::thread([this, rx = std::move(req_rx), tx = std::move(rep_tx), p = std::move(db_path)]() mutable {
            tw::gui::loader_thread(
                std::move(rx), std::move(tx), std::move(p), [this] { on_repaint(); }, [this] { return clock.load(); });
            ended_promise_.set_value();
        });
    }
    ~LoaderThread() {
        requests = {};
        release();
        if (!ended_within(std::chrono::seconds(30))) {
            std::fprintf(stderr, "the loader thread did not end\n");
            std::abort();
        }
        thread_.join();
    }

    bool ended_within(std::chrono::seconds limit) { return ended_.wait_for(limit) == std::future_status::ready; }

    // The next repaint waits until release().
    void hold() {
        std::lock_guard l(m_);
        hold_ = true;
    }
    void wait_until_held() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return held_; });
    }
    void release() {
        {
            std::lock_guard l(m_);
            hold_ = false;
        }
        cv_.notify_all();
    }
    int repaints() {
        std::lock_guard l(m_);
        return repaints_;
    }

    std::atomic<std::int64_t> clock{now};
    tw::gui::Sender<LoadRequest> requests;
    tw::gui::Receiver<LoadReply> replies;

private:
    void on_repaint() {
        std::unique_lock l(m_);
        ++repaints_;
        if (!hold_) return;
        held_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return !hold_; });
        held_ = false;
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool hold_ = false;
    bool held_ = false;
    int repaints_ = 0;
    std::promise<void> ended_promise_;
    std::future<void> ended_;
    std::thread thread_;
};

TEST(LoaderThread, QueuedRequestsCostOneLoadForTheLastRangeForcedIfAnyWas) {
    TempDir dir("tw-gui-thread");
    const fs::path db_path = dir.path() / "tw.db";
    write(db_path, Window(600, 1, now - 599).program("hog", 60));
    LoaderThread t(db_path);

    // A first week's answer fills the cache; the loader is then held after its repaint.
    t.hold();
    ASSERT_TRUE(t.requests.send({.force = false, .range = RangeIndex::week}));
    const auto first = t.replies.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->range, RangeIndex::week);
    ASSERT_EQ(first->bands.size(), 1u);
    t.wait_until_held();

    // Only a forced load sees that the recording is gone.
    exec(db_path, "DELETE FROM samples; DELETE FROM procs;");
    t.clock = now + 10;
    ASSERT_TRUE(t.requests.send({.force = false, .range = RangeIndex::hour}));
    ASSERT_TRUE(t.requests.send({.force = true, .range = RangeIndex::day}));
    ASSERT_TRUE(t.requests.send({.force = false, .range = RangeIndex::week}));
    t.release();

    const auto second = t.replies.recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->range, RangeIndex::week);
    EXPECT_EQ(second->now, now + 10);
    EXPECT_TRUE(second->bands.empty()) << "the gathered request was not forced";

    t.requests = {};
    ASSERT_TRUE(t.ended_within(std::chrono::seconds(30)));
    EXPECT_FALSE(t.replies.try_recv()) << "more than one reply for the queued requests";
    EXPECT_EQ(t.repaints(), 2);
}

TEST(LoaderThread, EndsWhenTheWindowDropsItsSender) {
    TempDir dir("tw-gui-thread");
    LoaderThread t(dir.path() / "tw.db");
    ASSERT_TRUE(t.requests.send({.force = false, .range = RangeIndex::hour}));
    ASSERT_TRUE(t.replies.recv());
    t.requests = {};
    EXPECT_TRUE(t.ended_within(std::chrono::seconds(30)));
    EXPECT_EQ(t.repaints(), 1);
}

TEST(LoaderThread, EndsWhenAReplyCannotBeDelivered) {
    TempDir dir("tw-gui-thread");
    write(dir.path() / "tw.db", Window(600, 1, now - 599).program("hog", 60));
    LoaderThread t(dir.path() / "tw.db");
    t.replies = {};
    ASSERT_TRUE(t.requests.send({.force = true, .range = RangeIndex::week}));
    EXPECT_TRUE(t.ended_within(std::chrono::seconds(30)));
    EXPECT_EQ(t.repaints(), 0) << "a reply nobody received asked for a repaint";
    EXPECT_FALSE(t.requests.send({.force = false, .range = RangeIndex::hour}))
        << "the loader's receiver is still there";
}

}  // namespace
