/*
 * Reads small kernel text files into a caller's buffer and picks numbers out of them. Openers
 * return an owning Fd, and the read functions fill the buffer through one shared loop and return a
 * view into it, so a result holds only until that buffer is used again. The parsers work on such
 * views without allocating; the cursor-style ones advance the caller's pointer past what they
 * consumed. Missing files and malformed numbers come back as absent or false.
 */
#include "linux_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "tw/text.h"

namespace tw::platform::linux_files {

// Trailing slashes of root are dropped because path must bring its own leading one: "/" with
// "/proc/stat" gives "/proc/stat", not "//proc/stat".
std::string join_root(std::string_view root, std::string_view path) {
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    std::string out(root);
    out += path;
    return out;
}

Fd open_read(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

Fd open_dir(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

Fd open_read_at(int dirfd, const char* rel) { return Fd(::openat(dirfd, rel, O_RDONLY | O_CLOEXEC)); }
Fd open_dir_at(int dirfd, const char* rel) { return Fd(::openat(dirfd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

namespace {

constexpr std::size_t initial_buffer = 4096;

// Reads from offset 0 to the end: pread on a kept descriptor, read on a fresh one.
std::optional<std::string_view> read_rest(int fd, std::vector<char>& buf, bool positional, Records kind) {
    // The buffer grows but never shrinks here, so a reused one soon fits its largest file without
    // further allocation.
    if (buf.size() < initial_buffer) buf.resize(initial_buffer);
    std::size_t have = 0;
    for (;;) {
        if (have == buf.size()) buf.resize(buf.size() * 2);
        const std::size_t room = buf.size() - have;
        ssize_t n = positional ? ::pread(fd, buf.data() + have, room, static_cast<off_t>(have))
                               : ::read(fd, buf.data() + have, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        // For a single record a short read already means the end, which saves the extra call that
        // would return 0. Other files go on until 0, since a short read there may only be a pause
        // between records. A read that exactly fills the room proves nothing, so the buffer
        // doubles and the loop continues.
        if (kind == Records::one && static_cast<std::size_t>(n) < room) break;
    }
    return std::string_view(buf.data(), have);
}

}  // namespace

std::optional<std::string_view> pread_all(int fd, std::vector<char>& buf, Records kind) {
    if (fd < 0) return std::nullopt;
    return read_rest(fd, buf, true, kind);
}

std::optional<std::string_view> read_file_at(int dirfd, const char* rel, std::vector<char>& buf) {
    Fd fd = open_read_at(dirfd, rel);
    if (!fd.valid()) return std::nullopt;
    return read_rest(fd.get(), buf, false, Records::one);
}

std::optional<std::string_view> read_file(const std::string& path, std::vector<char>& buf, Records kind) {
    Fd fd = open_read(path);
    if (!fd.valid()) return std::nullopt;
    return read_rest(fd.get(), buf, false, kind);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string_view> KeptFile::read(std::vector<char>& buf) {
    if (path_.empty()) return std::nullopt;
    if (!fd_.valid()) fd_ = open_read(path_);
    if (!fd_.valid()) return std::nullopt;
    auto r = pread_all(fd_.get(), buf, kind_);
    // Dropping the descriptor makes the next call open the path afresh; this call still reports
    // absent.
    if (!r) fd_.reset();
    return r;
}

bool rewind_dir(int dirfd) { return ::lseek(dirfd, 0, SEEK_SET) == 0; }

// Returns the bytes of raw directory entries placed in buf, 0 at the end of the directory,
// negative on failure. Listing the same descriptor again needs rewind_dir first.
long read_dir_chunk(int dirfd, std::vector<char>& buf) {
    if (buf.size() < 32768) buf.resize(32768);
    for (;;) {
        ssize_t n = ::getdents64(dirfd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

bool parse_u64(const char*& p, const char* end, std::uint64_t& out) {
    if (p >= end || !is_digit(*p)) return false;
    std::uint64_t v = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    while (p < end && is_digit(*p)) {
        const auto d = static_cast<std::uint64_t>(*p - '0');
        // Saturates instead of wrapping: the test is v * 10 + d > max, rearranged so that it
        // cannot overflow itself. Once at max, further digits are consumed but leave it there.
        v = (v > (max - d) / 10) ? max : v * 10 + d;
        ++p;
    }
    out = v;
    return true;
}

bool parse_i64(const char*& p, const char* end, std::int64_t& out) {
    bool neg = false;
    // Works on a copy, so a lone sign fails with p still in front of it.
    const char* q = p;
    if (q < end && (*q == '-' || *q == '+')) {
        neg = *q == '-';
        ++q;
    }
    std::uint64_t u = 0;
    if (!parse_u64(q, end, u)) return false;
    constexpr auto lim = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Clamping before the negation keeps both signs representable; the lowest result is therefore
    // -9223372036854775807.
    if (u > lim) u = lim;
    out = neg ? -static_cast<std::int64_t>(u) : static_cast<std::int64_t>(u);
    p = q;
    return true;
}

bool parse_decimal(const char*& p, const char* end, double& out) {
    std::uint64_t whole = 0;
    if (!parse_u64(p, end, whole)) return false;
    double v = static_cast<double>(whole);
    if (p < end && *p == '.') {
        ++p;
        double scale = 0.1;
        while (p < end && is_digit(*p)) {
            v += (*p - '0') * scale;
            scale /= 10;
            ++p;
        }
    }
    out = v;
    return true;
}

std::optional<std::int64_t> parse_sysfs_int(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    skip_spaces(p, end);
    std::int64_t v = 0;
    if (!parse_i64(p, end, v)) return std::nullopt;
    return v;
}

std::string_view sysfs_text(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<std::uint64_t> keyed_u64(std::string_view text, std::string_view key) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The key is matched as a prefix at the start of a line, and the first match decides, even
        // when no number follows. With "a 5\nb 7" and key "b", pos goes from 0 to 4 and the result
        // is 7.
        if (text.compare(pos, key.size(), key) == 0) {
            const char* p = text.data() + pos + key.size();
            const char* end = text.data() + text.size();
            skip_spaces(p, end);
            std::uint64_t v = 0;
            if (parse_u64(p, end, v)) return v;
            return std::nullopt;
        }
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

}  // namespace tw::platform::linux_files
