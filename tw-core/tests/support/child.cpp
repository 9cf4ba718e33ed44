/*
 * Helpers that run programs for the tests. Child builds an environment, starts a process and turns
 * its end into a RunResult; run() does both steps in one call, and run_in() adds the folders of a
 * Sandbox. NamedChild instead starts a copy of a program under a chosen name, optionally handing
 * it a pid file lock, and waits until the system shows that name.
 */
#include "child.h"

#include <thread>

#include <fmt/format.h>

#include "tw/platform/process_facts.h"
#include "tw/recorder_check.h"
#include "tw/text.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tw::test {

// Inherited entries that are named in changes are dropped first and then added back with their new
// value, so no name appears twice. A change without a value removes the variable.
std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Cuts at the first '=', so A=b=c has the name A.
        const std::string name(entry.substr(0, entry.find('=')));
        if (!changes.contains(name)) env.emplace_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

std::expected<Child, std::string> Child::spawn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                               const RunOptions& opts) {
    tw::process::RunOptions options;
    options.time_limit = opts.timeout;
    options.environment = child_environment(opts.env);
    options.working_dir = opts.cwd;
    options.input = opts.input;
    options.own_process_group = true;
    auto child = tw::process::start(exe, args, options);
    if (!child) return std::unexpected(fmt::format("can't start {}: {}", exe.string(), errno_text(child.error())));
    return Child(std::move(*child));
}

RunResult Child::wait() {
    RunResult r;
    auto done = child_.wait();
    if (!done) {
        r.err = done.error() == ECHILD ? "the child was already waited for"
                                       : fmt::format("can't wait for the child: {}", errno_text(done.error()));
        return r;
    }
    // A child ended by a signal has no exit code and shows as -1; signal 0 means that none ended
    // it.
    r.exit_code = done->exit_code.value_or(-1);
    r.signal = done->signal.value_or(0);
    r.timed_out = done->timed_out;
    r.out = std::move(done->out);
    r.err = std::move(done->err);
    return r;
}

RunResult run(const std::filesystem::path& exe, const std::vector<std::string>& args, const RunOptions& opts) {
    auto child = Child::spawn(exe, args, opts);
    if (!child) {
        RunResult r;
        // A failed start is reported through err alone, so callers need to look there as well as
        // at the exit code.
        r.err = child.error();
        return r;
    }
    return child->wait();
}

NamedChild::NamedChild(const std::filesystem::path& dir, const std::string& name, const std::filesystem::path& program,
                       const std::vector<std::string>& args, const std::optional<std::filesystem::path>& held) {
    const std::filesystem::path exe = dir / name;
    // The copy is needed because Linux takes a process's name from the file it executes.
    std::filesystem::copy_file(program, exe, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    // The claim is handed over: once our descriptor closes, the child alone holds the lock.
    std::optional<tw::recorder::PidFileClaim> claim;
    if (held) {
        auto taken = tw::recorder::PidFileClaim::take(*held);
        // Failures here and below leave child_ empty instead of throwing.
        if (!taken) return;
        claim.emplace(std::move(*taken));
    }
    auto started = tw::process::start(exe, args, {.fd3 = claim ? std::optional<int>(claim->fd()) : std::nullopt});
    if (!started) return;
    child_.emplace(std::move(*started));
    // A new process carries its parent's name until it executes the program, so having a pid is
    // not enough.
    wait_for_name(child_->pid(), name);
}

// Gives up silently after 300 tries of 10 ms, about 3 s. Linux keeps 15 characters of a name,
// hence the shortened comparison.
void wait_for_name(pid_t pid, const std::string& name) {
    for (int i = 0; i < 300 && pid > 0; ++i) {
        const auto p = tw::platform::read_process("/proc", static_cast<std::uint32_t>(pid));
        if (p && p->name == name.substr(0, 15)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Sandbox::Sandbox() {
    // Creates the folders up front, since env() merely names them.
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

RunResult run_in(const Sandbox& sb, const std::filesystem::path& exe, const std::vector<std::string>& args,
                 RunOptions opts) {
    EnvChanges env = sb.env();
    // Applied after the sandbox's values so that the caller wins; an entry without a value even
    // unsets HOME.
    for (auto& [k, v] : opts.env) env[k] = v;
    opts.env = std::move(env);
    return run(exe, args, opts);
}

}  // namespace tw::test
