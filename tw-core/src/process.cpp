/*
 * Starts programs with posix_spawn, feeds them input, collects their output and reaps them. start
 * sets up pipes and spawn settings and hands our pipe ends to a Child, whose wait runs one loop
 * that writes input, drains both outputs, watches the deadline and checks for the exit. run joins
 * these two steps, while spawn_detached gives back a bare pid. A Child that is destroyed or
 * assigned over before it is reaped gets killed, so wait has to return first if the program is to
 * finish its work. Failures to start or wait come back as errno values.
 */
#include "tw/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <utility>

#include "tw/fd.h"

extern char** environ;

namespace tw::process {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// posix_spawn's file actions and attributes, destroyed when dropped.
struct SpawnSetup {
    posix_spawn_file_actions_t files{};
    posix_spawnattr_t attr{};
    // The first error sticks: later steps do nothing once it is set, and spawn returns it, so
    // callers chain steps without checking each one.
    int rc = 0;
    // These two record what was initialised. rc can't tell the destructor that, since a later step
    // may also set it.
    bool files_ok = false;
    bool attr_ok = false;

    SpawnSetup() {
        rc = posix_spawn_file_actions_init(&files);
        files_ok = rc == 0;
        if (rc == 0) rc = posix_spawnattr_init(&attr);
        attr_ok = files_ok && rc == 0;
    }
    ~SpawnSetup() {
        if (attr_ok) posix_spawnattr_destroy(&attr);
        if (files_ok) posix_spawn_file_actions_destroy(&files);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void open(int fd, const char* path, int flags) {
        if (rc == 0) rc = posix_spawn_file_actions_addopen(&files, fd, path, flags, 0);
    }
    void dup2(int from, int to) {
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&files, from, to);
    }
    // File actions run in the order they were added, so this has to follow the dup2 calls whose
    // sources it closes.
    void close_from(int fd) {
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&files, fd);
    }
    void chdir(const fs::path& dir) {
        if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
    }
    // A process group of its own, led by the child; the flag is given with default_signals.
    void own_group() {
        // Group 0 means the child's own pid becomes the group id, which is what lets kill_now
        // address the group as -pid_.
        if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    }
    // Clean signal state whatever we inherited, plus any extra flags.
    void default_signals(short extra_flags) {
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        // A blocked mask and ignored signals would otherwise pass through exec into the new
        // program.
        if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
        // This call replaces the whole flag set, so the extra flags have to come in here; a second
        // call would drop these.
        if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
    }
    std::expected<pid_t, int> spawn(const fs::path& exe, std::vector<std::string>& args,
                                    const std::optional<std::vector<std::string>>& environment = std::nullopt) {
        if (rc != 0) return std::unexpected(rc);
        const auto pointers = [](auto& texts) {
            std::vector<char*> out;
            out.reserve(texts.size() + 1);
            // The pointers borrow the strings' own storage, so the texts have to stay unchanged
            // until posix_spawn returns.
            for (auto& t : texts) out.push_back(const_cast<char*>(t.data()));
            out.push_back(nullptr);
            return out;
        };
        std::vector<char*> argv = pointers(args);
        std::vector<char*> envp;
        if (environment) envp = pointers(*environment);
        pid_t child = 0;
        // The error is the return value, not errno. With no environment given the child inherits
        // ours; an empty list gives it no variables.
        rc = posix_spawn(&child, exe.c_str(), &files, &attr, argv.data(), environment ? envp.data() : environ);
        if (rc != 0) return std::unexpected(rc);
        return child;
    }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // Close-on-exec keeps these ends out of other programs we start. The copies dup2 makes on 0, 1
    // and 2 lack the flag and stay open in the child.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

void set_nonblocking(const Fd& fd) {
    if (fd.valid()) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// Reads what is there; false at end of file or on an error other than EINTR / EAGAIN.
bool drain(int fd, std::string& into) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// A write that cannot end this process with SIGPIPE when the child has closed its end: the
// signal is held back for this thread, and one raised by this write is taken off again.
ssize_t write_without_sigpipe(int fd, std::string_view data) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    sigset_t pending;
    sigpending(&pending);
    // Pending SIGPIPEs merge into one, so if one was waiting before the write, taking it off would
    // lose a signal that isn't ours.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, data.data(), data.size());
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // The signal calls above may change errno, and wait reads it to tell a full pipe from a closed
    // one.
    errno = err;
    return n;
}

void fill_status(RunResult& r, int status) {
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

std::expected<Child, int> start(const fs::path& exe, const std::vector<std::string>& args, const RunOptions& options) {
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return std::unexpected(errno);
    // Without input there is no pipe: in_r stays invalid and the child reads end of file from
    // /dev/null.
    if (!options.input.empty() && !make_pipe(in_r, in_w)) return std::unexpected(errno);

    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());

    SpawnSetup setup;
    if (in_r.valid()) setup.dup2(in_r.get(), 0);
    else setup.open(0, "/dev/null", O_RDONLY);
    setup.dup2(out_w.get(), 1);
    setup.dup2(err_w.get(), 2);
    if (options.fd3) {
        setup.dup2(*options.fd3, 3);
        setup.close_from(4);
    } else {
        setup.close_from(3);
    }
    // Last, so that relative paths above are read from our folder.
    if (options.working_dir) setup.chdir(*options.working_dir);
    if (options.own_process_group) setup.own_group();
    setup.default_signals(options.own_process_group ? POSIX_SPAWN_SETPGROUP : 0);
    auto pid = setup.spawn(exe, argv, options.environment);
    if (!pid) return std::unexpected(pid.error());

    Child child;
    child.pid_ = *pid;
    child.reaped_ = false;
    child.group_ = options.own_process_group;
    // The limit counts from after the spawn, on the steady clock, so setting the system time
    // doesn't move it.
    if (options.time_limit) child.deadline_ = Clock::now() + *options.time_limit;
    child.in_ = std::move(in_w);
    child.out_ = std::move(out_r);
    child.err_ = std::move(err_r);
    child.input_ = options.input;
    // One thread serves three pipes, so a blocking read or write on one could stall the others and
    // the deadline. The child's ends are separate open files and stay blocking.
    for (const Fd* fd : {&child.in_, &child.out_, &child.err_}) set_nonblocking(*fd);
    return child;
}

// Marking the source as reaped hands over the duty to reap; otherwise its destructor would kill
// the child this object now owns.
Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      input_(std::move(o.input_)),
      input_sent_(o.input_sent_),
      deadline_(o.deadline_),
      group_(o.group_),
      reaped_(std::exchange(o.reaped_, true)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The child held so far has to go before pid_ is overwritten, or nothing would reap it.
        end_and_reap();
        pid_ = o.pid_;
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        input_ = std::move(o.input_);
        input_sent_ = o.input_sent_;
        deadline_ = o.deadline_;
        group_ = o.group_;
        reaped_ = std::exchange(o.reaped_, true);
    }
    return *this;
}

Child::~Child() { end_and_reap(); }

// Call this only while the child is unreaped: after that the system may give its pid to another
// process. The second kill reaches the child even if it has left its group.
void Child::kill_now() const {
    if (group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

void Child::end_and_reap() {
    if (reaped_) return;
    kill_now();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

void Child::signal(int sig) const {
    if (!reaped_) ::kill(pid_, sig);
}

// Works once per child: each return leaves reaped_ set, so a second call gives ECHILD.
std::expected<RunResult, int> Child::wait() {
    if (reaped_) return std::unexpected(ECHILD);
    RunResult result;
    int status = 0;
    for (;;) {
        // Output gathered before the limit is still returned. The status then shows SIGKILL,
        // unless the child had ended just before the kill.
        if (deadline_ && Clock::now() >= *deadline_) {
            kill_now();
            result.timed_out = true;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
            break;
        }
        if (in_.valid()) {
            if (input_sent_ < input_.size()) {
                const ssize_t n = write_without_sigpipe(in_.get(), std::string_view(input_).substr(input_sent_));
                // A write may be partial: if the pipe takes 65536 of 100000 bytes, the next pass
                // offers the remaining 34464.
                if (n > 0) input_sent_ += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR) in_.reset();  // it stopped reading
            }
            // Closing our end is how the child learns that its input is over.
            if (input_sent_ >= input_.size()) in_.reset();
        }
        // Poll in short steps so the child's end is seen even while a grandchild keeps the pipes.
        int wait_ms = 50;
        if (deadline_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
            // With 12.7 ms left the wait is 12 ms. The floor of 0 matters because poll takes a
            // negative timeout as no limit.
            if (left < wait_ms) wait_ms = static_cast<int>(std::max<long long>(left, 0));
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (out_.valid()) fds[n++] = {out_.get(), POLLIN, 0};
        if (err_.valid()) fds[n++] = {err_.get(), POLLIN, 0};
        if (in_.valid()) fds[n++] = {in_.get(), POLLOUT, 0};
        // With every pipe closed only the child's exit is left to see: look again soon.
        ::poll(n > 0 ? fds : nullptr, n, n > 0 ? wait_ms : std::min(wait_ms, 5));
        // Both pipes are tried whatever poll reported, since an empty one just gives true.
        // Draining on each pass also keeps a child from blocking on a full pipe.
        if (out_.valid() && !drain(out_.get(), result.out)) out_.reset();
        if (err_.valid() && !drain(err_.get(), result.err)) err_.reset();
        const pid_t w = ::waitpid(pid_, &status, WNOHANG);
        if (w == pid_) {
            reaped_ = true;
            break;
        }
        if (w < 0 && errno != EINTR) {
            // Not our child any more: someone else reaped it.
            reaped_ = true;
            return std::unexpected(errno);
        }
    }
    // What the child wrote before it ended is in the pipes now; take it without waiting for
    // anyone else who may still hold them.
    in_.reset();
    if (out_.valid()) drain(out_.get(), result.out);
    if (err_.valid()) drain(err_.get(), result.err);
    out_.reset();
    err_.reset();
    fill_status(result, status);
    return result;
}

std::expected<RunResult, int> run(const fs::path& exe, const std::vector<std::string>& args,
                                  const RunOptions& options) {
    auto child = start(exe, args, options);
    if (!child) return std::unexpected(child.error());
    // By the time wait returns the child is reaped, so the destructor of child has nothing to
    // kill.
    return child->wait();
}

// Relative and empty entries are skipped, so the working folder isn't searched by way of them:
// "bin::/usr/bin" tries just /usr/bin. The first match wins.
std::optional<fs::path> find_program(std::string_view name, std::string_view search_path) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    while (true) {
        const auto colon = search_path.find(':');
        // Without a colon the count is npos, which takes the rest, so the last entry needs no
        // separator.
        const std::string_view dir = search_path.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / name;
            struct stat st {};
            // stat follows links, so a link to an executable counts; the regular-file test rules
            // out folders, which can also pass X_OK.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

// No Child wraps this pid, so nothing here kills or reaps the program; that is left to the caller.
// A new session also takes it off our controlling terminal.
std::expected<pid_t, int> spawn_detached(const fs::path& exe, std::vector<std::string> args, bool new_session) {
    SpawnSetup setup;
    setup.open(0, "/dev/null", O_RDONLY);
    setup.open(1, "/dev/null", O_WRONLY);
    setup.open(2, "/dev/null", O_WRONLY);
    setup.close_from(3);
    setup.default_signals(new_session ? POSIX_SPAWN_SETSID : 0);
    return setup.spawn(exe, args);
}

}  // namespace tw::process
