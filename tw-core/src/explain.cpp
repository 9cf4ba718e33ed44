/*
 * Loads the samples of a time window, turns them into findings with the default thresholds, and
 * logs the question with the titles of those findings. The overload taking a path opens the
 * database and hands over to the one taking a connection. Database errors end the call, except a
 * failed log write, which is reported inside the result.
 */
#include "tw/explain.h"

#include <string>
#include <utility>

namespace tw::explain {

std::vector<Finding> findings(std::span<const Sample> samples, std::uint32_t best_mhz) {
    return rules::explain(samples, best_mhz, RuleThresholds::defaults());
}

db::Result<std::int64_t> log_answer(db::Connection& conn, std::int64_t asked_at_s, std::int64_t from_s,
                                    std::int64_t to_s, std::span<const Finding> found) {
    std::vector<std::string> titles;
    titles.reserve(found.size());
    for (const Finding& f : found) titles.push_back(f.title);
    return db::log_why(conn, asked_at_s, from_s, to_s, titles);
}

db::Result<Stretch> stretch(db::Connection& conn, std::int64_t from_s, std::int64_t to_s, std::int64_t asked_at_s) {
    auto samples = db::load_window(conn, from_s, to_s, true);
    if (!samples) return std::unexpected(samples.error());

    Stretch out;
    out.sample_count = samples->size();
    // An empty window is not an error: the caller gets the recorded span instead, and nothing is
    // logged.
    if (samples->empty()) {
        auto recorded = db::sample_span(conn);
        if (!recorded) return std::unexpected(recorded.error());
        out.recorded = *recorded;
        return out;
    }

    auto best = db::best_mhz(conn);
    if (!best) return std::unexpected(best.error());
    out.findings = findings(*samples, *best);
    // Either logged_id or log_error gets set, so the findings reach the caller even when logging
    // fails.
    if (auto id = log_answer(conn, asked_at_s, from_s, to_s, out.findings)) {
        out.logged_id = *id;
    } else {
        out.log_error = id.error();
    }
    return out;
}

db::Result<Stretch> stretch(const std::filesystem::path& db_path, std::int64_t from_s, std::int64_t to_s,
                            std::int64_t asked_at_s) {
    auto conn = db::open_named(db_path);
    if (!conn) return std::unexpected(conn.error());
    return stretch(*conn, from_s, to_s, asked_at_s);
}

}  // namespace tw::explain
