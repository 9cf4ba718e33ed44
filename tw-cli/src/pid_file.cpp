#include "pid_file.h"

#include <cerrno>
#include <ctime>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tw/unicode.h"

namespace tw::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Boot-relative start times have clock-tick resolution and the wall clock may be nudged by a
// time daemon; a process this much younger than its pid file still counts as its writer.
constexpr std::chrono::nanoseconds start_slack = 2s;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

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

std::chrono::nanoseconds clock_ns(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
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

    // Fields after the comm, numbered as in proc(5): 3 is the state, 22 the start time.
    std::string_view rest = std::string_view(*text).substr(close + 1);
    int field = 2;
    std::optional<std::uint64_t> start_ticks;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.empty()) break;
        const auto end = rest.find(' ');
        const std::string_view word = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        ++field;
        if (field == 3) {
            p.state = word.empty() ? '?' : word.front();
        } else if (field == 22) {
            std::string_view w = word;
            while (!w.empty() && (w.back() == '\n')) w.remove_suffix(1);
            if (!all_digits(w) || w.size() > 19) return std::nullopt;
            std::uint64_t v = 0;
            for (char ch : w) v = v * 10 + static_cast<std::uint64_t>(ch - '0');
            start_ticks = v;
            break;
        }
    }
    if (!start_ticks) return std::nullopt;
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    const auto secs = *start_ticks / static_cast<std::uint64_t>(hz);
    const auto frac = *start_ticks % static_cast<std::uint64_t>(hz);
    p.started = std::chrono::seconds(static_cast<std::int64_t>(secs)) +
                std::chrono::nanoseconds(static_cast<std::int64_t>(frac * 1'000'000'000ULL /
                                                                   static_cast<std::uint64_t>(hz)));
    return p;
}

std::chrono::nanoseconds boot_wall_time() { return clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_BOOTTIME); }

bool counts_as_recorder(std::uint32_t pid, const ProcessFacts& p, const RecorderCheck& c) {
    if (pid == c.own_pid) return false;
    if (p.uid != c.own_uid) return false;
    if (p.state == 'Z' || p.state == 'X' || p.state == 'x') return false;
    const std::string name = tw::unicode::lower(p.name);
    if (name.size() < 2 || !name.starts_with("tw")) return false;
    return c.boot_wall + p.started <= c.pid_file_written + start_slack;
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
    const auto facts = read_process(proc_root, *pid);
    if (!facts) return std::nullopt;

    RecorderCheck check;
    check.own_pid = own;
    check.own_uid = ::geteuid();
    check.pid_file_written = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    check.boot_wall = boot_wall_time();
    if (!counts_as_recorder(*pid, *facts, check)) return std::nullopt;
    return pid;
}

}  // namespace tw::cli
