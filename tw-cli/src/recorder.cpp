#include "recorder.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "output.h"
#include "recording.h"
#include "schedule.h"
#include "tw/process.h"
#include "stop_flag.h"
#include "tw/db.h"
#include "tw/files.h"
#include "tw/paths.h"
#include "tw/recorder_check.h"
#include "tw/sampler.h"
#include "tw/text.h"

namespace tw::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto poll_step = 100ms;
constexpr int start_checks = 30;
constexpr int stop_checks = 30;
constexpr int checks_before_kill = 20;

// Writes our pid so that readers never see a half-written file.
std::expected<void, std::string> write_pid_file(const fs::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (auto w = files::write_file_atomically(path, fmt::format("{}", ::getpid()), 0644); !w) {
        return std::unexpected(errno_text(w.error()));
    }
    return {};
}

void remove_pid_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::expected<void, std::string> cmd_run(const fs::path& db_path, const RunOpts& opts) {
    const auto interval = recorder_interval(opts.interval, MonoClock::now());
    if (!interval) return std::unexpected(interval.error());
    if (const auto pid = recorder::recorder_pid(db_path)) {
        return std::unexpected(fmt::format("already recording (pid {}). Use `tw stop` first.", *pid));
    }

    ::setpriority(PRIO_PROCESS, 0, -5);  // above normal where allowed; failure changes nothing

    std::optional<db::Connection> conn;
    {
        auto opened = db::open_named(db_path);
        if (!opened) return std::unexpected(opened.error());
        conn.emplace(std::move(*opened));
    }

    // Announce ourselves only once the database is usable, so that `start` never reports a
    // recorder that is about to fail. The stop flag comes first so that `stop` finds it ready.
    std::atomic<bool>& stop = stop_flag_on_ctrl_c();
    const fs::path pid_path = recorder::pid_file(db_path);
    if (auto w = write_pid_file(pid_path); !w) {
        conn.reset();
        return std::unexpected(fmt::format("can't write {}: {}", pid_path.string(), w.error()));
    }
    // Held until the clean stop: this open descriptor is how others know the file is ours.
    auto held = recorder::hold_pid_file(pid_path);
    if (!held) {
        conn.reset();
        remove_pid_file(pid_path);
        return std::unexpected(fmt::format("can't write {}: {}", pid_path.string(), held.error()));
    }

    std::optional<Sampler> sampler;
    sampler.emplace(opts.top_n);
    print_out(fmt::format("Recording to {} every {}s. Press Ctrl+C to stop.\n", db_path.string(), interval->count()));

    auto deadline = MonoClock::now() + *interval;  // representable: checked above
    Recording recording(*conn, opts.retention_days);
    while (!stop.load()) {
        for (;;) {
            if (stop.load()) break;
            const auto step = wait_step(deadline, MonoClock::now());
            if (step == MonoClock::duration::zero()) break;
            std::this_thread::sleep_for(step);
        }
        if (stop.load()) break;
        deadline = next_deadline(deadline, MonoClock::now(), *interval);

        const Sample sample = sampler->sample(static_cast<std::int64_t>(std::time(nullptr)));
        const auto said = recording.store(sample, MonoClock::now());
        if (!said.err.empty()) print_err(said.err);
        if (!said.out.empty()) print_out(said.out);
    }

    (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    print_out(fmt::format("Stopped after {} samples.\n", recording.count()));
    sampler.reset();
    conn.reset();
    // The descriptor closes on return, after the file is gone: the file never names us unheld.
    remove_pid_file(pid_path);
    return {};
}

std::expected<void, std::string> cmd_start(const fs::path& db_path, const RunOpts& opts, bool quiet) {
    if (const auto pid = recorder::recorder_pid(db_path)) {
        if (!quiet) print_out(fmt::format("Already recording (pid {}).\n", *pid));
        return {};
    }
    const auto exe = own_executable();
    if (!exe) return std::unexpected(exe.error());

    std::vector<std::string> args = {exe->string(),
                                     "--db",
                                     db_path.string(),
                                     "run",
                                     "--interval",
                                     fmt::format("{}", opts.interval),
                                     "--retention-days",
                                     fmt::format("{}", opts.retention_days),
                                     "--top-n",
                                     fmt::format("{}", opts.top_n)};
    if (const auto child = process::spawn_detached(*exe, std::move(args), true); !child) {
        return std::unexpected(fmt::format("couldn't start the recorder: {}", errno_text(child.error())));
    }

    for (int i = 0; i < start_checks; ++i) {
        std::this_thread::sleep_for(poll_step);
        if (const auto pid = recorder::recorder_pid(db_path)) {
            if (!quiet) print_out(fmt::format("Recording in the background (pid {}). Stop it with `tw stop`.\n", *pid));
            return {};
        }
    }
    return std::unexpected("the recorder didn't start. Try `tw run` to see the error.");
}

std::expected<void, std::string> stop_recorder(const fs::path& db_path, bool quiet) {
    const auto found = recorder::recorder_pid(db_path);
    if (!found) {
        if (!quiet) print_out("The recorder isn't running.\n");
        return {};
    }
    const std::uint32_t pid = *found;
    const auto signal = [pid](int sig) {
        // A recorder that has just ended by itself is stopped all the same.
        return ::kill(static_cast<pid_t>(pid), sig) == 0 || errno == ESRCH;
    };
    // SIGTERM lets the recorder take its clean stop; SIGKILL only when it does not end in time.
    if (!signal(SIGTERM)) return std::unexpected(fmt::format("couldn't stop pid {}", pid));
    bool gone = false;
    for (int i = 0; i < stop_checks && !gone; ++i) {
        if (i == checks_before_kill && !signal(SIGKILL)) return std::unexpected(fmt::format("couldn't stop pid {}", pid));
        gone = recorder::recorder_pid(db_path) != pid;
        if (!gone) std::this_thread::sleep_for(poll_step);
    }
    remove_pid_file(recorder::pid_file(db_path));
    if (!quiet) print_out(fmt::format("Stopped the recorder (pid {}).\n", pid));
    return {};
}

std::expected<void, std::string> cmd_stop(const fs::path& db_path) { return stop_recorder(db_path, false); }

}  // namespace tw::cli
