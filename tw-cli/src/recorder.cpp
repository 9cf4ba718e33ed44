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
#include "tw/sqlite.h"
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
// How long a recorder that a `tw stop` is ending may take to go: the stop's own checks, and a
// moment for the stop to signal it and then remove its pid file.
constexpr auto stop_limit = stop_checks * poll_step + 1s;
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

// The recorder state once a stop that is ending the recorder has ended, or the stop's time limit
// has passed: a recorder on its way out is never taken for one that goes on recording.
recorder::RecorderState state_after_stops(const fs::path& db_path) {
    auto state = recorder::recorder_state(db_path);
    const auto until = MonoClock::now() + stop_limit;
    while (state.stopping && MonoClock::now() < until) {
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

// The claim of a running `tw run`: its pid file is deleted on every way out, while the lock is
// still held, so no one can have claimed the file meanwhile. Made before the database connection,
// it goes after it: the file outlives the closed database and its truncated log.
class OwnedClaim {
public:
    explicit OwnedClaim(recorder::PidFileClaim claim) : claim_(std::move(claim)) {}
    OwnedClaim(const OwnedClaim&) = delete;
    OwnedClaim& operator=(const OwnedClaim&) = delete;
    ~OwnedClaim() { claim_.remove(); }

    const recorder::PidFileClaim& operator*() const { return claim_; }
    const recorder::PidFileClaim* operator->() const { return &claim_; }

private:
    recorder::PidFileClaim claim_;
};

// The claim is the check: two recorders started in the same instant cannot both hold it. A
// recorder that is starting or on its way out is waited for.
std::expected<recorder::PidFileClaim, std::string> claim_pid_file(const fs::path& db_path, const fs::path& pid_path) {
    if (pid_path.has_parent_path()) (void)files::create_private_folders(pid_path.parent_path());
    const auto settle_until = MonoClock::now() + settle_time;
    for (;;) {
        auto taken = recorder::PidFileClaim::take(pid_path);
        if (taken) return std::move(*taken);
        if (!taken.error().held) return std::unexpected(pid_file_error(pid_path, taken.error().err));
        if (const auto state = recorder::recorder_state(db_path); state.pid && !state.stopping) {
            return std::unexpected(fmt::format("already recording (pid {}). Use `tw stop` first.", *state.pid));
        }
        if (MonoClock::now() >= settle_until) return std::unexpected(unsettled_text("another recorder", pid_path));
        std::this_thread::sleep_for(settle_step);
    }
}

// What made the recorder stop by itself: a file it holds that its path no longer names.
struct Lost {
    std::string what;  // "the database <path>" or "the pid file <path>"; empty while nothing is lost
    bool database = false;
};

// The files the recorder holds, and the check that their paths still name them.
struct HeldFiles {
    const fs::path& db_path;
    std::optional<recorder::FileId> db_file;
    const fs::path& pid_path;
    const recorder::PidFileClaim& claim;

    Lost check() const {
        if (db_file && database_file(db_path) != db_file) {
            return {fmt::format("the database {}", db_path.string()), true};
        }
        if (!claim.still_named()) return {fmt::format("the pid file {}", pid_path.string()), false};
        return {};
    }
};

// Tells readers of the pid file whether the last write failed, and with which code: SQLite's
// primary result code where the message is its own text for one ("database or disk is full"),
// else 0. Said only when it changes, so a steady recorder makes no extra call per sample.
class WriteFailureReport {
public:
    explicit WriteFailureReport(const recorder::PidFileClaim& claim) : claim_(claim) {}

    void after(const std::optional<std::string>& error) {
        const int code = error ? sqlite::result_code_of_text(*error) : succeeded;
        if (code == said_) return;
        claim_.report_write_failure(code == succeeded ? std::nullopt : std::optional<int>(code));
        said_ = code;
    }

private:
    static constexpr int succeeded = -1;
    const recorder::PidFileClaim& claim_;
    int said_ = succeeded;
};

// One sample per interval until the stop flag is set or a held file is lost. A recorder whose
// files were deleted or replaced would go on unseen by `stop` and beside a second recorder that
// `start` let in; it stops instead.
Lost record(Recording& recording, Sampler& sampler, const std::atomic<bool>& stop, std::chrono::seconds interval,
            const HeldFiles& held) {
    Lost lost;
    WriteFailureReport failures(held.claim);
    auto next_identity_check = MonoClock::now() + identity_every;
    auto deadline = MonoClock::now() + interval;  // representable: recorder_interval checked it
    while (!stop.load() && lost.what.empty()) {
        for (;;) {
            if (stop.load()) break;
            const auto now = MonoClock::now();
            if (now >= next_identity_check) {
                next_identity_check = now + identity_every;
                lost = held.check();
                if (!lost.what.empty()) break;
            }
            const auto step = wait_step(deadline, now);
            if (step == MonoClock::duration::zero()) break;
            std::this_thread::sleep_for(step);
        }
        if (stop.load() || !lost.what.empty()) break;
        deadline = next_deadline(deadline, MonoClock::now(), interval);

        const Sample sample = sampler.sample(static_cast<std::int64_t>(std::time(nullptr)));
        const auto said = recording.store(sample, MonoClock::now());
        failures.after(said.write_error);
        if (!said.err.empty()) print_err(said.err);
        if (!said.out.empty()) print_out(said.out);
    }
    return lost;
}

// The clean stop up to closing: the claim withdrawn, the log cut back into our own file, and
// companions we left at a path that now names another database removed.
void finish(const recorder::PidFileClaim& claim, db::Connection& conn, const fs::path& db_path, const Lost& lost,
            std::uint64_t samples) {
    // From here on readers see a recorder on its way out, not one to stop or to report.
    claim.withdraw();
    // Companion files at the path may belong to the database now there: closing must not delete
    // them by name.
    if (lost.database) (void)conn.keep_wal_on_close();
    // Into our own file, wherever it is now.
    (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (lost.database) remove_our_companions(db_path);
    print_out(fmt::format("Stopped after {} samples.\n", samples));
}

}  // namespace

std::expected<void, std::string> cmd_run(const fs::path& db_path, const command::Run& c) {
    const auto interval = recorder_interval(c.opts.interval, MonoClock::now());
    if (!interval) return std::unexpected(interval.error());

    const fs::path pid_path = recorder::pid_file(db_path);
    auto taken = claim_pid_file(db_path, pid_path);
    if (!taken) return std::unexpected(taken.error());
    const OwnedClaim claim(std::move(*taken));

    ::setpriority(PRIO_PROCESS, 0, -5);  // above normal where allowed; failure changes nothing

    auto conn = db::open_named(db_path);
    if (!conn) return std::unexpected(conn.error());
    const HeldFiles held{db_path, database_file(db_path), pid_path, *claim};

    // Announce ourselves only once the database is usable, so that `start` never reports a
    // recorder that is about to fail. The stop flag comes first so that `stop` finds it ready.
    const std::atomic<bool>& stop = stop_flag_on_ctrl_c();
    if (auto w = claim->announce(static_cast<std::uint32_t>(::getpid())); !w) {
        return std::unexpected(pid_file_error(pid_path, w.error()));
    }

    Sampler sampler(c.opts.top_n);
    print_out(fmt::format("Recording to {} every {}s. Press Ctrl+C to stop.\n", db_path.string(), interval->count()));
    Recording recording(*conn, c.opts.retention_days);
    const Lost lost = record(recording, sampler, stop, *interval, held);

    finish(*claim, *conn, db_path, lost, recording.count());
    // The sampler, then the database, then the claim with its file go as the scope ends.
    if (!lost.what.empty()) {
        return std::unexpected(fmt::format("{} was deleted or replaced, so recording stopped", lost.what));
    }
    return {};
}

std::expected<void, std::string> cmd_start(const fs::path& db_path, const command::Start& c) {
    // One that a stop is ending is waited for, then replaced: reported as running, it would be
    // gone a moment later with nothing recording.
    const auto state = state_after_stops(db_path);
    if (state.stopping) return std::unexpected(unsettled_text("a recorder", recorder::pid_file(db_path)));
    if (state.pid) {
        if (!c.quiet) print_out(fmt::format("Already recording (pid {}).\n", *state.pid));
        return {};
    }
    const auto exe = own_executable();
    if (!exe) return std::unexpected(exe.error());

    std::vector<std::string> args = {exe->string(),      "--db",
                                     db_path.string(),   "run",
                                     "--interval",       fmt::format("{}", c.opts.interval),
                                     "--retention-days", fmt::format("{}", c.opts.retention_days),
                                     "--top-n",          fmt::format("{}", c.opts.top_n)};
    const auto child = process::spawn_detached(*exe, std::move(args), true);
    if (!child) return std::unexpected(fmt::format("couldn't start the recorder: {}", errno_text(child.error())));

    // The recorder that comes up may be another start's, when two start at once: either way it
    // is the one recording. Our child may still be waiting for a recorder on its way out to end.
    const auto limit = MonoClock::now() + start_limit;
    bool child_alive = true;
    for (int i = 1;; ++i) {
        std::this_thread::sleep_for(poll_step);
        if (const auto pid = recorder::recorder_pid(db_path)) {
            if (!c.quiet)
                print_out(fmt::format("Recording in the background (pid {}). Stop it with `tw stop`.\n", *pid));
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
    // Placed before the signal and kept until the file is gone, so that a `start` meanwhile
    // waits for this stop instead of finding a recorder about to end.
    const auto mark = recorder::StopMark::place(recorder::pid_file(db_path), file);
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

std::expected<void, std::string> cmd_stop(const fs::path& db_path, const command::Stop&) {
    return stop_recorder(db_path, false);
}

}  // namespace tw::cli
