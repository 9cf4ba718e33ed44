#include "app.h"

#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tw/db.h"
#include "tw/explain.h"
#include "tw/num.h"
#include "tw/overloaded.h"
#include "tw/timeparse.h"

namespace tw::gui {

namespace fs = std::filesystem;

void start_loader_thread(Receiver<LoadRequest> requests, Sender<LoadReply> replies, fs::path db_path, Repaint repaint) {
    std::thread(loader_thread, std::move(requests), std::move(replies), std::move(db_path), std::move(repaint),
                Clock(unix_now))
        .detach();
}

App::App(LaunchOptions options, AppEnv env) : db_path(std::move(options.db_path)), env_(std::move(env)) {
    auto [request_tx, request_rx] = make_channel<LoadRequest>();
    auto [reply_tx, reply_rx] = make_channel<LoadReply>();
    requests = std::move(request_tx);
    replies = std::move(reply_rx);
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

void App::before_frame() {
    while (auto reply = replies.try_recv()) {
        if (reply->range != range) continue;
        data = std::move(*reply);
        pending = false;
    }

    const TimePoint now = env_.steady_now();
    // A reading earlier than the stored instant counts as no time passed.
    const auto since = [&](TimePoint then) { return now > then ? now - then : TimePoint::duration::zero(); };

    if (since(last_recorder_check) > recorder_recheck_interval) {
        recorder.running = recorder_running(db_path);
        last_recorder_check = now;
    }
    if (!pending && now >= last_request &&
        std::chrono::duration_cast<std::chrono::seconds>(now - last_request) >= refresh_interval) {
        send_request(false, range);
    }
    if (status && since(status_since) > status_lifetime) status.reset();
}

void App::apply_range_rule() {
    const RangeIndex wanted = view.is_metric() ? metric_range : view.page == View::Page::explain ? range : home_range;
    if (wanted == range) return;
    range = wanted;
    send_request(true, wanted);
}

void App::apply(std::span<const UiAction> actions) {
    for (const UiAction& a : actions) {
        std::visit(Overloaded{
                       [this](const action::SetView& act) {
                           view = act.view;
                           apply_range_rule();
                       },
                       [this](const action::SetRange& act) {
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

void App::explain_range(std::int64_t from_ts, std::int64_t to_ts) {
    feedback_given.reset();
    if (auto conn = db::open(db_path); !conn) {
        explain_error = conn.error();
    } else if (auto found = explain::stretch(*conn, from_ts, to_ts, env_.unix_now()); !found) {
        explain_error = found.error();
    } else {
        explanation = Explanation{.findings = std::move(found->findings),
                                  .from_ts = from_ts,
                                  .to_ts = to_ts,
                                  .sample_count = found->sample_count,
                                  .answer_id = found->logged_id};
        explain_error.reset();
    }
    if (view.page != View::Page::explain) previous_view = view;
    view = View::explain();
}

void App::give_feedback(std::string_view verdict) {
    // The newest answer in the log may be another's (`tw why` in a terminal), so the verdict goes
    // by the id the explanation's own logging returned.
    const std::optional<std::int64_t> id = explanation ? explanation->answer_id : std::nullopt;
    if (!id) {
        explain_error = std::string(unlogged_answer_text);
        return;
    }
    auto conn = db::open(db_path);
    if (!conn) {
        explain_error = conn.error();
        return;
    }
    auto judged = db::set_verdict(*conn, *id, verdict, std::nullopt);
    if (!judged) {
        explain_error = judged.error();
        return;
    }
    if (!*judged) {
        explain_error = std::string(unlogged_answer_text);
        return;
    }
    feedback_given = std::string(verdict);
}

void App::recorder_command(std::string_view command) {
    if (!cli_path) return;
    set_status(run_recorder_command(*cli_path, db_path, command, env_.recorder_limit));
    recorder.running = recorder_running(db_path);
}

}  // namespace tw::gui
