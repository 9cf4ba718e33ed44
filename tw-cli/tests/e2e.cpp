#include "e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tw::test {
namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads what is there without blocking; closes the descriptor at end of file.
void drain(int& fd, std::string& into) {
    char buf[8192];
    while (fd >= 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            close_fd(fd);
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN) close_fd(fd);
            return;
        }
    }
}

std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string name(entry.substr(0, entry.find('=')));
        if (!changes.contains(name)) env.emplace_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

struct FileActions {
    posix_spawn_file_actions_t fa{};
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
    posix_spawnattr_t attr{};
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

std::expected<Child, std::string> Child::spawn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                               const RunOptions& opts) {
    // A child that exits before reading all its input must not kill the test with SIGPIPE.
    // The child itself gets every signal back at its default (POSIX_SPAWN_SETSIGDEF below).
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    const auto close_all = [&] {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        (!opts.input.empty() && ::pipe2(in, O_CLOEXEC) != 0)) {
        const int e = errno;
        close_all();
        return std::unexpected(fmt::format("pipe: {}", std::strerror(e)));
    }

    FileActions fa;
    if (in[0] >= 0) {
        posix_spawn_file_actions_adddup2(&fa.fa, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa.fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa.fa, err[1], 2);
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa.fa, opts.cwd->c_str());

    SpawnAttr sa;
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setpgroup(&sa.attr, 0);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_s;
    argv_s.push_back(exe.string());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = child_environment(opts.env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa.fa, &sa.attr, argv.data(), envp.data());
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (rc != 0) {
        close_all();
        return std::unexpected(fmt::format("can't start {}: {}", exe.string(), std::strerror(rc)));
    }

    Child c;
    c.pid_ = pid;
    c.in_ = in[1];
    c.out_ = out[0];
    c.err_ = err[0];
    c.input_ = opts.input;
    c.deadline_ = std::chrono::steady_clock::now() + opts.timeout;
    for (const int fd : {c.in_, c.out_, c.err_}) {
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      in_(o.in_),
      out_(o.out_),
      err_(o.err_),
      input_(std::move(o.input_)),
      input_sent_(o.input_sent_),
      deadline_(o.deadline_),
      reaped_(o.reaped_) {
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
    o.reaped_ = true;
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

void Child::signal(int sig) const {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

RunResult Child::wait() {
    RunResult r;
    if (pid_ <= 0 || reaped_) {
        r.err = "the child was already waited for";
        return r;
    }
    int status = 0;
    for (;;) {
        // Done as soon as the child has exited, even if a descendant still holds the pipes.
        const pid_t w = ::waitpid(pid_, &status, WNOHANG);
        if (w == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline_) {
            r.timed_out = true;
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
            break;
        }
        if (in_ >= 0) {
            if (input_sent_ < input_.size()) {
                const ssize_t n = ::write(in_, input_.data() + input_sent_, input_.size() - input_sent_);
                if (n > 0) input_sent_ += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR) close_fd(in_);
            }
            if (input_sent_ >= input_.size()) close_fd(in_);
        }
        pollfd fds[3];
        nfds_t nfds = 0;
        for (const int fd : {out_, err_}) {
            if (fd >= 0) fds[nfds++] = pollfd{fd, POLLIN, 0};
        }
        if (in_ >= 0) fds[nfds++] = pollfd{in_, POLLOUT, 0};
        if (nfds > 0) {
            ::poll(fds, nfds, 20);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        drain(out_, r.out);
        drain(err_, r.err);
    }
    close_fd(in_);
    drain(out_, r.out);
    drain(err_, r.err);
    close_fd(out_);
    close_fd(err_);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

RunResult run(const std::filesystem::path& exe, const std::vector<std::string>& args, const RunOptions& opts) {
    auto child = Child::spawn(exe, args, opts);
    if (!child) {
        RunResult r;
        r.err = child.error();
        return r;
    }
    return child->wait();
}

Sandbox::Sandbox() {
    for (const auto& d : {home(), localappdata(), config(), data(), tmp()}) std::filesystem::create_directories(d);
}

EnvChanges Sandbox::env() const {
    return EnvChanges{
        {"HOME", home().string()},
        {"LOCALAPPDATA", localappdata().string()},
        {"XDG_CONFIG_HOME", config().string()},
        {"XDG_DATA_HOME", data().string()},
        {"TMPDIR", tmp().string()},
    };
}

std::filesystem::path tw_exe() { return TW_EXE; }

RunResult run_tw(const Sandbox& sb, const std::vector<std::string>& args, RunOptions opts) {
    return run_tw(sb, tw_exe(), args, std::move(opts));
}

RunResult run_tw(const Sandbox& sb, const std::filesystem::path& exe, const std::vector<std::string>& args,
                 RunOptions opts) {
    EnvChanges env = sb.env();
    for (auto& [k, v] : opts.env) env[k] = v;
    opts.env = std::move(env);
    return run(exe, args, opts);
}

}  // namespace tw::test
