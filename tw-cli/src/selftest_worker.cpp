// The load workers and their control from the self-test.

#include "selftest_worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "tw/files.h"
#include "tw/num.h"
#include "tw/paths.h"
#include "tw/process.h"
#include "tw/text.h"

namespace tw::selftest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MiB = 1ULL << 20;
constexpr std::uint64_t block_bytes = 64 * MiB;
constexpr std::uint64_t chunk_bytes = 32 * MiB;
constexpr std::uint64_t page_bytes = 4096;
constexpr std::uint64_t rewind_cap = 2048 * MiB;
constexpr std::uint64_t least_free = 256 * MiB;

// now + secs without overflow; a deadline beyond the clock's range never comes.
Clock::time_point deadline_after(std::uint64_t secs) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (secs >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::filesystem::path scratch_dir() { return temp_folder().value_or("/tmp"); }

std::expected<void, std::string> spin_cpu(Clock::time_point deadline) {
    volatile double sink = 0;  // keeps the work from being optimised away
    double x = 1.0;
    while (Clock::now() < deadline) {
        for (int i = 0; i < 200'000; ++i) x = x * 1.0000001 + 1e-9;
        sink = x;
    }
    (void)sink;
    return {};
}

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};

std::expected<void, std::string> hold_memory(Clock::time_point deadline, std::uint64_t mb) {
    // If the kernel has to kill something, let it be this worker and not the user's programs.
    if (int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); fd >= 0) {
        [[maybe_unused]] auto n = ::write(fd, "1000", 4);
        ::close(fd);
    }
    const std::uint64_t blocks = std::max<std::uint64_t>(mb / 64, 1);
    std::vector<std::unique_ptr<unsigned char, FreeDeleter>> held;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        auto* p = static_cast<unsigned char*>(std::calloc(1, block_bytes));
        if (!p) return std::unexpected(fmt::format("can't allocate memory block {} of {}", b + 1, blocks));
        // Touch every page through a volatile pointer so each one really becomes resident.
        volatile unsigned char* v = p;
        for (std::uint64_t off = 0; off < block_bytes; off += page_bytes) v[off] = 1;
        held.emplace_back(p);
    }
    while (Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return {};
}

std::expected<void, std::string> write_disk(Clock::time_point deadline) {
    const auto path = scratch_path(::getpid());
    const auto dir = path.parent_path();
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0)
        return std::unexpected(fmt::format("can't check the free space in {}: {}", dir.string(), errno_text(errno)));
    const auto limit = disk_rewind_limit(
        sat_mul(static_cast<std::uint64_t>(vfs.f_bavail), static_cast<std::uint64_t>(vfs.f_frsize)), dir);
    if (!limit) return std::unexpected(limit.error());

    const std::string buf(chunk_bytes, static_cast<char>(0xA5));
    auto fd = open_scratch(path);
    if (!fd) return std::unexpected(fd.error());

    std::expected<void, std::string> result;
    std::uint64_t since_rewind = 0;
    while (Clock::now() < deadline) {
        if (auto w = files::write_all(*fd, buf); !w) {
            result = std::unexpected(errno_text(w.error()));
            break;
        }
        if (::fsync(*fd) != 0) {
            result = std::unexpected(errno_text(errno));
            break;
        }
        since_rewind += chunk_bytes;
        if (since_rewind > *limit) {
            if (::lseek(*fd, 0, SEEK_SET) < 0) {
                result = std::unexpected(errno_text(errno));
                break;
            }
            since_rewind = 0;
        }
    }
    ::close(*fd);
    ::unlink(path.c_str());  // normally gone already
    return result;
}

}  // namespace

std::filesystem::path scratch_path(pid_t pid) { return scratch_dir() / fmt::format("tw-selftest-{}.tmp", pid); }

std::vector<std::string> worker_args(WorkerKind kind, std::uint64_t secs, std::uint64_t mb) {
    return {"selftest-worker", std::string(kind_text(kind)), "--secs", std::to_string(secs), "--mb",
            std::to_string(mb)};
}

void start_workers(const std::filesystem::path& exe, const std::vector<WorkerGroup>& groups, std::uint64_t secs,
                   std::vector<Worker>& out) {
    for (const auto& g : groups) {
        std::vector<std::string> args{exe.string()};
        for (auto& a : worker_args(g.kind, secs, g.mb)) args.push_back(std::move(a));
        for (std::size_t i = 0; i < g.count; ++i) {
            // A worker that cannot be started is left out; the scenario runs with less load.
            if (const auto pid = process::spawn_detached(exe, args, false)) out.push_back(Worker{*pid});
        }
    }
}

void stop_workers(std::vector<Worker>& workers) {
    for (const auto& w : workers) {
        // The child is not reaped yet, so its pid cannot have been reused.
        ::kill(w.pid, SIGKILL);
        int status = 0;
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::unlink(scratch_path(w.pid).c_str());
    }
    workers.clear();
}

std::expected<std::uint64_t, std::string> disk_rewind_limit(std::uint64_t free_bytes,
                                                            const std::filesystem::path& dir) {
    if (free_bytes < least_free)
        return std::unexpected(fmt::format("not enough free space in {} for the disk test: {} MB free, 256 MB needed",
                                           dir.string(), free_bytes / MiB));
    return std::min(rewind_cap, free_bytes / 2);
}

std::expected<int, std::string> open_scratch(const std::filesystem::path& path) {
    // A stale entry (a file left by a killed worker whose pid came round again, or a planted link)
    // is removed; the exclusive create then refuses anything that reappears in between.
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text(errno));
    ::unlink(path.c_str());
    return fd;
}

std::expected<void, std::string> cmd_selftest_worker(const cli::command::SelftestWorker& c) {
    const auto deadline = deadline_after(c.secs);  // set-up time counts against the load time
    // The self-test raised its own priority so it samples on time; the load runs at normal
    // priority, not at the inherited raised one.
    errno = 0;
    if (const int nice = ::getpriority(PRIO_PROCESS, 0); errno == 0 && nice < 0) ::setpriority(PRIO_PROCESS, 0, 0);
    if (c.kind == "cpu") return spin_cpu(deadline);
    if (c.kind == "mem") return hold_memory(deadline, c.mb);
    if (c.kind == "disk") return write_disk(deadline);
    return std::unexpected(fmt::format("unknown worker kind '{}'", c.kind));
}

}  // namespace tw::selftest
