#pragma once
// What the fix tests share: a history in the form earlier versions wrote, a stand-in
// powerprofilesctl, an ordinary user to run `tw fix` and its helper as, and a small disk of the
// test's own.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace tw::test {

// A history as the build before nice values and profile names wrote it, taken from that build's
// own writer: one batch that lowered "burner" (pids 29077 and 29078, class 32), left the
// power-saver scheme for balanced and turned off app.desktop.
const std::string& history_written_before();

// powerprofilesctl as the daemon's tool answers, alone in a folder of its own: "get" prints the
// profile kept in a file beside it, "set" changes it. Without that file it answers as it does
// when the daemon is not running.
class FakePowerTool {
public:
    explicit FakePowerTool(const std::optional<std::string>& profile);

    // Its folder first, then an empty one, as a PATH value.
    std::string search_path() const;
    // The profile it holds now; empty without one.
    std::string profile() const;
    const std::filesystem::path& bin() const { return bin_; }

private:
    TempDir dir_;
    std::filesystem::path bin_ = dir_.path() / "bin";
};

// An ordinary user for tests whose behaviour depends on being one. When the tests run as root it
// is a throw-away user made with useradd and removed with userdel when dropped (after the
// processes the test started as that user); otherwise it is the user running the tests.
class OrdinaryUser {
public:
    // The error says why there is none.
    static std::expected<OrdinaryUser, std::string> get();
    OrdinaryUser(OrdinaryUser&& other) noexcept;
    OrdinaryUser& operator=(OrdinaryUser&&) = delete;
    ~OrdinaryUser();

    uid_t uid() const { return uid_; }
    bool made() const { return !name_.empty(); }

    struct Command {
        std::filesystem::path exe;
        std::vector<std::string> args;
    };
    // Runs `exe` with `args` as this user, its RLIMIT_NICE set to `nice_limit` and, with
    // `sys_nice` (only for a user made here), holding CAP_SYS_NICE.
    Command command(const std::filesystem::path& exe, std::vector<std::string> args, int nice_limit,
                    bool sys_nice = false) const;
    // Makes `dir` and everything below it this user's.
    void own(const std::filesystem::path& dir) const;

private:
    OrdinaryUser(std::string name, uid_t uid, gid_t gid) : name_(std::move(name)), uid_(uid), gid_(gid) {}

    std::string name_;  // empty: the user running the tests
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A small tmpfs of the test's own below a temporary folder, unmounted when dropped.
class SmallDisk {
public:
    explicit SmallDisk(const std::filesystem::path& at);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    int error() const { return error_; }
    // Writes a file until the disk has no room left.
    void fill() const;

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    int error_ = 0;
};

}  // namespace tw::test
