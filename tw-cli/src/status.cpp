#include "status.h"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "output.h"
#include "tw/num.h"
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

}  // namespace

std::string status_lines(const db::SampleSpan& span, std::int64_t now) {
    std::string out = fmt::format("Samples:  {}\n", span.count);
    if (!span.first_ts || !span.last_ts) return out + "No samples yet.\n";
    const std::int64_t first = *span.first_ts;
    const std::int64_t last = *span.last_ts;
    out += fmt::format("Covers:   {} to {}\n", day_time_text(first), day_time_text(last));
    out += fmt::format("Span:     {:.1f} hours\n", static_cast<double>(sat_sub_i64(last, first)) / 3600.0);
    if (span.best_mhz != 0) out += fmt::format("Best clock seen: {} MHz\n", span.best_mhz);
    const std::int64_t age = sat_sub_i64(now, last);
    if (age <= active_age) {
        out += fmt::format("\nRecorder looks active (last sample {}s ago).\n", age);
    } else {
        out += fmt::format("\nWarning: the last sample is {}s old. The recorder doesn't seem to be running. Start it "
                           "with `tw start`.\n",
                           age);
    }
    return out;
}

std::expected<void, std::string> cmd_status(const fs::path& db_path, const command::Status&) {
    print_out(fmt::format("Database: {}\n", db_path.string()));
    std::error_code ec;
    const auto st = fs::status(db_path, ec);
    if (ec || !fs::exists(st)) {
        print_out("No database yet. Start the recorder with `tw run`.\n");
        return {};
    }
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
    print_out(status_lines(*span, static_cast<std::int64_t>(std::time(nullptr))));
    return {};
}

}  // namespace tw::cli
