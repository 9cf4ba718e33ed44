#pragma once
// Running the built `tw` from tests: a child process with its own environment, output captured,
// and a scratch folder that stands in for the user's home.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace tw::test {

// Changes to the test's own environment for a child: a value sets the variable, nullopt
// removes it. Everything else is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunOptions {
    EnvChanges env;
    std::optional<std::filesystem::path> cwd;  // the child's working folder
    std::string input;                         // standard input, then end of file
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
                                                   const std::vector<std::string>& args,
                                                   const RunOptions& opts = {});

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    void signal(int sig) const;

    // Collects output until the child exits or the timeout (counted from spawn) passes.
    RunResult wait();

private:
    Child() = default;

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string input_;
    std::size_t input_sent_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    bool reaped_ = false;
};

// Starts, waits and returns the result; a failure to start is reported in `err` with exit -1.
RunResult run(const std::filesystem::path& exe, const std::vector<std::string>& args, const RunOptions& opts = {});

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

// The `tw` built with these tests.
std::filesystem::path tw_exe();

// Runs `exe` (the built `tw` by default) in the sandbox's environment; opts.env is applied on
// top of it, so a test can also remove one of the five variables.
RunResult run_tw(const Sandbox& sb, const std::vector<std::string>& args, RunOptions opts = {});
RunResult run_tw(const Sandbox& sb, const std::filesystem::path& exe, const std::vector<std::string>& args,
                 RunOptions opts = {});

}  // namespace tw::test
