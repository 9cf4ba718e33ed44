#pragma once
// Small helpers for reading /proc and /sys cheaply: owned descriptors, one read() per file into a
// reusable buffer, and hand-written parsing of the numbers in them.

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw/fd.h"

namespace tw::platform::linux_files {

using Fd = tw::Fd;

// "/" or "" means the real machine; any other root is a folder holding a fake tree.
std::string join_root(std::string_view root, std::string_view path);

Fd open_read(const std::string& path);
Fd open_dir(const std::string& path);
Fd open_read_at(int dirfd, const char* rel);
Fd open_dir_at(int dirfd, const char* rel);

// How a kernel file comes out. A file shown as one record (/proc/stat, /proc/meminfo,
// /proc/<pid>/stat and io, every sysfs attribute) fills any buffer in one read, so a short read
// is its end. A file shown record by record (/proc/cpuinfo, /proc/diskstats, /proc/vmstat)
// comes about a page per read and is read until read() returns 0.
enum class Records { one, many };

// Reads from offset 0 to the end into buf (grown when a file does not fit, then kept).
// procfs and sysfs regenerate a file when read at offset 0, so a kept descriptor serves again.
std::optional<std::string_view> pread_all(int fd, std::vector<char>& buf, Records kind = Records::one);

// openat + read + close.
std::optional<std::string_view> read_file_at(int dirfd, const char* rel, std::vector<char>& buf);
std::optional<std::string_view> read_file(const std::string& path, std::vector<char>& buf, Records kind = Records::one);

bool exists(const std::string& path);

// A file kept open between reads. When it cannot be opened or read it is closed, and the
// next read tries to open it again.
class KeptFile {
public:
    KeptFile() = default;
    explicit KeptFile(std::string path, Records kind = Records::one) : path_(std::move(path)), kind_(kind) {}

    std::optional<std::string_view> read(std::vector<char>& buf);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    Records kind_ = Records::one;
    Fd fd_;
};

// Calls f(name) for every entry of an open directory, "." and ".." left out. The directory is
// rewound first, so one descriptor serves every listing.
template <typename F>
bool list_dir(int dirfd, std::vector<char>& buf, F&& f);

bool rewind_dir(int dirfd);
// One getdents64 call; returns bytes filled, 0 at the end, negative on error.
long read_dir_chunk(int dirfd, std::vector<char>& buf);
// Walks the records of one chunk.
template <typename F>
void for_each_dirent(const char* data, long n, F&& f);

// ---- parsing ----

// Parses an unsigned decimal at p, saturating; advances p. False when no digit is there.
bool parse_u64(const char*& p, const char* end, std::uint64_t& out);
// Like parse_u64 but accepts a leading '-' (thermal values may be negative).
bool parse_i64(const char*& p, const char* end, std::int64_t& out);
// A decimal with an optional fraction ("2596.146").
bool parse_decimal(const char*& p, const char* end, double& out);

inline void skip_spaces(const char*& p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
}
inline void skip_field(const char*& p, const char* end) {
    while (p < end && *p != ' ' && *p != '\t' && *p != '\n') ++p;
}
inline void skip_line(const char*& p, const char* end) {
    while (p < end && *p != '\n') ++p;
    if (p < end) ++p;
}

// The first whole-number value of a sysfs attribute ("1\n", "45000\n").
std::optional<std::int64_t> parse_sysfs_int(std::string_view text);
// A sysfs attribute without its trailing line break.
std::string_view sysfs_text(std::string_view text);

// Value of the line "key: value kB" style: finds a line starting with key (which includes
// its separator, e.g. "MemTotal:") and parses the number after it.
std::optional<std::uint64_t> keyed_u64(std::string_view text, std::string_view key);

// ---- template bodies ----

template <typename F>
void for_each_dirent(const char* data, long n, F&& f) {
    long off = 0;
    while (off < n) {
        unsigned short reclen = 0;
        std::memcpy(&reclen, data + off + offsetof(struct dirent64, d_reclen), sizeof reclen);
        const char* name = data + off + offsetof(struct dirent64, d_name);
        if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))) {
            f(std::string_view(name));
        }
        if (reclen == 0) break;
        off += reclen;
    }
}

template <typename F>
bool list_dir(int dirfd, std::vector<char>& buf, F&& f) {
    if (dirfd < 0 || !rewind_dir(dirfd)) return false;
    for (;;) {
        long n = read_dir_chunk(dirfd, buf);
        if (n < 0) return false;
        if (n == 0) return true;
        for_each_dirent(buf.data(), n, f);
    }
}

}  // namespace tw::platform::linux_files
