#include "loader.h"

#include <algorithm>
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

// A failed ASSERT leaves only this helper, not the test that called it. The connection is closed
// on return, so the loader later opens the file for itself.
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
    // 600 samples one second apart, from now - 599 up to and including now.
    write(db_path, Window(600, 1, now - 599).program("hog", 60).program("idle", 1).each([](Sample& s) {
        s.sensors.temp = 85;
        s.mhz = 2400;
    }));
    write(db_path, Window(1, 1, now - 7200));
}

// The band spans just the ten minutes of load; the lone sample two hours earlier is not part of
// it.
const std::vector<SlowdownBand> hog_band = {
    SlowdownBand{hog_title, CauseId::cpu_hog, now - 599, now, Confidence::high}};

// Every part of the contents has to be at its default, the newest sample included, so that a reply
// with an error shows nothing left from an earlier load.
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
    // The loader is declared last because it is built from db_path. Its clock reads the member at
    // each call, so a test moves time by assigning to clock.
    tw::gui::Loader loader{db_path, [this] { return clock; }};

    LoadReply serve(RangeIndex range, bool force) { return loader.serve(LoadRequest{.force = force, .range = range}); }
};

TEST_F(LoaderTest, ReplyCarriesTheRangeTheWholeRecordingAndTheNewestSample) {
    write_recording(db_path);
    const auto r = serve(RangeIndex::hour, false);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.range, RangeIndex::hour);
    EXPECT_EQ(r.now, now);
    // The span counts the whole recording, 600 samples plus the early one. The hour starts at now
    // - 3600, so the sample at now - 7200 is in the span but not among the points below.
    EXPECT_EQ(r.span, (tw::db::SampleSpan{.count = 601, .first_ts = now - 7200, .last_ts = now, .best_mhz = 2400}));
    ASSERT_EQ(r.points.size(), 600u);
    EXPECT_EQ(r.points.front().ts, now - 599);
    EXPECT_EQ(r.points.back().ts, now);
    EXPECT_EQ(r.bands, hog_band);
    EXPECT_EQ(r.heat.peak_c, 85.0f);
    // All 600 samples are at 85 C and each stands for one second.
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
    // The newest sample is taken from the requested range, so it is missing here although the
    // recording has samples.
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
    // The first load is made at age 0, so 59 s is the last age at which its bands are reused. The
    // last two rows are young enough for the cache and miss it for the other reasons.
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
        // This fills the cache and proves that the band was there to be cached.
        ASSERT_EQ(loader.serve({.force = false, .range = RangeIndex::hour}).bands, hog_band);

        // With the recording gone, only a cached answer still has the band.
        exec(db_path, "DELETE FROM samples; DELETE FROM procs;");
        clock = now + c.age;
        const auto r = loader.serve({.force = c.force, .range = c.range});
        // Only the bands are cached. The points are read again on each request, so they are gone
        // even when the band is still reported.
        EXPECT_TRUE(r.points.empty());
        EXPECT_EQ(r.bands, c.cached ? hog_band : std::vector<SlowdownBand>{});
        ASSERT_TRUE(loader.cache());
        // Reusing the bands does not renew their age: the time stays that of the first load, so
        // repeated requests can't keep an old answer alive. A miss replaces both the time and the
        // range.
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
        // The expected message is made by repeating the failing database call, so the test checks
        // the loader's prefix and that the database's own text is passed on, without fixing that
        // text.
        std::function<std::string(const fs::path& db)> want;
    };
    const std::vector<Case> cases = {
        {"the database cannot be opened",
         // A file where the database's folder should be.
         [](const fs::path& d) {
             // The recording is moved aside and not deleted, so that mend can put the same file
             // back. The case relies on the loader opening the database again for each request.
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
             // The file still opens, but the text in the cpu column can't be read as a number. The
             // row is at now + 5 so that it falls inside the range requested at now + 10.
             exec(d / "data" / "tw.db",
                  fmt::format("INSERT INTO samples (ts,cpu,mem_used,mem_total,swap_used,mhz,disk) "
                              "VALUES ({},'lots',0,0,0,0,0)",
                              now + 5));
         },
         [](const fs::path& d) { exec(d / "data" / "tw.db", fmt::format("DELETE FROM samples WHERE ts={}", now + 5)); },
         [](const fs::path& db) {
             auto c = tw::db::open(db);
             if (!c) return c.error();
             // The bounds are those of an hour's request at now + 10, the time the test sets
             // before it asks.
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
        // Forcing the load keeps the cached bands from answering, so the test can see that a
        // failure neither returns them nor overwrites them.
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
        // The cache is 20 s old and for the same range, so an unforced request may use it. With
        // the tables empty, the band can have no other source.
        const auto after = loader.serve({.force = false, .range = RangeIndex::hour});
        EXPECT_FALSE(after.error);
        EXPECT_EQ(after.bands, hog_band);
    }
}

// `n` seconds of a warm machine from `from` on, one sample a second, with a busy stretch now and
// then, as the recorder would add them.
Window live(std::int64_t from, std::size_t n) {
    return Window(n, 1, from).program("idle", 1).each([](Sample& s, std::size_t) {
        s.cpu = static_cast<float>(s.ts % 97);
        s.sensors.temp = static_cast<float>(40 + s.ts % 50);
        s.sensors.fpct = static_cast<float>(60 + s.ts % 40);
        if (s.ts % 600 < 200) s.procs.push_back(twtest::prog("hog", 70));
    });
}

// A refresh reads only the rows after those it read before, and answers as a whole read of the
// range at that moment does, while the range moves on and the bands' cache runs out.
TEST(LoaderRefresh, ReadsOnlyNewRowsAndAnswersAsAWholeRead) {
    for (const RangeIndex range : {RangeIndex::hour, RangeIndex::day, RangeIndex::week}) {
        SCOPED_TRACE(tw::gui::range_label(range));
        TempDir dir("tw-gui-refresh");
        const fs::path db_path = dir.path() / "tw.db";
        write(db_path, live(now - 5400, 5400));
        std::int64_t clock = now;
        tw::gui::Loader loader(db_path, [&] { return clock; });
        ASSERT_FALSE(loader.serve({.force = true, .range = range}).error);
        int explained = 0;
        for (int step = 1; step <= 40 && !HasFailure(); ++step) {
            SCOPED_TRACE(step);
            // Five more seconds recorded, and now and then a minute.
            const std::int64_t gap = step % 8 == 0 ? 61 : 5;
            write(db_path, live(clock + 1, static_cast<std::size_t>(gap)));
            clock += gap;
            const auto got = loader.serve({.force = false, .range = range});
            // A whole read, forced (every chunk loaded with its programs) or not.
            const auto want =
                tw::gui::Loader(db_path, [&] { return clock; }).serve({.force = step % 2 == 0, .range = range});
            EXPECT_FALSE(got.error);
            EXPECT_EQ(got.span, want.span);
            EXPECT_EQ(got.points, want.points);
            EXPECT_EQ(got.heat, want.heat);
            EXPECT_EQ(got.latest, want.latest);
            // The bands come from the cache for up to 59 s; explained again, only the chunks that
            // changed were, and they are those of a whole read.
            if (loader.cache()->computed_at == clock) {
                EXPECT_EQ(got.bands, want.bands);
                ++explained;
            }
        }
        EXPECT_GE(explained, 5);

        // A second written again in place keeps its count, so the refresh does not read it again;
        // a forced request reads everything.
        const std::int64_t old = clock - 1800;
        exec(db_path, fmt::format("UPDATE samples SET cpu = 1000 WHERE ts = {}", old));
        clock += 5;
        const auto has_full_cpu = [](const LoadReply& r) {
            return std::any_of(r.points.begin(), r.points.end(), [](const auto& p) { return p.cpu == 100; });
        };
        EXPECT_FALSE(has_full_cpu(loader.serve({.force = false, .range = range})));
        EXPECT_TRUE(has_full_cpu(loader.serve({.force = true, .range = range})));
    }
}

// Rows thinned, deleted or written out of turn before the newest one read: the refresh reads the
// range again.
TEST(LoaderRefresh, ChangesBeforeTheNewestRowReadAreSeen) {
    struct Case {
        const char* name;
        std::string sql;
    };
    const Case cases[] = {
        {"thinned", fmt::format("DELETE FROM samples WHERE ts < {} AND ts % 10 != 0", now - 1800)},
        {"the oldest deleted", fmt::format("DELETE FROM samples WHERE ts < {}", now - 3000)},
        {"a second written in the past",
         fmt::format("INSERT INTO samples (ts,cpu,mem_used,mem_total,swap_used,mhz,disk) VALUES ({},1000,1,2,0,0,0)",
                     now - 5600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("tw-gui-changed");
        const fs::path db_path = dir.path() / "tw.db";
        write(db_path, live(now - 5400, 5400));
        exec(db_path, fmt::format("DELETE FROM samples WHERE ts = {}", now - 5600));
        std::int64_t clock = now;
        tw::gui::Loader loader(db_path, [&] { return clock; });
        ASSERT_FALSE(loader.serve({.force = true, .range = RangeIndex::six_hours}).error);
        exec(db_path, c.sql);
        clock += 5;
        const auto got = loader.serve({.force = false, .range = RangeIndex::six_hours});
        const auto want =
            tw::gui::Loader(db_path, [&] { return clock; }).serve({.force = true, .range = RangeIndex::six_hours});
        EXPECT_EQ(got.points, want.points);
        EXPECT_EQ(got.heat, want.heat);
        EXPECT_EQ(got.span, want.span);
    }
}

// Another database at the path, replaced or made anew within the bands' 59 s: nothing of the old
// one is shown, its bands least of all.
TEST(LoaderRefresh, ANewOrReplacedDatabaseDropsWhatWasReadBefore) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& db, const fs::path& dir)> replace;
    };
    const std::vector<Case> cases = {
        {"another file renamed over it",
         [](const fs::path& db, const fs::path& dir) {
             const fs::path other = dir / "other.db";
             write(other, Window(300, 1, now - 299).program("idle", 1));
             {
                 auto c = tw::db::open(other);
                 ASSERT_TRUE(c);
                 ASSERT_TRUE(c->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
             }
             for (const char* suffix : {"-wal", "-shm"}) fs::remove(other.string() + suffix);
             fs::rename(other, db);
         }},
        {"removed and made anew",
         [](const fs::path& db, const fs::path&) {
             for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
             write(db, Window(300, 1, now - 299).program("idle", 1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("tw-gui-replaced");
        const fs::path db_path = dir.path() / "tw.db";
        write_recording(db_path);
        std::int64_t clock = now;
        tw::gui::Loader loader(db_path, [&] { return clock; });
        ASSERT_EQ(loader.serve({.force = false, .range = RangeIndex::hour}).bands, hog_band);

        c.replace(db_path, dir.path());
        clock = now + 10;
        const auto r = loader.serve({.force = false, .range = RangeIndex::hour});
        EXPECT_FALSE(r.error);
        EXPECT_TRUE(r.bands.empty()) << "the old database's slowdowns are still shown";
        EXPECT_EQ(r.span.count, 300);
        EXPECT_EQ(r.points.size(), 300u);
        ASSERT_TRUE(r.latest);
        EXPECT_FALSE(r.latest->sensors.temp) << "the newest sample is the old database's";
    }
}

// A forced answer takes the range's rows from the chunks it loads with their programs; a chunk
// whose programs cannot be read loses only its band, and the rows are read without them.
TEST(LoaderErrors, AChunkWhoseProgramsCannotBeReadLosesOnlyItsBand) {
    TempDir dir("tw-gui-chunk");
    const fs::path db_path = dir.path() / "tw.db";
    write_recording(db_path);
    exec(db_path, fmt::format("INSERT INTO procs (ts,name,n,cpu,disk,mem) VALUES ({},'bad',1,'lots',0,0)", now));
    tw::gui::Loader loader(db_path, [] { return now; });
    const auto r = loader.serve({.force = true, .range = RangeIndex::hour});
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.points.size(), 600u);
    ASSERT_TRUE(r.latest);
    EXPECT_EQ(r.latest->ts, now);
    ASSERT_EQ(r.bands.size(), 1u);
    EXPECT_LT(r.bands[0].to_ts, now) << "the last chunk's band";
    EXPECT_EQ(r.bands[0].from_ts, now - 599);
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
    // This returns only once the loader is parked inside its hook, and it has no time limit, so
    // hold() must come before the request that causes the repaint.
    void wait_until_held() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return held_; });
    }
    // The flag changes under the lock so that the waiting loader can't miss it. Calling this when
    // nothing is held does no harm.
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

    // The test writes this while the loader thread reads it, hence the atomic.
    std::atomic<std::int64_t> clock{now};
    tw::gui::Sender<LoadRequest> requests;
    tw::gui::Receiver<LoadReply> replies;

private:
    // The count goes up before the wait, so a held repaint is already counted. One condition
    // variable serves both directions: it tells the test that the loader is parked and later wakes
    // the loader, and each side checks its own flag.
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
    // hold_ is the test's wish to stop the next repaint; held_ is the loader's answer that it has
    // stopped.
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
    // Receiving the reply is not enough, because the repaint follows it. Once the loader is
    // parked, the three requests below are certain to be queued together.
    t.wait_until_held();

    // Only a forced load sees that the recording is gone.
    exec(db_path, "DELETE FROM samples; DELETE FROM procs;");
    t.clock = now + 10;
    // Week comes last and gives the range, day in the middle gives the force. An unforced week at
    // this point would be answered from the cache, which is only 10 s old and for that range, so
    // the empty bands below show that the force survived the merge.
    ASSERT_TRUE(t.requests.send({.force = false, .range = RangeIndex::hour}));
    ASSERT_TRUE(t.requests.send({.force = true, .range = RangeIndex::day}));
    ASSERT_TRUE(t.requests.send({.force = false, .range = RangeIndex::week}));
    t.release();

    const auto second = t.replies.recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->range, RangeIndex::week);
    EXPECT_EQ(second->now, now + 10);
    EXPECT_TRUE(second->bands.empty()) << "the gathered request was not forced";

    // Only after the loader has ended is an empty reply channel proof that no second reply was on
    // its way. The two repaints are the first week's and the merged one.
    t.requests = {};
    ASSERT_TRUE(t.ended_within(std::chrono::seconds(30)));
    EXPECT_FALSE(t.replies.try_recv()) << "more than one reply for the queued requests";
    EXPECT_EQ(t.repaints(), 2);
}

TEST(LoaderThread, EndsWhenTheWindowDropsItsSender) {
    TempDir dir("tw-gui-thread");
    LoaderThread t(dir.path() / "tw.db");
    ASSERT_TRUE(t.requests.send({.force = false, .range = RangeIndex::hour}));
    // The reply is awaited before the sender is dropped, so the loader has served the request and
    // the repaint count of 1 is certain once it ends.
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
