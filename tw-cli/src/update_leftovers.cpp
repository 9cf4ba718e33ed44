#include "update_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

#include "tw/paths.h"
#include "tw/text.h"

namespace tw::update {

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a process that we can look at runs this very file. Systems that lock running programs
// refuse to delete them; here unlink would succeed.
bool runs_somewhere(const std::filesystem::path& proc_root, const struct stat& file) {
    std::error_code ec;
    std::filesystem::directory_iterator it(proc_root, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (!all_digits(it->path().filename().string())) continue;
        struct stat exe {};
        if (::stat((it->path() / "exe").c_str(), &exe) == 0 && same_file(exe, file)) return true;
    }
    return false;
}

}  // namespace

void remove_leftovers_in(const std::filesystem::path& program_dir, const std::filesystem::path& proc_root) {
    for (const std::string_view name : {program_names.cli_kept, program_names.gui_kept}) {
        const std::filesystem::path p = program_dir / name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && runs_somewhere(proc_root, st)) continue;
        ::unlink(p.c_str());
    }
}

void remove_leftovers() {
    if (const auto exe = own_executable()) remove_leftovers_in(exe->parent_path(), "/proc");
}

}  // namespace tw::update
