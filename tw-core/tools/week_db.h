#pragma once
// The realistic week of bench_data.h written once into a database file of its own, for
// benchmarks; the folder is removed at exit.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "bench_data.h"
#include "tw/db.h"

namespace tw::bench_data {

struct WeekDb {
    std::filesystem::path dir;
    std::filesystem::path file;
    std::int64_t end_ts = 0;

    WeekDb() {
        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / "tw-db-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        file = dir / "week.db";
        end_ts = static_cast<std::int64_t>(std::time(nullptr));
        auto db = db::open(file);
        if (!db) fail(db.error());
        auto n = write_week(*db, end_ts);
        if (!n) fail(n.error());
        if (*n != sample_count) fail(fmt::format("wrote {} samples", *n));
        (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // Written back now, so that the first benchmark does not share the disk with the flush.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)::fsync(fd);
            ::close(fd);
        }
    }
    ~WeekDb() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    WeekDb(const WeekDb&) = delete;
    WeekDb& operator=(const WeekDb&) = delete;

    [[noreturn]] static void fail(const std::string& why) {
        fmt::print(stderr, "can't build the benchmark database: {}\n", why);
        std::abort();
    }
};

// One week per benchmark program.
inline const WeekDb& week() {
    static const WeekDb w;
    return w;
}

}  // namespace tw::bench_data
