#include "pid_file.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tw/unicode.h"
#include "tw/text.h"

namespace tw::cli {

namespace fs = std::filesystem;

namespace {

// Reads at most `limit` bytes; absent on a read error or when the file is longer.
std::optional<std::string> read_all(int fd, std::size_t limit) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return std::nullopt;
    }
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

}  // namespace

fs::path pid_file(const fs::path& db_path) {
    const std::string name = db_path.filename().string();
    const auto dot = name.rfind('.');
    if (name.empty() || name == ".." || dot == std::string::npos || dot == 0) {
        fs::path p = db_path;
        p += ".pid";
        return p;
    }
    return db_path.parent_path() / (name.substr(0, dot) + ".pid");
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    std::string_view s = tw::unicode::trim(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : s) {
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::expected<Fd, std::string> hold_pid_file(const fs::path& pid_path) {
    Fd fd(::open(pid_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(errno_text(errno));
    return fd;
}

std::optional<ProcessFacts> read_process(const fs::path& proc_root, std::uint32_t pid) {
    const fs::path stat_path = proc_root / fmt::format("{}", pid) / "stat";
    Fd fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    const auto text = read_all(fd.get(), 64 * 1024);
    if (!text) return std::nullopt;

    // "pid (comm) S ppid ...": comm may itself hold spaces and parentheses.
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessFacts p;
    p.name = text->substr(open + 1, close - open - 1);
    p.uid = st.st_uid;
    // The state is the first field after the comm.
    const auto state = text->find_first_not_of(' ', close + 1);
    if (state == std::string::npos || (*text)[state] == '\n') return std::nullopt;
    p.state = (*text)[state];
    return p;
}

bool holds_file(const fs::path& proc_root, std::uint32_t pid, dev_t dev, ino_t ino) {
    const fs::path fd_dir = proc_root / fmt::format("{}", pid) / "fd";
    const int dfd = ::openat(AT_FDCWD, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    DIR* dir = ::fdopendir(dfd);
    if (dir == nullptr) {
        ::close(dfd);
        return false;
    }
    bool found = false;
    // Hundreds of descriptors are possible: one stat each, nothing allocated per entry.
    // stat follows the /proc magic link to the open file itself, deleted or not.
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;  // closed meanwhile, or a dead link
        if (st.st_dev == dev && st.st_ino == ino) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool counts_as_recorder(std::uint32_t pid, const ProcessFacts& p, const RecorderCheck& c) {
    if (pid == c.own_pid) return false;
    if (p.uid != c.own_uid) return false;
    if (p.state == 'Z' || p.state == 'X' || p.state == 'x') return false;
    const std::string name = tw::unicode::lower(p.name);
    if (name.size() < 2 || !name.starts_with("tw")) return false;
    return p.holds_pid_file;
}

std::optional<std::uint32_t> recorder_pid_in(const fs::path& db_path, const fs::path& proc_root) {
    const fs::path path = pid_file(db_path);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto text = read_all(fd.get(), 64 * 1024);
    if (!text || tw::unicode::valid_utf8(*text) != *text) return std::nullopt;
    const auto pid = parse_pid(*text);
    if (!pid) return std::nullopt;

    const auto own = static_cast<std::uint32_t>(::getpid());
    if (*pid == own) return std::nullopt;
    auto facts = read_process(proc_root, *pid);
    if (!facts) return std::nullopt;
    facts->holds_pid_file = holds_file(proc_root, *pid, st.st_dev, st.st_ino);

    RecorderCheck check;
    check.own_pid = own;
    check.own_uid = ::geteuid();
    if (!counts_as_recorder(*pid, *facts, check)) return std::nullopt;
    return pid;
}

}  // namespace tw::cli
