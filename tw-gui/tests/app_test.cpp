// The application state: start-up, the frame update's timers, the actions with the range rule,
// and explanations with feedback against a real database.

#include "app.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "repaint_guard.h"
#include "temp_dir.h"
#include "tw/cause_id.h"
#include "tw/db.h"
#include "tw/explain.h"
#include "window_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::gui::App;
using tw::gui::LaunchOptions;
using tw::gui::LoadReply;
using tw::gui::LoadRequest;
using tw::gui::MetricTab;
using tw::gui::RangeIndex;
using tw::gui::UiAction;
using tw::gui::View;
namespace act = tw::gui::action;
using twtest::Window;

// The wall-clock second at which every Harness begins and the default `now` of a reply. Samples
// and stretches are placed relative to it, so results built on the harness do not depend on when
// the tests run.
constexpr std::int64_t unix_t0 = 1'700'003'600;

// The App's surroundings: clocks the test moves, and the loader's ends of both channels, so the
// test plays the loader.
struct Harness {
    // Declared before `db`, whose initialiser reads it: members are initialised in order of
    // declaration, so swapping the two would read a folder that does not exist yet.
    tw::test::TempDir dir{"tw-gui-app"};
    fs::path db = dir.path() / "tw.db";
    // Handed to the App as its steady clock and moved only by the tests. It begins at 100 hours so
    // that a case can also set it back, by 5 s for example, and still leave a positive time.
    std::chrono::steady_clock::time_point t{std::chrono::hours(100)};
    std::int64_t unix = unix_t0;
    // Both channel ends are empty until the App's constructor calls `start_loader`, so `sent()`
    // and `reply()` make sense only after `start()`.
    tw::gui::Receiver<LoadRequest> loader_in;
    tw::gui::Sender<LoadReply> loader_out;
    fs::path loader_db;
    // What `find_cli` returns. Left empty, the App has no `tw` to run; a test that needs one sets
    // it before `start()`.
    std::optional<fs::path> cli;
    // The App's background work, run by the test: at the end of each frame, or when it says so.
    std::vector<std::function<void()>> jobs;
    // False lets `frame()` finish background work before it returns. True leaves the work in
    // `jobs`, so a test can look at the state between a request and its outcome, or change the
    // order of the jobs.
    bool hold_jobs = false;

    // The lambdas capture `this`, so the harness must stay where it is and outlive the App. The
    // tests declare the harness first, which makes the App go first at the end of the scope.
    tw::gui::AppEnv env() {
        return tw::gui::AppEnv{
            .steady_now = [this] { return t; },
            .unix_now = [this] { return unix; },
            .repaint = {},
            .start_loader =
                [this](tw::gui::Receiver<LoadRequest> rq, tw::gui::Sender<LoadReply> rp, fs::path path,
                       tw::gui::Repaint) {
                    // No thread is started. Keeping both ends here holds the channels open, and
                    // requests pile up until `sent()` takes them.
                    loader_in = std::move(rq);
                    loader_out = std::move(rp);
                    loader_db = std::move(path);
                },
            .find_cli = [this] { return cli; },
            .recorder_limit = tw::gui::recorder_command_limit,
            .run_job = [this](std::function<void()> job) { jobs.push_back(std::move(job)); },
        };
    }

    // The work asked for so far, in the order asked; returns how many there were.
    std::size_t run_jobs() {
        // The list is moved out before anything runs, because a job may cause another `push_back`
        // on `jobs`, which would invalidate the iteration. Work added that way waits for the next
        // call. The `clear()` gives the moved-from vector a definite empty state.
        auto now = std::move(jobs);
        jobs.clear();
        for (auto& j : now) j();
        return now.size();
    }

    // The parameters come in another order than the fields of LaunchOptions, which are database,
    // explain text, view. `db` is copied, so the tests can still use the path afterwards.
    std::unique_ptr<App> start(std::optional<View> view = std::nullopt,
                               std::optional<std::string> explain = std::nullopt) {
        return std::make_unique<App>(LaunchOptions{db, std::move(explain), view}, env());
    }

    // What the App sent since the last look.
    std::vector<LoadRequest> sent() {
        // Takes everything out of the channel, so a second call returns only newer requests. Some
        // tests call it and drop the result, to set the start-up requests aside before the step
        // they check.
        std::vector<LoadRequest> v;
        while (auto r = loader_in.try_recv()) v.push_back(*r);
        return v;
    }

    // Only queues the reply; the App sees it in its next `before_frame()`. With `gpu` the reply
    // holds one point with a GPU reading, which is enough to turn `reports_gpu` on; without it
    // there are no points at all.
    void reply(RangeIndex r, std::int64_t now = unix_t0, bool gpu = false) {
        LoadReply x;
        x.range = r;
        x.now = now;
        if (gpu) {
            tw::gui::ChartPoint pt;
            pt.gpu = 12;
            x.points.push_back(pt);
        }
        ASSERT_TRUE(loader_out.send(std::move(x)));
    }

    // A frame without drawing: the update, then the recorded actions. Unless held, the work they
    // asked for is done then, and what it sent back taken in as the next frame would.
    void frame(App& app, const std::vector<UiAction>& actions = {}) {
        // The update comes first, so replies already queued are taken in before the actions change
        // the range or the view. The second update runs only when there was a job, and it brings
        // the job's outcome into the App before `frame()` returns.
        app.before_frame();
        app.apply(actions);
        if (!hold_jobs && run_jobs() > 0) app.before_frame();
    }
};

// Its own connection closes on return, before the App opens the file. Some tests pass a path where
// no file exists, so this relies on `open` creating the database. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void write(const fs::path& db_path, const Window& w) {
    auto db = tw::db::open(db_path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(tw::db::insert_samples(*db, w.samples()));
}

// Uses EXPECT because an ASSERT cannot return from a function with a result; on failure the list
// is empty. The tests index the rows from the oldest answer to the newest.
std::vector<tw::db::WhyLogRow> why_log(const fs::path& db_path) {
    auto db = tw::db::open(db_path);
    EXPECT_TRUE(db) << db.error();
    if (!db) return {};
    auto rows = tw::db::why_log_rows(*db);
    EXPECT_TRUE(rows) << rows.error();
    return rows.value_or(std::vector<tw::db::WhyLogRow>{});
}

// Changes the database behind the App's back: the tests use it to plant triggers that make a write
// fail and to delete a logged row.
void exec(const fs::path& db_path, const std::string& sql) {
    auto db = tw::db::open(db_path);
    ASSERT_TRUE(db) << db.error();
    auto r = db->exec(sql);
    ASSERT_TRUE(r) << r.error();
}

// Puts garbage where the database was, so that opening it fails.
void spoil(const fs::path& db_path) {
    // The empty suffix is the database itself, the other two are SQLite's write-ahead log and its
    // shared-memory index, which belong to the old content. Removing a file that does not exist is
    // no error.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix);
    // SQLite recognises a database by the header at the start of the file, which a run of 'x' does
    // not have.
    tw::test::write_bytes(db_path, std::string(4096, 'x'));
}

// Pins which requests the constructor sends and the state it leaves before any frame has run.
TEST(AppStart, FirstRequestsDependOnTheStartView) {
    struct Case {
        const char* what;
        std::optional<View> view;
        std::vector<LoadRequest> want;
        RangeIndex range;
        View shown;
    };
    // A start on a metric tab sends two requests: the switch from a day to the tab's hour sends a
    // forced one, and the ordinary start-up request follows, already for the hour. The other
    // starts stay on a day and send only the ordinary one.
    const Case cases[] = {
        {"no view", std::nullopt, {{.force = false, .range = RangeIndex::day}}, RangeIndex::day, View::home()},
        {"memory tab",
         View::metric(MetricTab::memory),
         {{.force = true, .range = RangeIndex::hour}, {.force = false, .range = RangeIndex::hour}},
         RangeIndex::hour,
         View::metric(MetricTab::memory)},
        {"sensors", View::sensors(), {{.force = false, .range = RangeIndex::day}}, RangeIndex::day, View::sensors()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        auto app = h.start(c.view);
        EXPECT_EQ(h.sent(), c.want);
        EXPECT_EQ(h.loader_db, h.db);
        EXPECT_TRUE(app->pending);
        EXPECT_EQ(app->range, c.range);
        EXPECT_EQ(app->metric_range, RangeIndex::hour);
        EXPECT_TRUE(app->view == c.shown);
        EXPECT_TRUE(app->previous_view == View::home());
        // Both timers count from the start, so neither the periodic refresh nor the recorder check
        // is due in the first frame.
        EXPECT_EQ(app->last_request, h.t);
        EXPECT_EQ(app->last_recorder_check, h.t);
        EXPECT_FALSE(app->data || app->explanation || app->explain_error || app->feedback_given || app->status);
        EXPECT_FALSE(app->recorder.running);
        EXPECT_FALSE(app->cli_path);
    }
}

TEST(AppStart, ExplainOptionExplainsTheRecentPast) {
    struct Case {
        const char* text;
        std::int64_t from;  // before now
    };
    // A stretch is never shorter than two seconds, so "0s" and "1s" both begin at `unix_t0 - 2`.
    // Blanks and capitals do not matter: " 10M " is 10 * 60 = 600 seconds.
    const Case cases[] = {{"1s", 2}, {"0s", 2}, {"2s", 2}, {"3s", 3}, {"90s", 90}, {" 10M ", 600}, {"2 h", 7200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Harness h;
        // Ten samples, one per second, from `unix_t0 - 9` to `unix_t0`, so even the two-second
        // stretch finds some.
        write(h.db, Window(10, 1, unix_t0 - 9));
        auto app = h.start(std::nullopt, c.text);
        // Checked before any frame: the constructor has only queued the job. The frame that
        // follows runs it and takes in the answer, which empties `explaining` again.
        EXPECT_EQ(app->explaining, (tw::gui::Explaining{unix_t0 - c.from, unix_t0}));
        h.frame(*app);
        ASSERT_TRUE(app->explanation);
        EXPECT_FALSE(app->explaining);
        EXPECT_EQ(app->explanation->from_ts, unix_t0 - c.from);
        EXPECT_EQ(app->explanation->to_ts, unix_t0);
        EXPECT_TRUE(app->view == View::explain());
        EXPECT_TRUE(app->previous_view == View::home());
        EXPECT_FALSE(app->status);
    }
}

// The start view must be applied before the explanation, otherwise Back would have Home to return
// to and not the tab.
TEST(AppStart, ExplainAfterAMetricViewComesBackToIt) {
    Harness h;
    auto app = h.start(View::metric(MetricTab::cpu), "10m");
    EXPECT_EQ(h.sent().size(), 2u) << "both tab requests go out before the explanation";
    EXPECT_TRUE(app->view == View::explain());
    EXPECT_TRUE(app->previous_view == View::metric(MetricTab::cpu));
    h.frame(*app);
    ASSERT_TRUE(app->explanation);
    // Nothing was written to the database, and an explanation still arrives, with no samples in
    // it, and not an error.
    EXPECT_EQ(app->explanation->sample_count, 0u);

    h.frame(*app, {act::Back{}});
    EXPECT_TRUE(app->view == View::metric(MetricTab::cpu));
    EXPECT_TRUE(h.sent().empty()) << "the tab's range is already loaded";
}

TEST(AppStart, UnreadableExplainValueBecomesTheStatus) {
    struct Case {
        const char* text;
        const char* status;
    };
    // The message quotes the argument as typed, but the reason quotes it trimmed and in lower
    // case, which is why " 5D " appears in both forms in the last case.
    const Case cases[] = {
        {"10", "Couldn't read --explain 10: '10' needs a unit (s, m or h), e.g. 30s or 10m"},
        {"5d", "Couldn't read --explain 5d: unknown unit in '5d', use s, m or h"},
        {"m5", "Couldn't read --explain m5: 'm5' is not a valid duration, try 30s, 10m or 2h"},
        {" 5D ", "Couldn't read --explain  5D : unknown unit in '5d', use s, m or h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Harness h;
        auto app = h.start(View::about(), c.text);
        EXPECT_EQ(app->status, c.status);
        EXPECT_EQ(app->status_since, h.t);
        // A value that cannot be read starts no explanation, so the page asked for stays in view.
        EXPECT_TRUE(app->view == View::about());
        EXPECT_FALSE(app->explanation || app->explain_error);
    }
}

TEST(AppFrame, RepliesCountOnlyForTheCurrentRange) {
    Harness h;
    auto app = h.start();
    h.sent();

    // One for a range that is no longer current, then one for the current range.
    h.reply(RangeIndex::hour, 1);
    // The small `now` values only label the replies, so the test can tell which one was kept.
    h.reply(RangeIndex::day, 2, true);
    h.frame(*app);
    ASSERT_TRUE(app->data);
    EXPECT_EQ(app->data->now, 2);
    EXPECT_FALSE(app->pending);
    EXPECT_TRUE(app->reports_gpu);

    // After a switch no page has data to draw until the new range's reply: the old range's is
    // dropped with the switch, and its late reply unseen.
    h.frame(*app, {act::SetView{View::metric(MetricTab::disk)}});
    // The switch sends its request although the start-up one may still be unanswered elsewhere;
    // here the day's reply had arrived, and `pending` is set again by the new request.
    EXPECT_EQ(h.sent(), (std::vector<LoadRequest>{{.force = true, .range = RangeIndex::hour}}));
    EXPECT_FALSE(app->data);
    h.reply(RangeIndex::day, 3);
    h.frame(*app);
    EXPECT_FALSE(app->data);
    EXPECT_TRUE(app->pending);
    EXPECT_TRUE(app->reports_gpu) << "the side panel keeps its GPU entry meanwhile";

    // Several for the current range: the last one is shown.
    h.reply(RangeIndex::hour, 4);
    h.reply(RangeIndex::hour, 5);
    h.frame(*app);
    EXPECT_EQ(app->data->now, 5);
    EXPECT_EQ(app->data->range, RangeIndex::hour);
    EXPECT_FALSE(app->pending);
    // The replies for the hour hold no GPU reading, so the flag falls now. It follows the reply
    // that was accepted and is left alone by the switch itself.
    EXPECT_FALSE(app->reports_gpu);
}

TEST(AppFrame, RecorderIsRecheckedOnlyAfterMoreThanTwoSeconds) {
    struct Case {
        std::chrono::nanoseconds after;
        bool checked;
    };
    // Exactly 2 s is not enough, one nanosecond more is. A clock that reads earlier than the last
    // check gives a negative age and must not trigger a check either.
    const Case cases[] = {{2s, false}, {2s + 1ns, true}, {1s, false}, {-5s, false}, {10s, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after.count());
        Harness h;
        auto app = h.start();
        const auto start = h.t;
        h.t = start + c.after;
        h.frame(*app);
        // The time of the last check stands in for the check itself: it moves to the current clock
        // only when one was made.
        EXPECT_EQ(app->last_recorder_check, c.checked ? h.t : start);
    }
}

TEST(AppFrame, PeriodicRefreshAfterFiveSecondsWhenNothingIsPending) {
    struct Case {
        std::chrono::nanoseconds after;
        bool pending_reply_applied;
        bool sent;
    };
    // Here the limit is inclusive, unlike the recorder check and the status: exactly 5 s sends a
    // request, one nanosecond less does not.
    const Case cases[] = {
        {5s - 1ns, true, false}, {5s, true, true},
        {60s, true, true},       {60s, false, false},  // a slow load: no second request
        {-1s, true, false},                            // the clock reads earlier than the last request
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after.count());
        Harness h;
        auto app = h.start();
        h.sent();
        if (c.pending_reply_applied) h.reply(RangeIndex::day);
        // This frame runs before the clock moves, so a queued reply is taken in and clears
        // `pending` while no refresh is due yet.
        h.frame(*app);
        const auto requested = app->last_request;
        h.t += c.after;
        h.frame(*app);
        const std::vector<LoadRequest> want =
            c.sent ? std::vector<LoadRequest>{{.force = false, .range = RangeIndex::day}} : std::vector<LoadRequest>{};
        EXPECT_EQ(h.sent(), want);
        EXPECT_EQ(app->last_request, c.sent ? h.t : requested);
        // Something is pending either because a refresh just went out or because the first request
        // was never answered. At 60 s without a reply it is still the first request; at -1 s with
        // a reply it is neither.
        EXPECT_EQ(app->pending, c.sent || !c.pending_reply_applied);
    }
}

TEST(AppFrame, StatusIsRemovedAfterMoreThanSixSeconds) {
    struct Case {
        std::chrono::nanoseconds after;
        bool shown;
    };
    const Case cases[] = {{6s, true}, {6s + 1ns, false}, {-1s, true}};
    for (const Case& c : cases) {
        Harness h;
        // A duration without a unit is the simplest way to a status line: the constructor sets it,
        // with no recorder command involved.
        auto app = h.start(std::nullopt, "10");
        ASSERT_TRUE(app->status);
        h.t += c.after;
        h.frame(*app);
        EXPECT_EQ(app->status.has_value(), c.shown) << c.after.count();
    }
}

// Two ranges are at work: `range` is the one loaded, `metric_range` the one the metric tabs want.
// Entering a tab loads `metric_range`, the other pages load a day, and explaining leaves `range`
// alone. A request goes out only when `range` changes.
TEST(AppActions, RangeRule) {
    const View cpu = View::metric(MetricTab::cpu);
    struct Case {
        const char* what;
        std::optional<View> start;
        std::vector<UiAction> setup;  // applied first, requests ignored
        std::vector<UiAction> actions;
        std::vector<LoadRequest> want;
        RangeIndex range;
        RangeIndex metric_range;
        View view;
    };
    // Take "back to a tab whose range differs": the tab loads an hour, the explanation keeps it,
    // and choosing a week there changes only `metric_range`. Back then finds an hour loaded and a
    // week wanted, and sends one forced request for the week.
    const Case cases[] = {
        {"Home while already on 24 hours",
         std::nullopt,
         {},
         {act::SetView{View::home()}},
         {},
         RangeIndex::day,
         RangeIndex::hour,
         View::home()},
        {"Home from a tab at 1 hour",
         cpu,
         {},
         {act::SetView{View::home()}},
         {{.force = true, .range = RangeIndex::day}},
         RangeIndex::day,
         RangeIndex::hour,
         View::home()},
        {"a tab from Home",
         std::nullopt,
         {},
         {act::SetView{cpu}},
         {{.force = true, .range = RangeIndex::hour}},
         RangeIndex::hour,
         RangeIndex::hour,
         cpu},
        {"another range on a tab",
         cpu,
         {},
         {act::SetRange{RangeIndex::week}},
         {{.force = true, .range = RangeIndex::week}},
         RangeIndex::week,
         RangeIndex::week,
         cpu},
        {"the same range on a tab",
         cpu,
         {},
         {act::SetRange{RangeIndex::hour}},
         {},
         RangeIndex::hour,
         RangeIndex::hour,
         cpu},
        {"a range while explaining only remembers it",
         cpu,
         {act::Explain{0, 10}},
         {act::SetRange{RangeIndex::week}},
         {},
         RangeIndex::hour,
         RangeIndex::week,
         View::explain()},
        {"a range on Home only remembers it",
         std::nullopt,
         {},
         {act::SetRange{RangeIndex::six_hours}},
         {},
         RangeIndex::day,
         RangeIndex::six_hours,
         View::home()},
        {"back to a tab whose range differs",
         cpu,
         {act::Explain{0, 10}, act::SetRange{RangeIndex::week}},
         {act::Back{}},
         {{.force = true, .range = RangeIndex::week}},
         RangeIndex::week,
         RangeIndex::week,
         cpu},
        {"back to Home from an explanation made on a tab",
         cpu,
         {act::SetView{View::home()}, act::Explain{0, 10}},
         {act::Back{}},
         {},
         RangeIndex::day,
         RangeIndex::hour,
         View::home()},
        {"explaining keeps the range",
         std::nullopt,
         {},
         {act::Explain{0, 10}},
         {},
         RangeIndex::day,
         RangeIndex::hour,
         View::explain()},
        {"actions apply in order",
         std::nullopt,
         {},
         {act::SetView{cpu}, act::SetRange{RangeIndex::six_hours}, act::SetView{View::about()}},
         {{.force = true, .range = RangeIndex::hour},
          {.force = true, .range = RangeIndex::six_hours},
          {.force = true, .range = RangeIndex::day}},
         RangeIndex::day,
         RangeIndex::six_hours,
         View::about()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        auto app = h.start(c.start);
        h.frame(*app, c.setup);
        h.sent();
        // A forced request goes out whether or not one is pending.
        ASSERT_TRUE(app->pending);
        // One second keeps the step clear of the five-second refresh, and it gives `last_request`
        // a new value to be compared with when a request goes out.
        h.t += 1s;
        h.frame(*app, c.actions);
        EXPECT_EQ(h.sent(), c.want);
        EXPECT_EQ(app->range, c.range);
        EXPECT_EQ(app->metric_range, c.metric_range);
        EXPECT_TRUE(app->view == c.view);
        if (!c.want.empty()) {
            EXPECT_EQ(app->last_request, h.t);
        }
    }
}

TEST(AppActions, ExplainRemembersWhereTheUserCameFrom) {
    Harness h;
    auto app = h.start(View::metric(MetricTab::disk));
    h.frame(*app, {act::Explain{0, 10}});
    EXPECT_TRUE(app->previous_view == View::metric(MetricTab::disk));
    // Explaining again from the explanation page keeps that place.
    h.frame(*app, {act::Explain{20, 30}});
    EXPECT_TRUE(app->previous_view == View::metric(MetricTab::disk));
    // Both actions belong to one frame. Home is remembered only because the switch is applied
    // before the explanation looks at the current view.
    h.frame(*app, {act::SetView{View::home()}, act::Explain{40, 50}});
    EXPECT_TRUE(app->previous_view == View::home());
    EXPECT_EQ(app->explanation->from_ts, 40);
}

TEST(AppActions, WithoutTwTheRecorderActionDoesNothing) {
    Harness h;
    auto app = h.start();
    // With no `tw` found there is nothing to run, and the click leaves neither a message nor a
    // changed recorder state.
    h.frame(*app, {act::Recorder{"start"}});
    EXPECT_FALSE(app->status);
    EXPECT_FALSE(app->recorder.running);
}

TEST(AppExplain, StretchWithoutSamplesWritesNoLogRow) {
    Harness h;
    // The samples lie two hours back and the stretch covers the last ten minutes, so the database
    // is not empty but the stretch is.
    write(h.db, Window(5, 1, unix_t0 - 7200));
    auto app = h.start();
    h.frame(*app, {act::Explain{unix_t0 - 600, unix_t0}});
    ASSERT_TRUE(app->explanation);
    EXPECT_EQ(*app->explanation, (tw::gui::Explanation{{}, unix_t0 - 600, unix_t0, 0, std::nullopt, std::nullopt}));
    EXPECT_FALSE(app->explain_error);
    EXPECT_TRUE(app->view == View::explain());
    EXPECT_TRUE(why_log(h.db).empty());
}

TEST(AppExplain, LoggedRowHasTheWindowsBoundsAndTheVerdictLandsOnIt) {
    Harness h;
    // A program taking most of the CPU while the memory is nearly full: more than one finding.
    const Window w = Window(300, 1, unix_t0 - 400).cpu(97).mem_pct(96).program("hog", 80).mhz(2400);
    write(h.db, w);
    // What the rules make of the samples as stored.
    auto conn = tw::db::open(h.db);
    ASSERT_TRUE(conn);
    auto stored = tw::db::load_window(*conn, unix_t0 - 450, unix_t0 - 50, true);
    ASSERT_TRUE(stored);
    const auto expected = tw::explain::findings(*stored, 2400);
    // With two findings or more, the comparisons below also cover the order of the findings and
    // how their titles are put together in the log.
    ASSERT_GE(expected.size(), 2u);

    auto app = h.start();
    // Moves the clock off `unix_t0`, so the row's time of asking cannot be mistaken for a bound of
    // the stretch.
    h.unix = unix_t0 + 7;
    h.frame(*app, {act::Explain{unix_t0 - 450, unix_t0 - 50}});
    ASSERT_TRUE(app->explanation);
    EXPECT_EQ(app->explanation->sample_count, 300u);
    EXPECT_EQ(app->explanation->findings, expected);

    auto rows = why_log(h.db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ts, unix_t0 + 7);
    // The samples run from `unix_t0 - 400` to `unix_t0 - 101`. The row keeps the bounds that were
    // asked for, 450 and 50 seconds back, not those of the first and last sample.
    EXPECT_EQ(rows[0].from_ts, unix_t0 - 450);
    EXPECT_EQ(rows[0].to_ts, unix_t0 - 50);
    EXPECT_EQ(rows[0].titles, twtest::titles(expected));
    EXPECT_EQ(rows[0].version, "0.5.1");
    EXPECT_EQ(app->explanation->answer_id, rows[0].id);

    h.frame(*app, {act::Feedback{"partly"}});
    EXPECT_EQ(app->feedback_given, "partly");
    h.frame(*app, {act::Feedback{"wrong"}});
    EXPECT_EQ(app->feedback_given, "wrong");
    rows = why_log(h.db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].verdict, "wrong") << "a second verdict overwrites the first on the same row";
    EXPECT_FALSE(rows[0].note);

    // A new explanation clears the verdict, so the question comes back.
    h.frame(*app, {act::Explain{unix_t0 - 200, unix_t0}});
    EXPECT_FALSE(app->feedback_given);
    // The stretch of the last 200 seconds still holds the samples up to `unix_t0 - 101`, so this
    // explanation is logged too and adds a row.
    EXPECT_EQ(why_log(h.db).size(), 2u);
}

// A stretch with samples is logged even when the rules find nothing; only one without samples
// leaves no row.
TEST(AppExplain, SamplesWithoutFindingsLogEmptyTitles) {
    Harness h;
    write(h.db, Window(30, 1, unix_t0 - 29));
    auto app = h.start();
    h.frame(*app, {act::Explain{unix_t0 - 60, unix_t0}});
    ASSERT_TRUE(app->explanation);
    EXPECT_TRUE(app->explanation->findings.empty());
    EXPECT_EQ(app->explanation->sample_count, 30u);
    const auto rows = why_log(h.db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].titles.empty());
}

TEST(AppExplain, FailureKeepsTheOldExplanationAndSetsTheError) {
    Harness h;
    write(h.db, Window(30, 1, unix_t0 - 29));
    auto app = h.start(View::metric(MetricTab::memory));
    h.frame(*app, {act::Explain{unix_t0 - 60, unix_t0}});
    const auto before = app->explanation;
    ASSERT_TRUE(before);
    h.frame(*app, {act::Feedback{"right"}});
    ASSERT_EQ(app->feedback_given, "right");

    spoil(h.db);
    // Opening the spoiled file here proves that it fails and yields the message the App is
    // expected to show.
    auto conn = tw::db::open(h.db);
    ASSERT_FALSE(conn);
    h.frame(*app, {act::SetView{View::home()}, act::Explain{unix_t0 - 10, unix_t0}});
    // A failed explanation still turns the page, remembers the place it came from and clears the
    // verdict; only the old answer stays.
    EXPECT_EQ(app->explanation, before);
    EXPECT_EQ(app->explain_error, conn.error()) << "the database's own message, without a prefix";
    EXPECT_FALSE(app->feedback_given) << "cleared by every explanation, also one that fails";
    EXPECT_TRUE(app->view == View::explain());
    EXPECT_TRUE(app->previous_view == View::home());

    // A feedback write that fails leaves the verdict as it was.
    h.frame(*app, {act::Feedback{"wrong"}});
    EXPECT_FALSE(app->feedback_given);
    EXPECT_EQ(app->explain_error, conn.error());

    // The next successful explanation clears the error.
    fs::remove(h.db);
    write(h.db, Window(30, 1, unix_t0 - 29));
    h.frame(*app, {act::Explain{unix_t0 - 60, unix_t0}});
    EXPECT_FALSE(app->explain_error);
    EXPECT_EQ(app->explanation->sample_count, 30u);
}

TEST(AppExplain, TheVerdictLandsOnTheAnswerShownNotOnTheNewestOne) {
    Harness h;
    // The samples end at `unix_t0 - 101`. Both stretches therefore hold some, the terminal's the
    // last twenty from `unix_t0 - 120` on, and both answers get a log row.
    write(h.db, Window(300, 1, unix_t0 - 400).cpu(97).program("hog", 80));
    auto app = h.start();
    h.frame(*app, {act::Explain{unix_t0 - 450, unix_t0 - 50}});
    ASSERT_TRUE(app->explanation);
    ASSERT_FALSE(app->explanation->findings.empty());

    // Meanwhile `tw why` answers about another stretch in a terminal and logs it after ours.
    auto terminal = tw::explain::stretch(h.db, unix_t0 - 120, unix_t0, unix_t0 + 30);
    ASSERT_TRUE(terminal) << terminal.error();
    ASSERT_EQ(why_log(h.db).size(), 2u);

    h.frame(*app, {act::Feedback{"wrong"}});
    EXPECT_EQ(app->feedback_given, "wrong");
    EXPECT_FALSE(app->explain_error);
    const auto rows = why_log(h.db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].from_ts, unix_t0 - 450);
    // The verdict must follow the `answer_id` kept with the explanation. Written to the newest row
    // it would land on the terminal's answer.
    EXPECT_EQ(rows[0].verdict, "wrong");
    EXPECT_EQ(rows[1].verdict, std::nullopt) << "the terminal's answer was judged";
    // So the feedback summary counts the verdict against the cause the window showed.
    EXPECT_EQ(tw::cause_id_of_answer(rows[0].titles), app->explanation->findings.front().cause);
}

TEST(AppExplain, AVerdictThatCannotBeStoredSaysWhyInsteadOfThanks) {
    const std::string unlogged(tw::gui::unlogged_answer_text);
    struct Case {
        const char* name;
        std::function<void(Harness&, App&)> before;  // after an older answer was logged
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nothing explained yet", [](Harness&, App&) {}, unlogged},
        {"the explanation could not be logged",
         [](Harness& h, App& app) {
             // The trigger makes each insert into the log fail with the text 'full' while reading
             // samples still works. The explanation therefore arrives without an `answer_id`, and
             // the reason is added to the later message.
             exec(h.db, "CREATE TRIGGER no_log BEFORE INSERT ON why_log BEGIN SELECT RAISE(ABORT, 'full'); END");
             h.frame(app, {act::Explain{unix_t0 - 60, unix_t0}});
             ASSERT_TRUE(app.explanation);
             ASSERT_FALSE(app.explanation->answer_id);
         },
         unlogged + ": full"},
        {"its row was removed since",
         [](Harness& h, App& app) {
             h.frame(app, {act::Explain{unix_t0 - 60, unix_t0}});
             ASSERT_TRUE(app.explanation && app.explanation->answer_id);
             // The App still holds the id, but the update now matches no row. That is not a
             // database error, so the message carries no reason.
             exec(h.db, fmt::format("DELETE FROM why_log WHERE id={}", *app.explanation->answer_id));
         },
         unlogged},
        {"the verdict's own write fails",
         [](Harness& h, App& app) {
             h.frame(app, {act::Explain{unix_t0 - 60, unix_t0}});
             ASSERT_TRUE(app.explanation && app.explanation->answer_id);
             exec(h.db,
                  "CREATE TRIGGER no_verdict BEFORE UPDATE ON why_log BEGIN SELECT RAISE(ABORT, 'read only'); END");
         },
         "read only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        write(h.db, Window(30, 1, unix_t0 - 29));
        {
            auto conn = tw::db::open(h.db);
            ASSERT_TRUE(conn);
            // An older answer is in the log in every case. Code that fell back to the newest row
            // would put the verdict there, and the loop at the end would find it.
            ASSERT_TRUE(tw::db::log_why(*conn, unix_t0 - 5, unix_t0 - 300, unix_t0 - 60, {}));
        }
        auto app = h.start();
        c.before(h, *app);
        h.frame(*app, {act::Feedback{"right"}});
        EXPECT_FALSE(app->feedback_given) << "the page would thank for a verdict that was not saved";
        EXPECT_FALSE(app->storing_verdict);
        EXPECT_EQ(app->explain_error, c.error);
        for (const auto& row : why_log(h.db)) EXPECT_EQ(row.verdict, std::nullopt) << row.id;
    }
}

// The case the window was seen thanking for: a database it may only read.
TEST(AppExplain, OnAReadOnlyDatabaseTheVerdictSaysWhyItWasNotSaved) {
    Harness h;
    write(h.db, Window(30, 1, unix_t0 - 29).cpu(97).program("hog", 80));
    // An SQLite URI that opens the file for reading only. It has to come after `write()`, which
    // needs to write, and before `start()`, which copies the path.
    h.db = "file:" + h.db.string() + "?mode=ro";
    auto app = h.start();
    h.frame(*app, {act::Explain{unix_t0 - 60, unix_t0}});
    ASSERT_TRUE(app->explanation) << app->explain_error.value_or("");
    EXPECT_EQ(app->explanation->sample_count, 30u);
    // The samples could be read but the row could not be inserted, so there is an answer to show
    // and no id to attach a verdict to.
    EXPECT_FALSE(app->explanation->answer_id);
    h.frame(*app, {act::Feedback{"right"}});
    EXPECT_FALSE(app->feedback_given);
    EXPECT_EQ(app->explain_error,
              std::string(tw::gui::unlogged_answer_text) + ": attempt to write a readonly database");
}

// An executable shell script in the harness's folder, as the `tw` the App runs.
fs::path stand_in_tw(Harness& h, const std::string& body) {
    const fs::path p = h.dir.path() / "bin" / "tw";
    fs::create_directories(p.parent_path());
    tw::test::write_bytes(p, "#!/bin/sh\n" + body + "\n");
    // The script needs the execute permission to be started as a program; its first line then
    // names the shell that runs it. It ignores the arguments it is given.
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

TEST(AppWork, ARecorderCommandIsRunInTheBackgroundAndItsOutcomeComesAsAMessage) {
    struct Case {
        const char* command;
        std::string body;
        std::string_view busy;
        std::string status;
    };
    // Success gives a fixed sentence. On failure the command's own error output becomes the end of
    // the status line.
    const Case cases[] = {
        {"start", "exit 0", "start", "Recording started"},
        {"stop", "echo 'tw: no room' >&2; exit 1", "stop", "Couldn't stop the recorder: tw: no room"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Harness h;
        h.cli = stand_in_tw(h, c.body + "\n");
        h.hold_jobs = true;
        auto app = h.start();
        h.frame(*app, {act::Recorder{c.command}});
        EXPECT_EQ(app->recorder.busy, c.busy);
        EXPECT_FALSE(app->status);
        // A second click while it runs is not a second command.
        h.frame(*app, {act::Recorder{"start"}, act::Recorder{"stop"}});
        // Three clicks and one job: the two made while the first command was unfinished were
        // dropped, not queued for later.
        ASSERT_EQ(h.run_jobs(), 1u);
        EXPECT_EQ(app->recorder.busy, c.busy) << "taken in only by the next frame";
        h.t += 1s;
        h.frame(*app);
        EXPECT_EQ(app->status, c.status);
        EXPECT_EQ(app->status_since, h.t);
        EXPECT_FALSE(app->recorder.busy);
        EXPECT_FALSE(app->recorder.running);
    }
}

TEST(AppWork, AnExplanationArrivesAsAMessageAndOnlyTheNewestAskedForIsShown) {
    Harness h;
    write(h.db, Window(600, 1, unix_t0 - 599).cpu(97).program("hog", 80));
    h.hold_jobs = true;
    auto app = h.start(View::metric(MetricTab::cpu));

    // The page turns at once; the answer follows.
    h.frame(*app, {act::Explain{unix_t0 - 600, unix_t0 - 300}});
    EXPECT_TRUE(app->view == View::explain());
    EXPECT_TRUE(app->previous_view == View::metric(MetricTab::cpu));
    EXPECT_EQ(app->explaining, (tw::gui::Explaining{unix_t0 - 600, unix_t0 - 300}));
    EXPECT_FALSE(app->explanation);

    // Another stretch asked for before the first answer came: however the two finish, the one
    // shown is the one asked for last.
    h.frame(*app, {act::SetView{View::home()}, act::Explain{unix_t0 - 120, unix_t0}});
    EXPECT_TRUE(app->previous_view == View::home());
    ASSERT_EQ(h.jobs.size(), 2u);
    // The newer job now runs first and the older answer arrives last. An App that simply kept the
    // last message would show the wrong stretch.
    std::swap(h.jobs[0], h.jobs[1]);
    h.run_jobs();
    h.frame(*app);
    ASSERT_TRUE(app->explanation);
    EXPECT_EQ(app->explanation->from_ts, unix_t0 - 120);
    EXPECT_FALSE(app->explaining);
    EXPECT_EQ(why_log(h.db).size(), 2u) << "both were explained and logged, as `tw why` would";

    // While the next one runs, the old answer is kept but the page waits for the new one.
    h.frame(*app, {act::Explain{unix_t0 - 599, unix_t0 - 500}});
    // The frame queued the job without running it, so `explaining` is what tells the page that the
    // kept answer is not the one asked for.
    EXPECT_EQ(app->explanation->from_ts, unix_t0 - 120);
    EXPECT_TRUE(app->explaining);
    h.run_jobs();
    h.frame(*app);
    EXPECT_EQ(app->explanation->from_ts, unix_t0 - 599);
}

TEST(AppWork, AVerdictWaitsForItsWriteAndOneForAReplacedAnswerIsNotShown) {
    Harness h;
    write(h.db, Window(600, 1, unix_t0 - 599).cpu(97).program("hog", 80));
    auto app = h.start();
    h.frame(*app, {act::Explain{unix_t0 - 600, unix_t0}});
    ASSERT_TRUE(app->explanation && app->explanation->answer_id);
    const std::int64_t first = *app->explanation->answer_id;

    h.hold_jobs = true;
    h.frame(*app, {act::Feedback{"right"}});
    EXPECT_EQ(app->storing_verdict, "right");
    h.frame(*app, {act::Feedback{"wrong"}});
    // The second verdict made no job, because one was still being stored.
    ASSERT_EQ(h.run_jobs(), 1u) << "the buttons wait for the first write";
    // The write is done, but its outcome waits in the channel until the next frame takes it in.
    EXPECT_FALSE(app->feedback_given);
    h.frame(*app);
    EXPECT_EQ(app->feedback_given, "right");
    EXPECT_FALSE(app->storing_verdict);

    // A verdict still being written when another stretch is asked for lands on its own answer,
    // and the new explanation is not thanked for it.
    h.frame(*app, {act::Explain{unix_t0 - 300, unix_t0}});
    h.run_jobs();
    h.frame(*app);
    ASSERT_TRUE(app->explanation && app->explanation->answer_id);
    const std::int64_t second = *app->explanation->answer_id;
    // In one frame the verdict is queued for the second answer and then a third explanation is
    // asked for. That clears `storing_verdict` at once, while the queued write keeps the id it was
    // made for.
    h.frame(*app, {act::Feedback{"partly"}, act::Explain{unix_t0 - 100, unix_t0}});
    EXPECT_FALSE(app->storing_verdict);
    h.run_jobs();
    h.frame(*app);
    EXPECT_FALSE(app->feedback_given);
    EXPECT_FALSE(app->explain_error);
    const auto rows = why_log(h.db);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, first);
    EXPECT_EQ(rows[0].verdict, "right");
    EXPECT_EQ(rows[1].id, second);
    EXPECT_EQ(rows[1].verdict, "partly");
    EXPECT_EQ(rows[2].verdict, std::nullopt);
}

TEST(AppLoader, RealLoaderAnswersAndAsksForARepaint) {
    tw::test::TempDir dir{"tw-gui-app-loader"};
    const fs::path db = dir.path() / "data" / "tw.db";
    // The real clock is needed here, since the App runs on its default clocks and loader; the
    // samples, from 100 to 81 seconds ago, must lie inside both the day and the hour.
    const std::int64_t now = tw::gui::unix_now();
    write(db, Window(20, 1, now - 100));
    // Atomic because the loader asks for repaints from its own thread while the test reads the
    // count.
    std::atomic<int> repaints{0};
    auto guard = std::make_shared<tw::gui::RepaintGuard>([&] { ++repaints; });
    App app(LaunchOptions{db, std::nullopt, std::nullopt},
            tw::gui::AppEnv{.repaint = [guard] { guard->request(); }, .find_cli = [] { return std::nullopt; }});
    // Waits at most 500 * 10 ms = 5 s. Each round needs `before_frame()`, since a reply reaches
    // `data` only there.
    for (int i = 0; i < 500 && !app.data; ++i) {
        std::this_thread::sleep_for(10ms);
        app.before_frame();
    }
    ASSERT_TRUE(app.data) << "no reply from the loader";
    EXPECT_FALSE(app.data->error);
    EXPECT_EQ(app.data->range, RangeIndex::day);
    EXPECT_EQ(app.data->span.count, 20);
    EXPECT_EQ(app.data->points.size(), 20u);
    EXPECT_FALSE(app.pending);
    EXPECT_GE(repaints.load(), 1);

    // Cleared: a later reply no longer reaches the toolkit.
    guard->clear();
    // Read after `clear()`, so from here on the count must stand still although the loader goes on
    // answering.
    const int seen = repaints.load();
    app.apply(std::vector<UiAction>{act::SetView{View::metric(MetricTab::cpu)}});
    for (int i = 0; i < 500 && app.pending; ++i) {
        std::this_thread::sleep_for(10ms);
        app.before_frame();
    }
    EXPECT_FALSE(app.pending);
    EXPECT_EQ(app.data->range, RangeIndex::hour);
    // The hour's reply arrived through the channel as usual; only the call to the toolkit was cut
    // off. This is what lets `run_window` end the toolkit after clearing its guard.
    EXPECT_EQ(repaints.load(), seen);
}

}  // namespace
