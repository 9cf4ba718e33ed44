/*
 * Runs the built program as real child processes for end-to-end tests and cleans up after them.
 * One-shot runs go through run or run_in and return a result. Dialog instead keeps a child open on
 * two pipes, so a test can wait for text, answer, send signals and then call finish to close the
 * input, drain the output and collect the exit. Other helpers find live recorders by scanning
 * /proc, read the nice value of each thread, and create a temporary user that is deleted on
 * destruction.
 */
#include "e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <thread>
#include <utility>

#include "tw/files.h"
#include "tw/platform/process_facts.h"

namespace tw::test {

std::filesystem::path tw_exe() { return TW_EXE; }

RunResult run_tw(const Sandbox& sb, const std::vector<std::string>& args, RunOptions opts) {
    return run_in(sb, tw_exe(), args, std::move(opts));
}

RunResult run_tw(const Sandbox& sb, const std::filesystem::path& exe, const std::vector<std::string>& args,
                 RunOptions opts) {
    return run_in(sb, exe, args, std::move(opts));
}

// Mounts a tmpfs of the given size over dir inside a new user and mount namespace, so no real root
// is needed and the mount vanishes with the script. The script sees the size as $1 and the
// directory as $2. Gives nullopt where the system does not allow this, so that a test can tell it
// from a failed script.
std::optional<RunResult> run_on_small_disk(const Sandbox& sb, const std::filesystem::path& dir, const std::string& size,
                                           const std::string& script) {
    constexpr int no_mount = 99;
    std::filesystem::create_directories(dir);
    RunOptions opts;
    opts.env = sb.env();
    opts.timeout = std::chrono::milliseconds(120'000);
    auto r = run("/usr/bin/unshare",
                 {"-rm", "sh", "-c", "mount -t tmpfs -o size=\"$1\" tmpfs \"$2\" || exit 99\n" + script, "sh", size,
                  dir.string()},
                 opts);
    // Exit code 99 means the mount failed, so a script must not use it itself. The second half
    // catches unshare failing before the shell starts: an error code, no output and its own name
    // in the message.
    if (r.exit_code == no_mount || (r.exit_code != 0 && r.out.empty() && r.err.find("unshare") != std::string::npos)) {
        return std::nullopt;
    }
    return r;
}

// Matches on the command line: "--db", exactly this path, then "run". The path is compared as
// text, so the recorder must have been started with the same spelling. The result is sorted by
// pid.
std::vector<pid_t> recorders_of(const std::filesystem::path& db) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number; this skips entries such as "self" and "meminfo".
        if (err != std::errc{} || end != name.data() + name.size()) continue;
        const std::string cmdline = tw::files::read_file(entry.path() / "cmdline").value_or("");
        std::vector<std::string> argv;
        // Arguments in cmdline are separated by NUL bytes. A process that has gone or has no
        // command line gives an empty text, hence no arguments, and is skipped below.
        for (std::size_t at = 0; at < cmdline.size();) {
            const auto nul = cmdline.find('\0', at);
            argv.push_back(cmdline.substr(at, nul - at));
            at = nul == std::string::npos ? cmdline.size() : nul + 1;
        }
        const auto db_at = std::find(argv.begin(), argv.end(), "--db");
        if (db_at == argv.end() || db_at + 2 >= argv.end() || db_at[1] != db.string() || db_at[2] != "run") continue;
        const auto facts = tw::platform::read_process("/proc", static_cast<std::uint32_t>(pid));
        // Zombies and dead processes keep an entry in /proc but no longer record anything.
        if (facts && facts->state != 'Z' && facts->state != 'X') out.push_back(pid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Looks the recorders up again at the end of the scope, so ones started in the background, which
// the test holds no pid for, are stopped too.
RecordersGuard::~RecordersGuard() {
    for (const pid_t pid : recorders_of(db_)) ::kill(pid, SIGKILL);
}

namespace {

using Clock = std::chrono::steady_clock;

// The pointers refer into texts, which must stay alive and unchanged until the spawn is done. The
// closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Dialog::Dialog(const Sandbox& sb, const std::vector<std::string>& args, const EnvChanges& env) {
    // An answer written after the child has gone must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    EnvChanges changes = sb.env();
    for (const auto& [k, v] : env) changes[k] = v;
    std::vector<std::string> environment = child_environment(changes);
    std::vector<std::string> argv{tw_exe().string()};
    argv.insert(argv.end(), args.begin(), args.end());

    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps the pipe ends out of the child. The dup2 actions below make copies on 0,
    // 1 and 2 without that flag, so only those survive.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return;
    }
    Fd in_read(in_pipe[0]);
    in_ = Fd(in_pipe[1]);
    out_fd_ = Fd(out_pipe[0]);
    Fd out_write(out_pipe[1]);

    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&files, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&files, out_write.get(), 1);
    // Standard error shares the pipe of standard output, so the text arrives in one stream in the
    // order it was written.
    posix_spawn_file_actions_adddup2(&files, out_write.get(), 2);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // An ignored signal stays ignored across exec, so without this the child would inherit the
    // SIGPIPE setting made above.
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 makes the child the leader of a new group whose id is its pid, which lets a later
    // kill of -pid_ reach its descendants in that group as well.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    auto argp = pointers(argv);
    auto envp = pointers(environment);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &files, &attr, argp.data(), envp.data()) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
}

Dialog::~Dialog() {
    // Once reaped, the pid may belong to another process, so nothing is sent to it.
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

// The predicate gets all output since the start, not just the new part, so text that answered an
// earlier wait still matches. Returns false on a timeout, and at the end of output if the
// predicate still does not hold.
bool Dialog::read_until(const std::function<bool(std::string_view)>& ready, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ready(out_)) {
        if (!out_fd_.valid()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_fd_.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char buf[4096];
        const ssize_t got = ::read(out_fd_.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            out_fd_.reset();  // the output has ended
            return ready(out_);
        }
        out_.append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

void Dialog::answer(std::string_view line) {
    if (in_.valid()) (void)tw::files::write_all(in_.get(), std::string(line) + "\n");
}

// Signals the child alone, not its group.
void Dialog::signal(int sig) const {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

RunResult Dialog::finish(std::chrono::milliseconds limit) {
    RunResult r;
    // Closing the input comes first: a child still waiting for an answer sees the end of input and
    // can exit.
    in_.reset();
    const auto deadline = Clock::now() + limit;
    // The predicate is never true, so this reads until the output ends or time runs out. A child
    // with much to say would otherwise block on a full pipe and not exit.
    read_until([](std::string_view) { return false; }, limit);
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid_, &status, WNOHANG);
        if (w == pid_ || (w < 0 && errno != EINTR)) break;
        // The deadline was set before the reading, so both phases share one limit.
        if (Clock::now() >= deadline) {
            r.timed_out = true;
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        ::usleep(20'000);
    }
    reaped_ = true;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = out_;
    return r;
}

std::vector<int> thread_nices(pid_t pid) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& t :
         std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "task", ec)) {
        const std::string stat = tw::files::read_file(t.path() / "stat").value_or("");
        // The program name stands in parentheses and may itself contain blanks or ")", so fields
        // are counted from the last one.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        // The text now starts at field 3, the state; field 19 is the nice value, and the loop
        // leaves it in field.
        for (int i = 3; i <= 19 && rest >> field; ++i) {
        }
        out.push_back(std::stoi(field));
    }
    return out;
}

std::optional<ThrowAwayUser> ThrowAwayUser::make() {
    if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        return std::nullopt;
    }
    static int made = 0;
    // The pid keeps parallel test processes apart and the counter keeps users within one process
    // apart, as in "twtest1234x0" and "twtest1234x1".
    const std::string name = "twtest" + std::to_string(::getpid()) + "x" + std::to_string(made++);
    // No home, no group of its own: nothing to clean up but the user.
    // Tests running side by side may meet at the lock of the user database.
    bool added = false;
    for (int attempt = 0; attempt < 20 && !added; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        added = run("/usr/sbin/useradd",
                    {"--no-create-home", "--no-user-group", "--gid", "65534", "--shell", "/bin/bash", name})
                    .exit_code == 0;
    }
    if (!added) return std::nullopt;
    // getpwnam returns static storage that a later lookup may overwrite, so the ids are copied out
    // right away.
    const struct passwd* pw = ::getpwnam(name.c_str());
    if (!pw) {
        (void)run("/usr/sbin/userdel", {name});
        return std::nullopt;
    }
    return ThrowAwayUser(name, pw->pw_uid, pw->pw_gid);
}

ThrowAwayUser::ThrowAwayUser(ThrowAwayUser&& other) noexcept
    : name_(std::move(other.name_)), uid_(other.uid_), gid_(other.gid_) {
    // An empty name marks an object that owns no user. Without this the moved-from object could
    // delete the account the new one still needs.
    other.name_.clear();
}

ThrowAwayUser::~ThrowAwayUser() {
    if (name_.empty()) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (run("/usr/sbin/userdel", {name_}).exit_code == 0) return;
    }
}

// Builds the arguments for setpriv, not a full command. The "--" keeps options meant for the
// program from being read by setpriv.
std::vector<std::string> ThrowAwayUser::as_user(const std::string& program,
                                                const std::vector<std::string>& args) const {
    std::vector<std::string> out = {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                    "--clear-groups", "--", program};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// lchown changes a symbolic link itself and not its target, so files outside dir that are linked
// from it keep their owner.
void ThrowAwayUser::own(const std::filesystem::path& dir) const {
    std::error_code ec;
    (void)::lchown(dir.c_str(), uid_, gid_);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        (void)::lchown(e.path().c_str(), uid_, gid_);
    }
}

}  // namespace tw::test
