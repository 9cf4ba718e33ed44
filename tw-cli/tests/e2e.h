#pragma once
// Running the built `tw` from tests, in a sandbox that stands in for the user's home.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child.h"
#include "tw/fd.h"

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

// The built `tw` in the sandbox's environment (with `env` on top) with its standard input and
// output on pipes, standard error joined to the output, so a test can answer its questions as
// they come. It leads a process group of its own, which is killed when the dialog is dropped.
class Dialog {
public:
    Dialog(const Sandbox& sb, const std::vector<std::string>& args, const EnvChanges& env = {});
    ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // Everything it has written so far.
    const std::string& out() const { return out_; }

    // Reads until `ready` holds for the output so far (true), or the output ends or `limit`
    // passes (false).
    bool read_until(const std::function<bool(std::string_view)>& ready, std::chrono::milliseconds limit);
    // Writes the line and a line break to its input.
    void answer(std::string_view line);
    void signal(int sig) const;
    // Closes its input, reads the rest of its output and waits for it to end; after `limit` its
    // group is killed.
    RunResult finish(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    Fd in_;
    Fd out_fd_;
    std::string out_;
};

// A user of its own for one test, made with useradd when the tests run as root and deleted with
// userdel when dropped, so that a test can run `tw` as an ordinary user. Absent when the tests
// do not run as root (they are an ordinary user already) or no user can be made here.
class ThrowAwayUser {
public:
    static std::optional<ThrowAwayUser> make();
    ThrowAwayUser(ThrowAwayUser&& other) noexcept;
    ThrowAwayUser& operator=(ThrowAwayUser&&) = delete;
    ThrowAwayUser(const ThrowAwayUser&) = delete;
    ~ThrowAwayUser();

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // The command line that runs `program` with `args` as this user (through setpriv).
    std::vector<std::string> as_user(const std::string& program, const std::vector<std::string>& args) const;
    // Gives the user the folder and everything in it (a test's own sandbox).
    void own(const std::filesystem::path& dir) const;

private:
    ThrowAwayUser(std::string name, uid_t uid, gid_t gid) : name_(std::move(name)), uid_(uid), gid_(gid) {}
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// The nice value of each thread of the process, as the kernel's stat files tell it.
std::vector<int> thread_nices(pid_t pid);

}  // namespace tw::test
