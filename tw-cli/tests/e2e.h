#pragma once
// Running the built `tw` from tests, in a sandbox that stands in for the user's home.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child.h"

namespace tw::test {

// The `tw` built with these tests.
std::filesystem::path tw_exe();

// Runs `exe` (the built `tw` by default) in the sandbox's environment; opts.env is applied on
// top of it, so a test can also remove one of the five variables.
RunResult run_tw(const Sandbox& sb, const std::vector<std::string>& args, RunOptions opts = {});
RunResult run_tw(const Sandbox& sb, const std::filesystem::path& exe, const std::vector<std::string>& args,
                 RunOptions opts = {});

// Runs a shell script in a mount namespace of its own, after mounting a small tmpfs of `size`
// (as mount's size= option) on `dir`: a disk of the test's own that nothing outside sees. Absent
// when no mount namespace can be had here.
std::optional<RunResult> run_on_small_disk(const Sandbox& sb, const std::filesystem::path& dir, const std::string& size,
                                           const std::string& script);

// The live recorders of a database: processes running `tw --db <db> run`, zombies left out. A
// test's databases lie in its own sandbox, so these are processes the test started.
std::vector<pid_t> recorders_of(const std::filesystem::path& db);

// Ends every recorder of the database (SIGKILL) when dropped, so a failing test leaves none behind.
class RecordersGuard {
public:
    explicit RecordersGuard(std::filesystem::path db) : db_(std::move(db)) {}
    ~RecordersGuard();
    RecordersGuard(const RecordersGuard&) = delete;
    RecordersGuard& operator=(const RecordersGuard&) = delete;

private:
    std::filesystem::path db_;
};

}  // namespace tw::test
