#include "update_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "tw/paths.h"
#include "tw/text.h"

namespace tw::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view fresh_prefix = ".tw-update-";
constexpr std::string_view staging_prefix = "tw-update-";

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a process that we can look at runs this very file. Systems that lock running programs
// refuse to delete them; here unlink would succeed.
bool runs_somewhere(const fs::path& proc_root, const struct stat& file) {
    std::error_code ec;
    fs::directory_iterator it(proc_root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!all_digits(it->path().filename().string())) continue;
        struct stat exe {};
        if (::stat((it->path() / "exe").c_str(), &exe) == 0 && same_file(exe, file)) return true;
    }
    return false;
}

// The process id written after `prefix` in `name`: the rest of the name, or with `then_dash` the
// digits up to the '-' before a file name; none when the name is not of that form.
std::optional<std::string_view> pid_in(std::string_view name, std::string_view prefix, bool then_dash) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const std::string_view digits = then_dash ? name.substr(0, name.find('-')) : name;
    if (digits.empty() || !all_digits(digits) || (then_dash && digits.size() == name.size())) return std::nullopt;
    return digits;
}

bool gone(const fs::path& proc_root, std::string_view pid) {
    std::error_code ec;
    return !fs::exists(proc_root / pid, ec) && !ec;
}

// Hands `act` each entry of `dir` (not followed, as lstat sees it) that belongs to this user and
// is named after a process that is gone (pid_in).
void left_by_the_dead(const fs::path& dir, std::string_view prefix, bool then_dash, const fs::path& proc_root,
                      const std::function<void(const fs::path&, const struct stat&)>& act) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        const auto pid = pid_in(name, prefix, then_dash);
        if (!pid || !gone(proc_root, *pid)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == ::geteuid()) act(it->path(), st);
    }
}

}  // namespace

std::string fresh_name(std::string_view name, pid_t pid) { return fmt::format("{}{}-{}", fresh_prefix, pid, name); }

std::string staging_name(pid_t pid) { return fmt::format("{}{}", staging_prefix, pid); }

void remove_leftovers_in(const fs::path& program_dir, const fs::path& proc_root) {
    for (const std::string_view name : {program_names.cli_kept, program_names.gui_kept}) {
        const fs::path p = program_dir / name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) && runs_somewhere(proc_root, st)) continue;
        ::unlink(p.c_str());
    }
    left_by_the_dead(program_dir, fresh_prefix, true, proc_root, [](const fs::path& p, const struct stat& st) {
        if (!S_ISDIR(st.st_mode)) ::unlink(p.c_str());
    });
}

void remove_leftovers() {
    if (const auto exe = own_executable()) remove_leftovers_in(exe->parent_path(), "/proc");
}

void remove_dead_staging_in(const fs::path& temp_dir, const fs::path& proc_root) {
    left_by_the_dead(temp_dir, staging_prefix, false, proc_root, [](const fs::path& p, const struct stat& st) {
        std::error_code ignored;
        if (S_ISDIR(st.st_mode)) fs::remove_all(p, ignored);
    });
}

}  // namespace tw::update
