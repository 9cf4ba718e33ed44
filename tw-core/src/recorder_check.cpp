#include "tw/recorder_check.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::recorder {

namespace fs = std::filesystem;

namespace {

FileId id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

std::optional<FileId> named_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return id_of(st);
}

// The bytes whose locks say what the recorder is doing (recorder_check.h).
constexpr off_t claim_byte = 0;
constexpr off_t stop_byte = 1;
constexpr off_t failure_bytes = 256;
constexpr off_t failure_codes = 256;

struct flock byte_range(short type, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fl;
}

// The lock another open file holds somewhere in [start, start + len), if any.
std::optional<struct flock> lock_held_elsewhere(int fd, off_t start, off_t len) {
    struct flock fl = byte_range(F_WRLCK, start, len);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return std::nullopt;
    return fl;
}

// A lock on exactly these bytes: a whole-file lock of an earlier build says nothing about them.
bool exactly(const struct flock& fl, off_t start, off_t len) { return fl.l_start == start && fl.l_len == len; }

// Opens a pid file to claim it. Never through a link, and nothing but a regular file, which
// could hang the opener (a FIFO) or act on being opened (a device).
std::expected<std::pair<Fd, FileId>, int> open_to_claim(const fs::path& path, bool create) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
    if (!fd.valid()) return std::unexpected(errno == ELOOP ? EINVAL : errno);
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    return std::pair{std::move(fd), id_of(st)};
}

// Takes the claim without waiting: EAGAIN when another open file holds it.
std::expected<void, int> lock(int fd) {
    struct flock fl = byte_range(F_WRLCK, claim_byte, 1);
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return {};
    return std::unexpected(errno == EACCES ? EAGAIN : errno);
}

// Whether some other open file holds the claim.
bool locked_elsewhere(int fd) { return lock_held_elsewhere(fd, claim_byte, 1).has_value(); }

// The start of the file: a pid is a few bytes, anything longer is not a pid.
std::string head_of(int fd) {
    char buf[64];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return std::string(buf, got);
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

std::expected<PidFileClaim, PidFileClaim::Refused> PidFileClaim::take(const fs::path& pid_path) {
    // A recorder on its way out deletes its file while it still holds the lock; whoever opened
    // that file just before sees the path name another file (or none) once the lock is theirs.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto opened = open_to_claim(pid_path, true);
        if (!opened) return std::unexpected(Refused{false, opened.error()});
        auto& [fd, id] = *opened;
        if (auto l = lock(fd.get()); !l) return std::unexpected(Refused{l.error() == EAGAIN, l.error()});
        if (named_file(pid_path) != id) continue;
        return PidFileClaim(std::move(fd), pid_path, id);
    }
    return std::unexpected(Refused{true, EAGAIN});
}

std::expected<void, int> PidFileClaim::announce(std::uint32_t pid) const {
    const std::string text = fmt::format("{}", pid);
    if (::ftruncate(fd_.get(), 0) != 0) return std::unexpected(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void PidFileClaim::withdraw() const { (void)::ftruncate(fd_.get(), 0); }

bool PidFileClaim::still_named() const { return named_file(path_) == id_; }

void PidFileClaim::remove() const {
    if (still_named()) ::unlink(path_.c_str());
}

void PidFileClaim::report_write_failure(std::optional<int> code) const {
    struct flock clear = byte_range(F_UNLCK, failure_bytes, failure_codes);
    (void)::fcntl(fd_.get(), F_OFD_SETLK, &clear);
    if (!code) return;
    const off_t at = failure_bytes + std::clamp<off_t>(*code, 0, failure_codes - 1);
    struct flock mark = byte_range(F_WRLCK, at, 1);
    (void)::fcntl(fd_.get(), F_OFD_SETLK, &mark);
}

std::optional<StopMark> StopMark::place(const fs::path& pid_path, FileId file) {
    Fd fd(::open(pid_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || id_of(st) != file) return std::nullopt;
    struct flock fl = byte_range(F_RDLCK, stop_byte, 1);
    if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) return std::nullopt;
    return StopMark(std::move(fd));
}

void remove_if_unclaimed(const fs::path& pid_path, FileId file) {
    auto opened = open_to_claim(pid_path, false);
    if (!opened || opened->second != file) return;
    if (!lock(opened->first.get())) return;
    if (named_file(pid_path) == file) ::unlink(pid_path.c_str());
}

bool counts_as_recorder(std::uint32_t pid, const ProcessFacts& p, const RecorderCheck& c) {
    if (pid == c.own_pid) return false;
    if (p.uid != c.own_uid) return false;
    if (p.state == 'Z' || p.state == 'X' || p.state == 'x') return false;
    const std::string name = tw::unicode::lower(p.name);
    if (name.size() < 2 || !name.starts_with("tw")) return false;
    return p.holds_pid_file;
}

RecorderState recorder_state_in(const fs::path& db_path, const fs::path& proc_root) {
    RecorderState state;
    // Read-only and without waiting: a FIFO planted here must not hang the asker.
    const Fd fd(::open(pid_file(db_path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return state;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return state;
    if (!locked_elsewhere(fd.get())) return state;  // a file left behind by a recorder that has ended
    state.claimed = true;
    state.file = id_of(st);

    const std::string text = head_of(fd.get());
    if (tw::unicode::valid_utf8(text) != text) return state;
    const auto pid = parse_pid(text);
    if (!pid) return state;  // starting, or on its way out

    const auto own = static_cast<std::uint32_t>(::getpid());
    if (*pid == own) return state;
    auto facts = platform::read_process(proc_root, *pid);
    if (!facts) return state;
    facts->holds_pid_file = platform::holds_file(proc_root, *pid, st.st_dev, st.st_ino);
    RecorderCheck check;
    check.own_pid = own;
    check.own_uid = ::geteuid();
    if (!counts_as_recorder(*pid, *facts, check)) return state;
    state.pid = pid;
    // Asked after the pid was read: a stop that marks the file after this has not signalled yet.
    if (const auto held = lock_held_elsewhere(fd.get(), stop_byte, 1)) state.stopping = exactly(*held, stop_byte, 1);
    if (const auto held = lock_held_elsewhere(fd.get(), failure_bytes, failure_codes);
        held && held->l_len == 1 && held->l_start >= failure_bytes) {
        state.write_failure = static_cast<int>(held->l_start - failure_bytes);
    }
    return state;
}

RecorderState recorder_state(const fs::path& db_path) { return recorder_state_in(db_path, "/proc"); }

std::optional<std::uint32_t> recorder_pid_in(const fs::path& db_path, const fs::path& proc_root) {
    return recorder_state_in(db_path, proc_root).pid;
}

std::optional<std::uint32_t> recorder_pid(const fs::path& db_path) { return recorder_pid_in(db_path, "/proc"); }

}  // namespace tw::recorder
