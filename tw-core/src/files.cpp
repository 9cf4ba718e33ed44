#include "tw/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "tw/fd.h"

namespace tw::files {

namespace fs = std::filesystem;

std::expected<std::string, int> read_file(const fs::path& path) {
    auto content = read_file_with_status(path);
    if (!content) return std::unexpected(content.error());
    return std::move(content->bytes);
}

std::expected<FileContent, int> read_file_with_status(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::unexpected(errno);
    FileContent content;
    struct stat& st = content.status;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    std::string& out = content.bytes;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

std::expected<void, int> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(EIO);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// A name no other writer in this or another process picks: pid and a per-process counter.
fs::path temporary_beside(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = path;
    tmp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
    return tmp;
}

}  // namespace

std::expected<void, int> write_file_atomically(const fs::path& path, std::string_view data, mode_t mode) {
    const fs::path tmp = temporary_beside(path);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return std::unexpected(errno);
    auto fail = [&](int err) -> std::expected<void, int> {
        fd.reset();
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    };
    // The umask may have narrowed the mode; the caller asked for exactly this one.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (auto w = write_all(fd.get(), data); !w) return fail(w.error());
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    // The rename itself is durable only once the folder is on disk too; failing that is not fatal.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.valid()) (void)::fsync(dfd.get());
    return {};
}

std::expected<void, int> create_private_folders(const fs::path& dir) {
    fs::path at;
    for (const auto& part : dir) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
        // A part we may not create (an unwritable parent) may still exist as a folder.
        const int err = errno;
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return std::unexpected(err);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    return {};
}

}  // namespace tw::files
