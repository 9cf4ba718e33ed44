#pragma once
// Starting child programs: run one and collect its output, or start one that lives on its own.
// Programs are started by path (no search of PATH) and never through a shell.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw/fd.h"

namespace tw::process {

// Every field has a default, so that designated initializers may name any few of them.
struct RunOptions {
    // Past this the child is killed (SIGKILL) and the result says timed_out.
    std::optional<std::chrono::milliseconds> time_limit{};
    // The child's whole environment as NAME=value entries; absent: ours.
    std::optional<std::vector<std::string>> environment{};
    // The folder the child starts in; absent: ours.
    std::optional<std::filesystem::path> working_dir{};
    // Written to the child's standard input, which then ends; empty: standard input is /dev/null.
    std::string input{};
    // One of our descriptors that the child finds as its descriptor 3: the same open file, with
    // any lock on it, the way the recorder holds its pid file.
    std::optional<int> fd3{};
    // The child leads a process group of its own; the time limit and dropping a Child that was
    // not waited for then end the whole group, whatever the child started.
    bool own_process_group = false;
};

struct RunResult {
    std::optional<int> exit_code;  // absent when a signal ended the child
    std::optional<int> signal;     // the signal that ended it
    bool timed_out = false;
    std::string out;
    std::string err;

    bool succeeded() const { return exit_code == 0; }
};

// A child started by start(), running until wait() has seen it end. Dropping one that was not
// waited for kills it (SIGKILL) and reaps it.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // Sends `sig` to the child, unless it has been waited for (its pid may be another's by then).
    void signal(int sig) const;

    // Feeds the input and collects both output streams until the child ends, or until the time
    // limit, counted from the start, has passed and the child is killed. Output that a
    // background grandchild keeps writing after the child itself has ended is not waited for.
    // The error is an errno value (ECHILD when the child was already waited for).
    std::expected<RunResult, int> wait();

private:
    friend std::expected<Child, int> start(const std::filesystem::path&, const std::vector<std::string>&,
                                           const RunOptions&);
    Child() = default;
    void kill_now() const;
    void end_and_reap();

    pid_t pid_ = -1;
    Fd in_;
    Fd out_;
    Fd err_;
    std::string input_;
    std::size_t input_sent_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool group_ = false;
    bool reaped_ = true;
};

// Starts `exe` with `args` as run() does, without waiting: standard output and error are
// collected by Child::wait. The error is the errno value of a child that could not be started.
std::expected<Child, int> start(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                const RunOptions& options = {});

// Runs `exe` with `args` (argv after the program's own name, which is `exe`), standard input
// /dev/null (or the options' input), standard output and error on pipes read together, none of
// our other descriptors, default signal handling; waits for it to end. Output that a background
// grandchild keeps writing after the child itself has ended is not waited for. The error is the
// errno value of a child that could not be started (ENOENT for a missing program).
std::expected<RunResult, int> run(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                  const RunOptions& options = {});

// The first folder of `search_path` (a PATH value: folders separated by ':') that holds an
// executable regular file named `name`. Empty and relative entries are passed over, so which
// program runs never depends on the current folder. Absent when no folder has one.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

// Starts `exe` with `args` (the child's whole argv, its own name first): /dev/null on its three
// streams, none of our other descriptors, no blocked signals and default handlers whatever we
// inherited, and with `new_session` a session of its own (no terminal, no Ctrl+C from ours).
// The child is not waited for here. The error is the errno value.
std::expected<pid_t, int> spawn_detached(const std::filesystem::path& exe, std::vector<std::string> args,
                                         bool new_session);

}  // namespace tw::process
