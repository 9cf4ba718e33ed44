/*
 * Measures what one recorder sample costs on this machine and prints the result. cmd_bench first
 * creates the database file and its two companions through ScratchFiles, then measure opens that
 * path and times one sample and one insert per second. The timings go through bench_figures into
 * bench_report_text. The files must exist before the database is opened, and the ScratchFiles
 * value must outlive measure because its destructor deletes them.
 */
#include "bench.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "output.h"
#include "tw/db.h"
#include "tw/paths.h"
#include "tw/platform/system_info.h"
#include "tw/sampler.h"
#include "tw/text.h"

namespace tw::cli {

namespace {

constexpr std::size_t bench_top_n = 5;

// The recorder's unit of work once a second, timed; the report is printed on success.
std::expected<void, std::string> measure(const std::filesystem::path& db_path, std::uint64_t secs) {
    auto conn = db::open_named(db_path);
    if (!conn) return std::unexpected(conn.error());
    Sampler sampler(bench_top_n);

    print_out(fmt::format("Measuring for {}s...\n", secs));

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::vector<std::chrono::nanoseconds> timings;
    for (std::uint64_t tick = 0;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - start).count();
        if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= secs) break;
        ++tick;
        // Each deadline counts from the start, so time spent working doesn't push later samples
        // back. With secs at 2, samples fall at 1 s and 2 s and the loop ends. If the work
        // overruns a second, the next deadline has passed and the sleep returns at once, so fewer
        // samples than seconds may be taken.
        std::this_thread::sleep_until(start + std::chrono::seconds(tick));

        // Exactly what the recorder does per sample: clock, sample, one-sample transaction.
        const auto t0 = clock::now();
        const auto ts = static_cast<std::int64_t>(std::time(nullptr));
        const Sample sample = sampler.sample(ts);
        if (auto w = db::insert_samples(*conn, std::span<const Sample>(&sample, 1)); !w) {
            return std::unexpected(std::move(w.error()));
        }
        timings.push_back(std::max(clock::now() - t0, clock::duration::zero()));
    }

    // Read while the sampler and the connection are still alive, so their memory counts. A failed
    // reading is reported as 0.
    const std::uint64_t resident = platform::process_resident_bytes(static_cast<int>(::getpid())).value_or(0);
    print_out(bench_report_text(bench_figures(timings), resident));
    return {};
}

}  // namespace

std::uint64_t bench_secs(std::uint64_t secs) { return secs < 3 ? 2 : secs; }

BenchFigures bench_figures(std::span<const std::chrono::nanoseconds> timings) {
    BenchFigures f;
    f.samples = timings.size();
    double sum = 0;
    for (const auto t : timings) {
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(t);
        // Whole seconds and the rest are converted apart: 1.5 s gives 1 + 500000000 / 1e9, then
        // 1500 ms.
        const double ms = (static_cast<double>(whole.count()) + static_cast<double>((t - whole).count()) / 1e9) * 1000;
        sum += ms;
        f.worst_ms = std::max(f.worst_ms, ms);
    }
    // With no timings the average keeps its default of 0 instead of dividing by zero.
    if (!timings.empty()) f.average_ms = sum / static_cast<double>(timings.size());
    return f;
}

std::string bench_report_text(const BenchFigures& f, std::uint64_t resident_bytes) {
    // At one sample a second, average milliseconds / 10 is a percentage: 25 ms of each 1000 ms is
    // 2.50%.
    return fmt::format("\nSamples taken:     {}\n"
                       "Work per sample:   {:.1f} ms average, {:.1f} ms worst\n"
                       "CPU at 1 sample/s: about {:.2f}% of one core\n"
                       "Memory:            about {} resident\n",
                       f.samples, f.average_ms, f.worst_ms, f.average_ms / 10, size_text(resident_bytes));
}

ScratchFiles::~ScratchFiles() {
    for (const auto& p : created_) {
        // This overload reports failure through ec; an exception must not leave a destructor.
        std::error_code ec;
        std::filesystem::remove(p, ec);  // gone already (SQLite removes its log on close) is fine
    }
}

std::expected<void, std::string> ScratchFiles::create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("can't create {}: {}", path.string(), errno_text(errno)));
    ::close(fd);
    created_.push_back(path);
    return {};
}

std::expected<void, std::string> cmd_bench(const command::Bench& c) {
    const auto tmp = temp_folder();
    if (!tmp) return std::unexpected(tmp.error());
    // The process id keeps benches running at the same time on separate files.
    const auto db_path = *tmp / fmt::format("tw-bench-{}.db", ::getpid());

    // SQLite would open existing files of these names, and follow links, in a folder that other
    // users can write to; so all three are made here first, new and private.
    ScratchFiles files;
    // If a later file can't be made, the early return destroys `files`, which removes the ones
    // already made.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        auto made = files.create(db_path.string() + suffix);
        if (!made) return std::unexpected(db::open_error_text(db_path, made.error()));
    }
    return measure(db_path, bench_secs(c.secs));
}

}  // namespace tw::cli
