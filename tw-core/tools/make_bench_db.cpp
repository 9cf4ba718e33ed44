// Writes a realistic week of recordings into a new database file, for benchmarks and for trying
// `tw why`, `tw status` and `tw blame` on a full database.
//
//   tw-make-bench-db PATH [--end UNIX_TS]

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "bench_data.h"
#include "tw/db.h"

namespace {

constexpr const char* usage = "usage: tw-make-bench-db PATH [--end UNIX_TS]\n";

// Takes an optional minus sign followed by decimal digits and nothing else, so "-", "+5", " 5" and
// "5s" are all refused before any conversion.
bool parse_ts(std::string_view s, std::int64_t& out) {
    if (s.empty()) return false;
    const bool neg = s.front() == '-';
    const std::string_view digits = neg ? s.substr(1) : s;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Digits alone don't guarantee a fit: a number too large for 64 bits gives result_out_of_range
    // here, and out keeps its earlier value.
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    // The samples depend only on their second and on the end of the week, so a fixed --end gives
    // the same week on every run, while the default moves with the clock.
    std::int64_t end_ts = static_cast<std::int64_t>(std::time(nullptr));
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // A trailing --end without a value fails this test, is no path either because of its dash,
        // and ends in the usage message with exit code 2, as a second path does.
        if (a == "--end" && i + 1 < argc) {
            if (!parse_ts(argv[++i], end_ts)) {
                fmt::print(stderr, "tw-make-bench-db: --end wants unix seconds, not '{}'\n", argv[i]);
                return 2;
            }
        } else if (a == "-h" || a == "--help") {
            fmt::print("{}", usage);
            return 0;
        } else if (path.empty() && !a.starts_with("-")) {
            path = a;
        } else {
            fmt::print(stderr, "{}", usage);
            return 2;
        }
    }
    if (path.empty()) {
        fmt::print(stderr, "{}", usage);
        return 2;
    }
    // Never mixed into an existing recording.
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        fmt::print(stderr, "tw-make-bench-db: {} already exists; give a new file\n", path);
        return 1;
    }
    auto db = tw::db::open_named(path);
    if (!db) {
        fmt::print(stderr, "tw-make-bench-db: {}\n", db.error());
        return 1;
    }
    // Expect 138240 samples: 86400 for the newest day and 6 * 8640 for the days before it.
    auto n = tw::bench_data::write_week(*db, end_ts);
    if (!n) {
        fmt::print(stderr, "tw-make-bench-db: write failed: {}\n", n.error());
        return 1;
    }
    (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    fmt::print("{} samples ending at {} written to {}\n", *n, end_ts, path);
    return 0;
}
