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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "output.h"
#include "recording.h"
#include "schedule.h"
#include "stop_flag.h"
#include "tw/db.h"
#include "tw/files.h"
#include "tw/paths.h"
#include "tw/platform/process_facts.h"
#include "tw/process.h"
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
// A recorder holds its claim without a pid while it opens its database and again during its last
// checkpoint; whoever meets one waits this long for it to come up or go.
constexpr auto settle_time = 10s;
constexpr auto settle_step = 20ms;
// `start` waits longer than its 30 checks while its own child is still trying to come up.
constexpr auto start_limit = 15s;
// How often the recorder makes sure its paths still name the files it holds.
constexpr auto identity_every = 5s;

std::string pid_file_error(const fs::path& pid_path, int err) {
    return fmt::format("can't write {}: {}", pid_path.string(), err == EINVAL ? "not a regular file" : errno_text(err));
}

// A recorder that has held its claim without a pid for the whole settling time.
std::string unsettled_text(std::string_view who, const fs::path& pid_path) {
    return fmt::format("{} is starting or stopping on this database (it holds {}). Try again in a moment.", who,
                       pid_path.string());
}

// The recorder state once a recorder that is starting or on its way out has settled, or the
// settling time has passed.
recorder::RecorderState settled_state(const fs::path& db_path) {
    auto state = recorder::recorder_state(db_path);
    const auto until = MonoClock::now() + settle_time;
    while (state.claimed && !state.pid && MonoClock::now() < until) {
        std::this_thread::sleep_for(settle_step);
        state = recorder::recorder_state(db_path);
    }
    return state;
}

// The file a database path names now; absent for a URI name, which is not a path.
std::optional<recorder::FileId> database_file(const fs::path& db_path) {
    if (db_path.string().starts_with("file:")) return std::nullopt;
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0) return recorder::FileId{};
    return recorder::FileId{st.st_dev, st.st_ino};
}

// After our database was replaced: our own -wal and -shm, if they are still at the path, would
// be taken for those of the file now there. Ours are the ones we hold open.
void remove_our_companions(const fs::path& db_path) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path p = db_path;
        p += suffix;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && platform::holds_file("/proc", self, st.st_dev, st.st_ino)) {
            ::unlink(p.c_str());
        }
    }
}

}  // namespace

std::expected<void, std::string> cmd_run(const fs::path& db_path, const RunOpts& opts) {
    const auto interval = recorder_interval(opts.interval, MonoClock::now());
    if (!interval) return std::unexpected(interval.error());

    // The claim is the check: two recorders started in the same instant cannot both hold it.
    const fs::path pid_path = recorder::pid_file(db_path);
    if (pid_path.has_parent_path()) (void)files::create_private_folders(pid_path.parent_path());
    std::optional<recorder::PidFileClaim> claim;
    const auto settle_until = MonoClock::now() + settle_time;
    for (;;) {
        auto taken = recorder::PidFileClaim::take(pid_path);
        if (taken) {
            claim.emplace(std::move(*taken));
            break;
        }
        if (!taken.error().held) return std::unexpected(pid_file_error(pid_path, taken.error().err));
        if (const auto pid = recorder::recorder_pid(db_path)) {
            return std::unexpected(fmt::format("already recording (pid {}). Use `tw stop` first.", *pid));
        }
        if (MonoClock::now() >= settle_until) return std::unexpected(unsettled_text("another recorder", pid_path));
        std::this_thread::sleep_for(settle_step);
    }

    ::setpriority(PRIO_PROCESS, 0, -5);  // above normal where allowed; failure changes nothing

    std::optional<db::Connection> conn;
    {
        auto opened = db::open_named(db_path);
        if (!opened) {
            claim->remove();
            return std::unexpected(opened.error());
        }
        conn.emplace(std::move(*opened));
    }
    const auto db_file = database_file(db_path);

    // Announce ourselves only once the database is usable, so that `start` never reports a
    // recorder that is about to fail. The stop flag comes first so that `stop` finds it ready.
    std::atomic<bool>& stop = stop_flag_on_ctrl_c();
    if (auto w = claim->announce(static_cast<std::uint32_t>(::getpid())); !w) {
        conn.reset();
        claim->remove();
        return std::unexpected(pid_file_error(pid_path, w.error()));
    }

    std::optional<Sampler> sampler;
    sampler.emplace(opts.top_n);
    print_out(fmt::format("Recording to {} every {}s. Press Ctrl+C to stop.\n", db_path.string(), interval->count()));

    // A recorder whose files were deleted or replaced would go on unseen by `stop` and beside a
    // second recorder that `start` let in; it stops instead.
    std::string lost;
    bool db_lost = false;
    auto next_identity_check = MonoClock::now() + identity_every;
    const auto check_identity = [&] {
        if (db_file && database_file(db_path) != db_file) {
            lost = fmt::format("the database {}", db_path.string());
            db_lost = true;
        } else if (!claim->still_named()) {
            lost = fmt::format("the pid file {}", pid_path.string());
        }
        return lost.empty();
    };

    auto deadline = MonoClock::now() + *interval;  // representable: checked above
    Recording recording(*conn, opts.retention_days);
    while (!stop.load() && lost.empty()) {
        for (;;) {
            if (stop.load()) break;
            const auto now = MonoClock::now();
            if (now >= next_identity_check) {
                next_identity_check = now + identity_every;
                if (!check_identity()) break;
            }
            const auto step = wait_step(deadline, now);
            if (step == MonoClock::duration::zero()) break;
            std::this_thread::sleep_for(step);
        }
        if (stop.load() || !lost.empty()) break;
        deadline = next_deadline(deadline, MonoClock::now(), *interval);

        const Sample sample = sampler->sample(static_cast<std::int64_t>(std::time(nullptr)));
        const auto said = recording.store(sample, MonoClock::now());
        if (!said.err.empty()) print_err(said.err);
        if (!said.out.empty()) print_out(said.out);
    }

    // From here on readers see a recorder on its way out, not one to stop or to report.
    claim->withdraw();
    if (db_lost) {
        // Companion files at the path may belong to the database now there: closing must not
        // delete them by name.
        int keep = 1;
        sqlite3_file_control(conn->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    }
    // Into our own file, wherever it is now.
    (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (db_lost) remove_our_companions(db_path);
    print_out(fmt::format("Stopped after {} samples.\n", recording.count()));
    sampler.reset();
    conn.reset();
    // Deleted while the claim is still held, so no one can have claimed the file meanwhile.
    claim->remove();
    if (!lost.empty()) return std::unexpected(fmt::format("{} was deleted or replaced, so recording stopped", lost));
    return {};
}

std::expected<void, std::string> cmd_start(const fs::path& db_path, const RunOpts& opts, bool quiet) {
    if (const auto pid = recorder::recorder_pid(db_path)) {
        if (!quiet) print_out(fmt::format("Already recording (pid {}).\n", *pid));
        return {};
    }
    const auto exe = own_executable();
    if (!exe) return std::unexpected(exe.error());

    std::vector<std::string> args = {exe->string(),      "--db",
                                     db_path.string(),   "run",
                                     "--interval",       fmt::format("{}", opts.interval),
                                     "--retention-days", fmt::format("{}", opts.retention_days),
                                     "--top-n",          fmt::format("{}", opts.top_n)};
    const auto child = process::spawn_detached(*exe, std::move(args), true);
    if (!child) return std::unexpected(fmt::format("couldn't start the recorder: {}", errno_text(child.error())));

    // The recorder that comes up may be another start's, when two start at once: either way it
    // is the one recording. Our child may still be waiting for a recorder on its way out to end.
    const auto limit = MonoClock::now() + start_limit;
    bool child_alive = true;
    for (int i = 1;; ++i) {
        std::this_thread::sleep_for(poll_step);
        if (const auto pid = recorder::recorder_pid(db_path)) {
            if (!quiet) print_out(fmt::format("Recording in the background (pid {}). Stop it with `tw stop`.\n", *pid));
            return {};
        }
        if (child_alive && ::waitpid(*child, nullptr, WNOHANG) == *child) child_alive = false;
        if (i >= start_checks && (!child_alive || MonoClock::now() >= limit)) break;
    }
    // Saying it did not start must stay true.
    if (child_alive) {
        ::kill(*child, SIGKILL);
        ::waitpid(*child, nullptr, 0);
    }
    return std::unexpected("the recorder didn't start. Try `tw run` to see the error.");
}

std::expected<void, std::string> stop_recorder(const fs::path& db_path, bool quiet) {
    const auto state = settled_state(db_path);
    if (!state.pid) {
        if (state.claimed) return std::unexpected(unsettled_text("a recorder", recorder::pid_file(db_path)));
        if (!quiet) print_out("The recorder isn't running.\n");
        return {};
    }
    const std::uint32_t pid = *state.pid;
    const recorder::FileId file = state.file;
    const auto signal = [pid](int sig) {
        // A recorder that has just ended by itself is stopped all the same.
        return ::kill(static_cast<pid_t>(pid), sig) == 0 || errno == ESRCH;
    };
    // SIGTERM lets the recorder take its clean stop; SIGKILL only when it does not end in time.
    // It has ended once it no longer holds its pid file, which ends its claim.
    if (!signal(SIGTERM)) return std::unexpected(fmt::format("couldn't stop pid {}", pid));
    bool gone = false;
    for (int i = 0; i < stop_checks && !gone; ++i) {
        if (i == checks_before_kill && !signal(SIGKILL))
            return std::unexpected(fmt::format("couldn't stop pid {}", pid));
        gone = !platform::holds_file("/proc", pid, file.dev, file.ino);
        if (!gone) std::this_thread::sleep_for(poll_step);
    }
    // Only the very file that named it, and only if no recorder has claimed it since.
    recorder::remove_if_unclaimed(recorder::pid_file(db_path), file);
    if (!quiet) print_out(fmt::format("Stopped the recorder (pid {}).\n", pid));
    return {};
}

std::expected<void, std::string> cmd_stop(const fs::path& db_path) { return stop_recorder(db_path, false); }

}  // namespace tw::cli
