#pragma once
// The whole state of the window and the rules that change it. Drawing code only reads an App
// and records UiActions; before_frame() and apply() are the only places, after start-up, where
// the state changes. Nothing here needs the toolkit, so every rule runs in plain tests with
// injected clocks.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channel.h"
#include "cli_program.h"
#include "launch.h"
#include "loader.h"
#include "range.h"
#include "recorder_control.h"
#include "tw/explain.h"
#include "tw/rules.h"
#include "ui_action.h"
#include "view.h"

namespace tw::gui {

// What the explanation page shows: the findings of one explained stretch.
struct Explanation {
    std::vector<Finding> findings;  // best first; empty when nothing was found or recorded
    std::int64_t from_ts = 0;
    std::int64_t to_ts = 0;
    std::uint64_t sample_count = 0;         // 0: nothing was recorded then
    std::optional<std::int64_t> answer_id;  // its row in the log; absent when it was not logged
    std::optional<std::string> log_error;   // why logging it failed, when it did

    friend bool operator==(const Explanation&, const Explanation&) = default;
};

struct RecorderState {
    bool running = false;
    std::optional<std::string_view> busy;  // the command under way: "start" or "stop"
};

// An explanation under way: the stretch asked for.
struct Explaining {
    std::int64_t from_ts = 0;
    std::int64_t to_ts = 0;

    friend bool operator==(const Explaining&, const Explaining&) = default;
};

// What the window's own background work hands back, one message per piece of work. The round is
// the explanation's it belongs to: a message of an earlier round is dropped unseen.
namespace done {

struct Recorder {
    std::string status;  // the status line
};

struct Explained {
    std::uint64_t round = 0;
    std::int64_t from_ts = 0;
    std::int64_t to_ts = 0;
    db::Result<explain::Stretch> stretch;
};

struct Verdict {
    std::uint64_t round = 0;
    std::string verdict;
    db::Result<bool> stored;  // false: the log no longer holds the answer
};

}  // namespace done

using WorkDone = std::variant<done::Recorder, done::Explained, done::Verdict>;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Starts the loader on its own thread, owning the two channel ends it is given.
using StartLoader =
    std::function<void(Receiver<LoadRequest>, Sender<LoadReply>, std::filesystem::path db_path, Repaint repaint)>;

// The detached loader thread; it ends by itself once the window's request sender is gone.
void start_loader_thread(Receiver<LoadRequest> requests, Sender<LoadReply> replies, std::filesystem::path db_path,
                         Repaint repaint);

// Runs a piece of the window's work (a recorder command, an explanation, a verdict's write) away
// from the UI thread; it reports back through the App's channel.
using RunJob = std::function<void(std::function<void()>)>;

// A detached thread of its own for each piece of work.
void run_on_own_thread(std::function<void()> job);

// What the App takes from its surroundings; the defaults are the real ones.
struct AppEnv {
    SteadyClock steady_now = [] { return std::chrono::steady_clock::now(); };
    Clock unix_now = tw::gui::unix_now;
    Repaint repaint{};  // asked for after each reply of the loader and each piece of work done
    StartLoader start_loader = start_loader_thread;
    std::function<std::optional<std::filesystem::path>()> find_cli = [] { return find_cli_program(); };
    std::chrono::milliseconds recorder_limit = recorder_command_limit;
    RunJob run_job = run_on_own_thread;
};

// Timers of the frame update.
inline constexpr std::chrono::seconds recorder_recheck_interval{2};  // strictly more than this
inline constexpr std::chrono::seconds refresh_interval{5};           // at least this
inline constexpr std::chrono::seconds status_lifetime{6};            // strictly more than this
inline constexpr RangeIndex home_range = RangeIndex::day;            // Home, Sensors and About

// Shown for a verdict on an answer the log does not hold (its logging failed, or the row is gone).
inline constexpr std::string_view unlogged_answer_text = "this answer isn't in the log, so the verdict wasn't saved";

class App {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Start-up: the loader, `tw`, the recorder's state, the first requests, and --explain.
    App(LaunchOptions options, AppEnv env = {});

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The start of a frame: take in the loader's replies (only those for the current range
    // count) and the work done in the background, re-check the recorder after more than 2 s, ask
    // for fresh data when nothing is pending and 5 s have passed, and remove a status older than
    // 6 s.
    void before_frame();

    // The end of a frame: the recorded actions, in order.
    void apply(std::span<const UiAction> actions);

    // Shows the explanation page at once and explains [from_ts, to_ts] in the background; the
    // page says so until the answer arrives. A later request replaces one under way.
    void explain_range(std::int64_t from_ts, std::int64_t to_ts);

    // Stores the verdict ("right", "partly" or "wrong") in the background on the logged answer of
    // the explanation shown, whatever was logged after it; an answer that is not in the log gets
    // an error instead. Nothing while an explanation or another verdict is under way.
    void give_feedback(std::string_view verdict);

    // Runs `tw start` or `tw stop` in the background; its outcome becomes the status line.
    // Nothing while one is under way.
    void recorder_command(std::string_view command);

    // The state the pages read.
    Sender<LoadRequest> requests;
    Receiver<LoadReply> replies;
    std::optional<LoadReply> data;  // the last reply for the current range
    std::filesystem::path db_path;
    std::optional<std::filesystem::path> cli_path;
    std::optional<Explanation> explanation;
    std::optional<Explaining> explaining;  // its answer has not arrived yet
    std::optional<std::string> explain_error;
    std::optional<std::string> feedback_given;
    std::optional<std::string> storing_verdict;  // a verdict whose write has not come back yet
    std::optional<std::string> status;
    TimePoint status_since{};
    RecorderState recorder;
    TimePoint last_request{};
    TimePoint last_recorder_check{};
    bool pending = false;
    RangeIndex range = home_range;
    RangeIndex metric_range = RangeIndex::hour;
    View view = View::home();
    View previous_view = View::home();
    // Whether the last reply taken in had GPU load: the side panel keeps its GPU entry while
    // another range loads.
    bool reports_gpu = false;

private:
    void send_request(bool force, RangeIndex r);
    void set_status(std::string text);
    // The range the view wants; a forced request when it is not the current one, and the reply
    // of the old range is dropped, so that no page draws it meanwhile.
    void apply_range_rule();
    // Runs `work` through env_.run_job and sends what it returns to the next frame.
    void in_background(std::function<WorkDone()> work);
    void take(WorkDone d);

    AppEnv env_;
    Receiver<WorkDone> work_done_;
    std::shared_ptr<Sender<WorkDone>> work_out_;  // shared by the pieces of work under way
    std::uint64_t round_ = 0;                     // of the newest explanation asked for
};

}  // namespace tw::gui
