#include "tw/recorder_check.h"

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tw/files.h"
#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::recorder {

namespace fs = std::filesystem;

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

bool counts_as_recorder(std::uint32_t pid, const ProcessFacts& p, const RecorderCheck& c) {
    if (pid == c.own_pid) return false;
    if (p.uid != c.own_uid) return false;
    if (p.state == 'Z' || p.state == 'X' || p.state == 'x') return false;
    const std::string name = tw::unicode::lower(p.name);
    if (name.size() < 2 || !name.starts_with("tw")) return false;
    return p.holds_pid_file;
}

std::optional<std::uint32_t> recorder_pid_in(const fs::path& db_path, const fs::path& proc_root) {
    // The identity below is that of the very file whose text is read.
    const auto file = files::read_file_with_status(pid_file(db_path));
    if (!file || tw::unicode::valid_utf8(file->bytes) != file->bytes) return std::nullopt;
    const auto pid = parse_pid(file->bytes);
    if (!pid) return std::nullopt;

    const auto own = static_cast<std::uint32_t>(::getpid());
    if (*pid == own) return std::nullopt;
    auto facts = platform::read_process(proc_root, *pid);
    if (!facts) return std::nullopt;
    facts->holds_pid_file = platform::holds_file(proc_root, *pid, file->status.st_dev, file->status.st_ino);

    RecorderCheck check;
    check.own_pid = own;
    check.own_uid = ::geteuid();
    if (!counts_as_recorder(*pid, *facts, check)) return std::nullopt;
    return pid;
}

std::optional<std::uint32_t> recorder_pid(const fs::path& db_path) { return recorder_pid_in(db_path, "/proc"); }

}  // namespace tw::recorder
