#pragma once
// Running programs from tests: a child process with its own environment, output captured, and a
// scratch folder that stands in for the user's home.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tw/process.h"

namespace tw::test {

// Changes to the test's own environment for a child: a value sets the variable, nullopt
// removes it. Everything else is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Our own environment with the changes applied, as NAME=value entries for a child.
std::vector<std::string> child_environment(const EnvChanges& changes);

struct RunOptions {
    EnvChanges env;
    std::optional<std::filesystem::path> cwd;   // the child's working folder
    std::string input;                          // standard input, then end of file
    std::chrono::milliseconds timeout{30'000};  // then the child's process group is killed
};

struct RunResult {
    int exit_code = -1;  // the exit status when the child exited, else -1
    int signal = 0;      // the signal that ended it, else 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

// A started child in its own process group. Dropping it kills and reaps it if still running.
class Child {
public:
    // Starts `exe` with `args` (argv[1...]; argv[0] is exe) without a shell.
    static std::expected<Child, std::string> spawn(const std::filesystem::path& exe,
                                                   const std::vector<std::string>& args, const RunOptions& opts = {});

    pid_t pid() const { return child_.pid(); }
    void signal(int sig) const { child_.signal(sig); }

    // Collects output until the child exits or the timeout (counted from spawn) passes.
    RunResult wait();

private:
    explicit Child(tw::process::Child child) : child_(std::move(child)) {}

    tw::process::Child child_;
};

// Starts, waits and returns the result; a failure to start is reported in `err` with exit -1.
RunResult run(const std::filesystem::path& exe, const std::vector<std::string>& args, const RunOptions& opts = {});

// A child started from a copy of a program under a name of our choosing (the name the kernel
// shows for it), optionally holding a pid file as descriptor 3, claimed the way the recorder
// claims it (created when missing). Killed and reaped when dropped.
class NamedChild {
public:
    NamedChild(const std::filesystem::path& dir, const std::string& name, const std::filesystem::path& program,
               const std::vector<std::string>& args, const std::optional<std::filesystem::path>& held = std::nullopt);

    pid_t pid() const { return child_ ? child_->pid() : -1; }
    std::uint32_t upid() const { return static_cast<std::uint32_t>(pid()); }
    // Absent when the program could not be started.
    std::optional<tw::process::Child>& child() { return child_; }

private:
    std::optional<tw::process::Child> child_;
};

// Waits (up to a few seconds) until the process's name is `name` as the kernel cuts it, so that
// exec has given a fresh child its name before anyone looks.
void wait_for_name(pid_t pid, const std::string& name);

// A fresh folder under the temporary folder, removed at the end, with subfolders that take the
// place of HOME, LOCALAPPDATA, XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR.
class Sandbox {
public:
    Sandbox();

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path localappdata() const { return root_ / "localappdata"; }
    std::filesystem::path config() const { return root_ / "config"; }
    std::filesystem::path data() const { return root_ / "data"; }
    std::filesystem::path tmp() const { return root_ / "tmp"; }
    std::filesystem::path db() const { return root_ / "tw.db"; }  // for --db

    // The five variables pointed into the sandbox.
    EnvChanges env() const;

private:
    TempDir dir_{"tw-test"};
    const std::filesystem::path& root_ = dir_.path();
};

// Runs `exe` in the sandbox's environment; opts.env is applied on top of it, so a test can also
// remove one of the five variables.
RunResult run_in(const Sandbox& sb, const std::filesystem::path& exe, const std::vector<std::string>& args,
                 RunOptions opts = {});

}  // namespace tw::test
