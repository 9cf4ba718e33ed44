// `tw selftest`: runs each scenario on the real machine, records it into an in-memory database
// exactly as the recorder would, explains it exactly as `why` would, and judges the answer.

#include "selftest.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "output.h"
#include "selftest_logic.h"
#include "selftest_worker.h"
#include "tw/db.h"
#include "tw/paths.h"
#include "tw/recorder_check.h"
#include "tw/sampler.h"

namespace tw::selftest {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes one sample per second while switching the scenario's workers on and off. When the path of
// the running executable is unknown no worker starts, yet the full number of samples is still
// recorded.
std::vector<Sample> record(const Scenario& s) {
    const auto exe = own_executable();
    Sampler sampler(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto start = Clock::now();

    std::vector<Sample> samples;
    std::vector<Worker> workers;
    bool load_started = false;
    const std::uint64_t total = s.samples();
    samples.reserve(total);
    for (std::uint64_t k = 1; k <= total; ++k) {
        // At the top of pass k, k - 1 seconds of the schedule are over. With lead_in 5 and load 20
        // the workers start in pass 6 and are stopped in pass 26, so samples 6 to 25 are taken
        // under load.
        if (!load_started && s.load > 0 && k - 1 >= s.lead_in) {
            if (exe) start_workers(*exe, s.workers, s.load, workers);
            load_started = true;
        }
        if (load_started && k - 1 >= s.lead_in + s.load) stop_workers(workers);
        // Each sample is due at its own second from the start; a late one does not shift the rest.
        const auto due = start + std::chrono::seconds(static_cast<std::int64_t>(k));
        if (Clock::now() < due) std::this_thread::sleep_until(due);
        samples.push_back(sampler.sample(unix_now()));
    }
    // A scenario without a tail can leave the loop before the stop condition is met, so the
    // workers are ended here as well. After a tail this is a repeated call on the same list.
    stop_workers(workers);
    return samples;
}

// The database lives in memory and is gone on return, so scenarios can't see each other's samples.
// The first step that fails ends the function with its error text.
std::expected<std::vector<Finding>, std::string> explain(const std::vector<Sample>& samples) {
    auto raw = sqlite::Db::open(":memory:");
    if (!raw) return std::unexpected(raw.error());
    auto conn = db::setup(std::move(*raw));
    if (!conn) return std::unexpected(conn.error());
    if (auto r = db::insert_samples(*conn, samples); !r) return std::unexpected(r.error());
    // front() and back() are undefined on an empty vector, hence the 0 to 0 window.
    const std::int64_t from = samples.empty() ? 0 : samples.front().ts;
    const std::int64_t to = samples.empty() ? 0 : samples.back().ts;
    auto window = db::load_window(*conn, from, to, true);
    if (!window) return std::unexpected(window.error());
    auto mhz = db::best_mhz(*conn);
    if (!mhz) return std::unexpected(mhz.error());
    return rules::explain(*window, *mhz, RuleThresholds::defaults());
}

}  // namespace

std::expected<void, std::string> cmd_selftest(const std::filesystem::path& db_path, const cli::command::Selftest& c) {
    const bool recorder_running = recorder::recorder_pid(db_path).has_value();
    ::setpriority(PRIO_PROCESS, 0, -5);  // failure (no privilege) is fine

    if (const auto tmp = temp_folder()) {
        const auto freed = clean_leftovers(*tmp, [] { return std::chrono::system_clock::now(); });
        if (auto msg = cleanup_message(freed)) cli::print_out(*msg);
    }

    const unsigned n = processor_count();
    cli::print_out(opening(recorder_running));

    const auto table = scenario_table(n, c.memory, [] { return read_memory_figures(); });
    // not_quiet has to outlive the loop: carry_over sets it on the control's result and applies it
    // to the scenarios after it. When --only leaves the control out it stays false, and failures
    // stay failures.
    std::vector<NotRun> not_run;
    std::vector<ScenarioResult> results;
    bool not_quiet = false;
    for (const auto& entry : table) {
        // This comes before the --only filter, so entries that can't run are listed in the report
        // whatever was selected.
        if (const auto* nr = std::get_if<NotRun>(&entry)) {
            not_run.push_back(*nr);
            continue;
        }
        const auto& s = std::get<Scenario>(entry);
        if (!c.only.empty() && std::find(c.only.begin(), c.only.end(), s.id) == c.only.end()) continue;

        cli::print_out(fmt::format("  running {:<10} {} ...\n", s.id, s.description));
        const auto samples = record(s);
        auto findings = explain(samples);
        // A storage failure becomes a failed result for this scenario alone, and the loop goes on
        // to the next one.
        ScenarioResult r = findings ? judge(s, samples, *findings) : storage_error(s.id, findings.error());
        carry_over(r, not_quiet);
        cli::print_out(fmt::format("  -> {}\n", progress_word(r.outcome)));
        results.push_back(std::move(r));
    }

    cli::print_out(report(results, not_run, not_quiet));
    // Noisy results are not counted, so a run on a busy machine can still succeed. The report is
    // printed first and therefore appears on failure too.
    if (const auto f = failed(results); f > 0) return std::unexpected(fmt::format("{} scenario(s) failed", f));
    return {};
}

}  // namespace tw::selftest
