#include "tw/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
    int rc = 0;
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
    void close_from(int fd) {
        if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&files, fd);
    }
    // Clean signal state whatever we inherited, plus any extra flags.
    void default_signals(short extra_flags) {
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
        if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
    }
    std::expected<pid_t, int> spawn(const fs::path& exe, std::vector<std::string>& args) {
        if (rc != 0) return std::unexpected(rc);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t child = 0;
        rc = posix_spawn(&child, exe.c_str(), &files, &attr, argv.data(), environ);
        if (rc != 0) return std::unexpected(rc);
        return child;
    }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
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

void fill_status(RunResult& r, int status) {
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

std::expected<RunResult, int> run(const fs::path& exe, const std::vector<std::string>& args,
                                  const RunOptions& options) {
    Fd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return std::unexpected(errno);

    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());

    SpawnSetup setup;
    setup.open(0, "/dev/null", O_RDONLY);
    setup.dup2(out_w.get(), 1);
    setup.dup2(err_w.get(), 2);
    setup.close_from(3);
    setup.default_signals(0);
    auto child = setup.spawn(exe, argv);
    if (!child) return std::unexpected(child.error());
    out_w.reset();
    err_w.reset();
    for (Fd* fd : {&out_r, &err_r}) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

    RunResult result;
    const auto deadline = options.time_limit ? std::optional(Clock::now() + *options.time_limit) : std::nullopt;
    bool out_open = true;
    bool err_open = true;
    bool exited = false;
    int status = 0;
    while (!exited) {
        // Poll in short steps so the child's end is seen even while a grandchild keeps the pipes.
        int wait_ms = 50;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                ::kill(*child, SIGKILL);
                result.timed_out = true;
                while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
                }
                exited = true;
                break;
            }
            if (left < wait_ms) wait_ms = static_cast<int>(left);
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (out_open) fds[n++] = {out_r.get(), POLLIN, 0};
        if (err_open) fds[n++] = {err_r.get(), POLLIN, 0};
        if (n > 0) {
            ::poll(fds, n, wait_ms);
            if (out_open) out_open = drain(out_r.get(), result.out);
            if (err_open) err_open = drain(err_r.get(), result.err);
        } else {
            ::poll(nullptr, 0, wait_ms);
        }
        const pid_t w = ::waitpid(*child, &status, WNOHANG);
        if (w == *child) exited = true;
        else if (w < 0 && errno != EINTR) return std::unexpected(errno);  // not our child any more
    }
    // What the child wrote before it ended is in the pipes now; take it without waiting for
    // anyone else who may still hold them.
    if (out_open) drain(out_r.get(), result.out);
    if (err_open) drain(err_r.get(), result.err);
    fill_status(result, status);
    return result;
}

std::optional<fs::path> find_program(std::string_view name, std::string_view search_path) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    while (true) {
        const auto colon = search_path.find(':');
        const std::string_view dir = search_path.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / name;
            struct stat st{};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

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
