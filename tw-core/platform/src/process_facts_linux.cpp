#include "tw/platform/process_facts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "linux_files.h"

namespace tw::platform {

namespace fs = std::filesystem;
namespace lf = linux_files;

std::optional<ProcessFacts> read_process(const fs::path& proc_root, std::uint32_t pid) {
    const lf::Fd fd = lf::open_read((proc_root / std::to_string(pid) / "stat").string());
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    std::vector<char> buf;
    const auto read = lf::pread_all(fd.get(), buf);
    if (!read) return std::nullopt;
    const std::string_view text = *read;

    // "pid (comm) S ppid ...": comm may itself hold spaces and parentheses.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcessFacts p;
    p.name = text.substr(open + 1, close - open - 1);
    p.uid = st.st_uid;
    // The state is the first field after the comm.
    const auto state = text.find_first_not_of(' ', close + 1);
    if (state == std::string_view::npos || text[state] == '\n') return std::nullopt;
    p.state = text[state];
    return p;
}

bool holds_file(const fs::path& proc_root, std::uint32_t pid, dev_t dev, ino_t ino) {
    const lf::Fd dir = lf::open_dir((proc_root / std::to_string(pid) / "fd").string());
    if (!dir.valid()) return false;
    std::vector<char> buf;
    bool found = false;
    // Hundreds of descriptors are possible: one stat each, nothing allocated per entry.
    // stat follows the /proc magic link to the open file itself, deleted or not.
    lf::list_dir(dir.get(), buf, [&](std::string_view name) {
        if (found) return;
        struct stat st {};
        // The name ends in the listing's own NUL.
        if (::fstatat(dir.get(), name.data(), &st, 0) != 0) return;  // closed meanwhile, or a dead link
        found = st.st_dev == dev && st.st_ino == ino;
    });
    return found;
}

}  // namespace tw::platform
