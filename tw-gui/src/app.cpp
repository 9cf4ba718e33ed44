/*
 * Owns the window's state and moves slow work off the UI thread, which hears back only through
 * channels. A frame begins with before_frame(), which drains the loader's replies and the finished
 * background work and then runs the timers; it ends with apply(), which turns the recorded actions
 * into state changes and new requests. Two checks discard late answers: a loader reply must carry
 * the current range, and an explanation or verdict must carry the current round. Background jobs
 * hold copies of what they need, never the App itself, so a job may outlive it.
 */
#include "app.h"

#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "metric_tabs_model.h"
#include "tw/db.h"
#include "tw/explain.h"
#include "tw/num.h"
#include "tw/overloaded.h"
#include "tw/timeparse.h"

namespace tw::gui {

namespace fs = std::filesystem;

// Everything is moved into the thread's own storage, because a detached thread can outlive the
// caller and must not refer to its variables.
void start_loader_thread(Receiver<LoadRequest> requests, Sender<LoadReply> replies, fs::path db_path, Repaint repaint) {
    std::thread(loader_thread, std::move(requests), std::move(replies), std::move(db_path), std::move(repaint),
                Clock(unix_now))
        .detach();
}

// Like the loader, never waited for: a recorder command may be killed only by its time limit.
void run_on_own_thread(std::function<void()> job) { std::thread(std::move(job)).detach(); }

// The channels must exist before the loader starts, and the view and range must be settled before
// the first request and before --explain, which remembers the current view for Back.
App::App(LaunchOptions options, AppEnv env) : db_path(std::move(options.db_path)), env_(std::move(env)) {
    auto [request_tx, request_rx] = make_channel<LoadRequest>();
    auto [reply_tx, reply_rx] = make_channel<LoadReply>();
    requests = std::move(request_tx);
    replies = std::move(reply_rx);
    auto [done_tx, done_rx] = make_channel<WorkDone>();
    // Shared because std::function needs a copyable callable, and each job's lambda captures this
    // sender.
    work_out_ = std::make_shared<Sender<WorkDone>>(std::move(done_tx));
    work_done_ = std::move(done_rx);
    env_.start_loader(std::move(request_rx), std::move(reply_tx), db_path, env_.repaint);

    cli_path = env_.find_cli();
    recorder.running = recorder_running(db_path);
    last_request = last_recorder_check = env_.steady_now();
    view = options.start_view.value_or(View::home());

    if (view.is_metric()) {
        range = RangeIndex::hour;
        send_request(true, RangeIndex::hour);
        send_request(false, RangeIndex::hour);
    } else {
        send_request(false, home_range);
    }

    if (options.explain_text) {
        auto seconds = timeparse::parse_duration(*options.explain_text);
        if (seconds) {
            const std::int64_t now = env_.unix_now();
            // The stretch is at least two seconds long: with now at 1000, a parsed duration of 1
            // gives 998 to 1000.
            explain_range(sat_sub_i64(now, std::max<std::int64_t>(*seconds, 2)), now);
        } else {
            set_status(fmt::format("Couldn't read --explain {}: {}", *options.explain_text, seconds.error()));
        }
    }
}

void App::send_request(bool force, RangeIndex r) {
    // A loader that is gone loses the request; `pending` then stops the periodic ones.
    (void)requests.send(LoadRequest{.force = force, .range = r});
    pending = true;
    last_request = env_.steady_now();
}

void App::set_status(std::string text) {
    status = std::move(text);
    status_since = env_.steady_now();
}

// Replies are drained before the timers run, so an answer that has just arrived clears `pending`
// first. A reply for another range is skipped without clearing it, since the request for the
// current range is still out.
void App::before_frame() {
    while (auto reply = replies.try_recv()) {
        if (reply->range != range) continue;
        // Must be read before the next line moves the reply away.
        reports_gpu = has_gpu(reply->points);
        data = std::move(*reply);
        pending = false;
    }
    while (auto d = work_done_.try_recv()) take(std::move(*d));

    const TimePoint now = env_.steady_now();
    // A reading earlier than the stored instant counts as no time passed.
    const auto since = [&](TimePoint then) { return now > then ? now - then : TimePoint::duration::zero(); };

    if (since(last_recorder_check) > recorder_recheck_interval) {
        recorder.running = recorder_running(db_path);
        last_recorder_check = now;
    }
    // The cast drops fractions: 4.9 s counts as 4 and waits, 5.0 s sends. The comparison before it
    // keeps a clock reading earlier than the last request from triggering one.
    if (!pending && now >= last_request &&
        std::chrono::duration_cast<std::chrono::seconds>(now - last_request) >= refresh_interval) {
        send_request(false, range);
    }
    if (status && since(status_since) > status_lifetime) status.reset();
}

// The explanation page keeps whatever range is loaded, so opening it and going back to the same
// view costs no request. Going from Home (day) to a metric tab set to hour drops the data and asks
// afresh.
void App::apply_range_rule() {
    const RangeIndex wanted = view.is_metric() ? metric_range : view.page == View::Page::explain ? range : home_range;
    if (wanted == range) return;
    range = wanted;
    data.reset();
    send_request(true, wanted);
}

// Each action sees the state left by the ones before it.
void App::apply(std::span<const UiAction> actions) {
    for (const UiAction& a : actions) {
        std::visit(Overloaded{
                       [this](const action::SetView& act) {
                           view = act.view;
                           apply_range_rule();
                       },
                       [this](const action::SetRange& act) {
                           // Remembered even when no metric tab is shown; the rule then changes
                           // nothing until one is opened.
                           metric_range = act.range;
                           apply_range_rule();
                       },
                       [this](const action::Explain& act) { explain_range(act.from_ts, act.to_ts); },
                       [this](const action::Back&) {
                           view = previous_view;
                           apply_range_rule();
                       },
                       [this](const action::Recorder& act) { recorder_command(act.command); },
                       [this](const action::Feedback& act) { give_feedback(act.verdict); },
                   },
                   a);
    }
}

void App::in_background(std::function<WorkDone()> work) {
    env_.run_job([out = work_out_, repaint = env_.repaint, work = std::move(work)] {
        // A window that has closed meanwhile no longer receives it.
        if (out->send(work()) && repaint) repaint();
    });
}

// The message is visited as an lvalue, so the handlers can move its strings out.
void App::take(WorkDone d) {
    std::visit(Overloaded{
                   [this](done::Recorder& r) {
                       set_status(std::move(r.status));
                       // Cleared whether the command worked or not, otherwise no further command
                       // would be accepted.
                       recorder.busy.reset();
                       recorder.running = recorder_running(db_path);
                   },
                   [this](done::Explained& e) {
                       // If round 1 answers after round 2 was asked for, it returns here and
                       // `explaining` stays set for round 2.
                       if (e.round != round_) return;
                       explaining.reset();
                       if (!e.stretch) {
                           explain_error = std::move(e.stretch.error());
                           return;
                       }
                       explain::Stretch& found = *e.stretch;
                       explanation = Explanation{.findings = std::move(found.findings),
                                                 .from_ts = e.from_ts,
                                                 .to_ts = e.to_ts,
                                                 .sample_count = found.sample_count,
                                                 .answer_id = found.logged_id,
                                                 .log_error = std::move(found.log_error)};
                       explain_error.reset();
                   },
                   [this](done::Verdict& v) {
                       // Nothing to reset here: the explain_range() that began the newer round
                       // already cleared `storing_verdict`.
                       if (v.round != round_) return;
                       storing_verdict.reset();
                       if (!v.stored) {
                           explain_error = std::move(v.stored.error());
                       } else if (!*v.stored) {
                           explain_error = std::string(unlogged_answer_text);
                       } else {
                           feedback_given = std::move(v.verdict);
                       }
                   },
               },
               d);
}

void App::explain_range(std::int64_t from_ts, std::int64_t to_ts) {
    feedback_given.reset();
    storing_verdict.reset();
    explaining = Explaining{from_ts, to_ts};
    // Explaining again from the explanation page keeps the earlier view, so Back never leads to
    // the page it leaves.
    if (view.page != View::Page::explain) previous_view = view;
    view = View::explain();
    // Raising the round here makes every answer still under way stale.
    in_background([round = ++round_, from_ts, to_ts, path = db_path, asked_at = env_.unix_now()]() -> WorkDone {
        done::Explained out{.round = round, .from_ts = from_ts, .to_ts = to_ts, .stretch = {}};
        if (auto conn = db::open(path); !conn) {
            out.stretch = std::unexpected(conn.error());
        } else {
            out.stretch = explain::stretch(*conn, from_ts, to_ts, asked_at);
        }
        return out;
    });
}

void App::give_feedback(std::string_view verdict) {
    if (explaining || storing_verdict) return;
    // The newest answer in the log may be another's (`tw why` in a terminal), so the verdict goes
    // by the id the explanation's own logging returned.
    const std::optional<std::int64_t> id = explanation ? explanation->answer_id : std::nullopt;
    if (!id) {
        // The write that failed says why nothing can be stored.
        const auto& why = explanation ? explanation->log_error : std::nullopt;
        explain_error = why ? fmt::format("{}: {}", unlogged_answer_text, *why) : std::string(unlogged_answer_text);
        return;
    }
    storing_verdict = std::string(verdict);
    // Carries the current round without raising it, as the verdict belongs to the explanation
    // shown.
    in_background([round = round_, id = *id, verdict = std::string(verdict), path = db_path]() -> WorkDone {
        done::Verdict out{.round = round, .verdict = verdict, .stored = false};
        if (auto conn = db::open(path); !conn) {
            out.stored = std::unexpected(conn.error());
        } else if (auto judged = db::set_verdict(*conn, id, verdict, std::nullopt); !judged) {
            out.stored = std::unexpected(judged.error());
        } else {
            // An empty result without an error becomes false, which take() reports as an answer
            // missing from the log.
            out.stored = judged->has_value();
        }
        return out;
    });
}

void App::recorder_command(std::string_view command) {
    if (!cli_path || recorder.busy) return;
    // `busy` is only a view, so it points at literals, which live for the whole program, and not
    // at the caller's text. The job gets its own string for the same reason.
    recorder.busy = command == "start" ? "start" : "stop";
    in_background(
        [cli = *cli_path, path = db_path, command = std::string(command), limit = env_.recorder_limit]() -> WorkDone {
            return done::Recorder{run_recorder_command(cli, path, command, limit)};
        });
}

}  // namespace tw::gui
