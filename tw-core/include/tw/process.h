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

namespace tw::process {

struct RunOptions {
    // Past this the child is killed (SIGKILL) and the result says timed_out.
    std::optional<std::chrono::milliseconds> time_limit;
};

struct RunResult {
    std::optional<int> exit_code;  // absent when a signal ended the child
    std::optional<int> signal;     // the signal that ended it
    bool timed_out = false;
    std::string out;
    std::string err;

    bool succeeded() const { return exit_code == 0; }
};

// Runs `exe` with `args` (argv after the program's own name, which is `exe`), standard input
// /dev/null, standard output and error on pipes read together, none of our other descriptors,
// default signal handling; waits for it to end. Output that a background grandchild keeps
// writing after the child itself has ended is not waited for. The error is the errno value of a
// child that could not be started (ENOENT for a missing program).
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
