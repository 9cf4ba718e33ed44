#include "status.h"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "output.h"
#include "tw/num.h"
#include "tw/recorder_check.h"
#include "tw/sqlite.h"
#include "tw/text.h"

namespace tw::cli {

namespace fs = std::filesystem;

namespace {

// A recorder at one sample per second has written within this many seconds.
constexpr std::int64_t active_age = 30;

std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// "the recorder is running (pid 42), but its last write failed: database or disk is full"
std::optional<std::string> failing_text(const std::optional<RunningRecorder>& recorder) {
    if (!recorder || !recorder->write_failure) return std::nullopt;
    const int code = *recorder->write_failure;
    std::string out = fmt::format("the recorder is running (pid {}), but its last write failed", recorder->pid);
    if (code > 0) out += fmt::format(": {}", sqlite::result_text(code));
    return out;
}

}  // namespace

std::string status_lines(const db::SampleSpan& span, std::int64_t now, const std::optional<RunningRecorder>& recorder) {
    const auto failing = failing_text(recorder);
    std::string out = fmt::format("Samples:  {}\n", span.count);
    if (!span.first_ts || !span.last_ts) {
        out += "No samples yet.\n";
        if (failing) out += fmt::format("\nWarning: {}.\n", *failing);
        return out;
    }
    const std::int64_t first = *span.first_ts;
    const std::int64_t last = *span.last_ts;
    out += fmt::format("Covers:   {} to {}\n", day_time_text(first), day_time_text(last));
    out += fmt::format("Span:     {:.1f} hours\n", static_cast<double>(sat_sub_i64(last, first)) / 3600.0);
    if (span.best_mhz != 0) out += fmt::format("Best clock seen: {} MHz\n", span.best_mhz);
    const std::int64_t age = sat_sub_i64(now, last);
    if (age < 0) {
        // The newest sample says nothing of the recorder then: samples taken since lie before it.
        out += fmt::format("\nThe newest sample is {} s in the future: the clock was set back?\n", sat_sub_i64(0, age));
        if (failing) out += fmt::format("Warning: {}.\n", *failing);
    } else if (failing) {
        out += fmt::format("\nWarning: the last sample is {}s old: {}.\n", age, *failing);
    } else if (age <= active_age) {
        out += fmt::format("\nRecorder looks active (last sample {}s ago).\n", age);
    } else {
        out += fmt::format("\nWarning: the last sample is {}s old. The recorder doesn't seem to be running. Start it "
                           "with `tw start`.\n",
                           age);
    }
    return out;
}

bool no_database_at(const fs::path& db_path) {
    std::error_code ec;
    const auto st = fs::status(db_path, ec);
    return ec || !fs::exists(st);
}

std::string no_database_text(const fs::path& db_path) {
    return fmt::format("Database: {}\nNo database yet. Start the recorder with `tw run`.\n", db_path.string());
}

std::expected<void, std::string> cmd_status(const fs::path& db_path, const command::Status&) {
    if (no_database_at(db_path)) {
        print_out(no_database_text(db_path));
        return {};
    }
    print_out(fmt::format("Database: {}\n", db_path.string()));
    fs::path wal = db_path;
    wal += "-wal";
    fs::path shm = db_path;
    shm += "-shm";
    const std::uint64_t size = sat_add(sat_add(size_or_zero(db_path), size_or_zero(wal)), size_or_zero(shm));
    print_out(fmt::format("Size:     {}\n", size_text(size)));

    auto conn = db::open_named(db_path);
    if (!conn) return std::unexpected(conn.error());
    const auto span = db::sample_span(*conn);
    if (!span) return std::unexpected(span.error());
    // Asked after the database: a recorder that fails to write is said, not advised to start.
    std::optional<RunningRecorder> recorder;
    if (const auto state = recorder::recorder_state(db_path); state.pid) {
        recorder = RunningRecorder{*state.pid, state.write_failure};
    }
    print_out(status_lines(*span, static_cast<std::int64_t>(std::time(nullptr)), recorder));
    return {};
}

}  // namespace tw::cli
