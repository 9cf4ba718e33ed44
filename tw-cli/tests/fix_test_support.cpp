/*
 * Builds the surroundings the fix tests run in: a saved history, a scripted power tool, an
 * unprivileged account and a tiny tmpfs. The power tool keeps its state in one file, so a profile
 * set through the script can be read back from C++. The account and the disk last as long as their
 * objects, whose destructors undo only what was really made. For the account, get() comes first,
 * then own() for the files it needs, then command().
 */
#include "fix_test_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "child.h"

namespace tw::test {

namespace fs = std::filesystem;

namespace {

const std::string fake_tool = R"(#!/bin/sh
state="$(dirname "$0")/profile"
[ -f "$state" ] || { echo "  Failed to communicate with power-profiles-daemon  " >&2; exit 1; }
case "$1" in
  get) cat "$state"; echo ;;
  set)
    case "$2" in
      power-saver|balanced|performance) printf %s "$2" > "$state" ;;
      *) echo "invalid profile $2" >&2; exit 1 ;;
    esac ;;
  *) exit 2 ;;
esac
)";

constexpr const char* useradd = "/usr/sbin/useradd";
constexpr const char* userdel = "/usr/sbin/userdel";
constexpr const char* setpriv = "/usr/bin/setpriv";
constexpr const char* prlimit = "/usr/bin/prlimit";

// useradd and userdel give up while another program holds the password files; they are tried
// again for a while.
RunResult retried(const char* exe, const std::vector<std::string>& args) {
    // There are at most 50 tries with 100 ms after each locked one, about 5 s of waiting. A lock
    // held throughout reaches the caller as exit code 10.
    RunResult r;
    for (int i = 0; i < 50; ++i) {
        r = run(exe, args);
        if (r.exit_code != 10) break;  // 10: the files are locked
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return r;
}

}  // namespace

const std::string& history_written_before() {
    static const std::string text = R"([
  {
    "ts": 1798926722,
    "actions": [
      {
        "kind": "Priority",
        "name": "burner",
        "pids": [
          [
            29077,
            32
          ],
          [
            29078,
            32
          ]
        ]
      },
      {
        "kind": "PowerPlan",
        "old_guid": "a1841308-3541-4fab-bc81-f71556f20b4a",
        "old_name": "Power saver",
        "new_guid": "381b4222-f694-41f0-9685-ff5bb260df2e",
        "new_name": "Balanced"
      },
      {
        "kind": "Startup",
        "name": "app.desktop"
      }
    ],
    "before": {
      "cpu_pct": 98.1,
      "freq_pct": null,
      "top": [
        [
          "burner",
          83.4
        ],
        [
          "cc1plus",
          6.1
        ]
      ],
      "mem_pct": 5.2,
      "top_mem": [
        [
          "cc1plus",
          310.5
        ],
        [
          "burner",
          2.25
        ]
      ]
    },
    "after": {
      "cpu_pct": 97.3,
      "freq_pct": null,
      "top": [
        [
          "burner",
          84.0
        ],
        [
          "cc1plus",
          2.0
        ]
      ],
      "mem_pct": 5.1,
      "top_mem": [
        [
          "cc1plus",
          300.0
        ],
        [
          "burner",
          2.25
        ]
      ]
    }
  }
])";
    return text;
}

FakePowerTool::FakePowerTool(const std::optional<std::string>& profile) {
    fs::create_directories(bin_);
    write_bytes(bin_ / "powerprofilesctl", fake_tool);
    fs::permissions(bin_ / "powerprofilesctl", fs::perms::owner_all);
    // Without a profile no state file is written, and the script then fails before it looks at its
    // arguments.
    if (profile) write_bytes(bin_ / "profile", *profile);
}

std::string FakePowerTool::search_path() const {
    return fmt::format("{}:{}", bin_.string(), (dir_.path() / "none").string());
}

std::string FakePowerTool::profile() const { return read_file(bin_ / "profile"); }

std::expected<OrdinaryUser, std::string> OrdinaryUser::get() {
    if (!fs::exists(setpriv) || !fs::exists(prlimit))
        return std::unexpected("setpriv and prlimit (util-linux) are needed");
    // Only root can add accounts. The empty name marks a user that was not made here, so nothing
    // is removed later.
    if (::getuid() != 0) return OrdinaryUser("", ::getuid(), ::getgid());
    if (!fs::exists(useradd) || !fs::exists(userdel)) return std::unexpected("useradd and userdel are needed");
    static int made = 0;
    // The process id keeps parallel runs apart and the counter keeps users of one run apart:
    // process 4321 makes twfix4321x0, then twfix4321x1.
    const std::string name = fmt::format("twfix{}x{}", ::getpid(), made++);
    const auto r = retried(useradd, {"--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                                     "--user-group", "--no-log-init", name});
    if (r.exit_code != 0) return std::unexpected(fmt::format("useradd {} failed: {}", name, r.err));
    const passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) {
        // No object exists yet whose destructor would remove the account, so it is removed here.
        retried(userdel, {name});
        return std::unexpected(fmt::format("useradd made no user {}", name));
    }
    return OrdinaryUser(name, pw->pw_uid, pw->pw_gid);
}

// Emptying the other name leaves one owner. Otherwise the moved-from object, destroyed on the way
// out of get(), would delete the account still in use.
OrdinaryUser::OrdinaryUser(OrdinaryUser&& other) noexcept
    : name_(std::exchange(other.name_, {})), uid_(other.uid_), gid_(other.gid_) {}

OrdinaryUser::~OrdinaryUser() {
    if (made()) retried(userdel, {name_});
}

OrdinaryUser::Command OrdinaryUser::command(const fs::path& exe, std::vector<std::string> args, int nice_limit,
                                            bool sys_nice) const {
    // prlimit is the outermost program because raising the limit may need root, which setpriv then
    // gives up. With limit 30 and uid 1001 the chain is prlimit --nice=30:30, setpriv --reuid=1001
    // and so on, then the program. For a user not made here setpriv is left out and `sys_nice` has
    // no effect.
    std::vector<std::string> all{fmt::format("--nice={0}:{0}", nice_limit)};
    if (made()) {
        all.insert(all.end(),
                   {setpriv, fmt::format("--reuid={}", uid_), fmt::format("--regid={}", gid_), "--clear-groups"});
        if (sys_nice) all.insert(all.end(), {"--inh-caps=+sys_nice", "--ambient-caps=+sys_nice"});
    }
    all.push_back(exe.string());
    all.insert(all.end(), args.begin(), args.end());
    return Command{prlimit, std::move(all)};
}

void OrdinaryUser::own(const fs::path& dir) const {
    if (!made()) return;
    (void)::lchown(dir.c_str(), uid_, gid_);
    // The iterator does not yield `dir` itself, hence the call before it. lchown changes a
    // symbolic link and not its target, so nothing outside the tree changes hands.
    for (const auto& e : fs::recursive_directory_iterator(dir)) (void)::lchown(e.path().c_str(), uid_, gid_);
}

SmallDisk::SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0;
    // This means something only when the mount failed, since a successful call does not reset
    // errno.
    error_ = errno;
}

SmallDisk::~SmallDisk() {
    // A lazy unmount works even while a process still has a file open on the disk.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() const {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(4096, 'x');
    // A full disk makes write return -1, which ends the loop. With 64k of room that is after at
    // most 16 blocks of 4096 bytes.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

}  // namespace tw::test
