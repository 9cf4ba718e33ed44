/*
 * Checks for a regular file of the given name beside an executable first, then folder by folder
 * along a PATH string, and returns the first path that passes the stat check.
 */
#include "cli_program.h"

#include <sys/stat.h>

#include <string_view>

#include "tw/paths.h"

namespace tw::gui {

namespace fs = std::filesystem;

namespace {

// A candidate that cannot be examined does not count.
bool is_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<fs::path> find_cli_program(const std::optional<fs::path>& own_exe,
                                         const std::optional<std::string>& path_env) {
    const std::string_view name = program_names.cli;
    if (own_exe && own_exe->has_parent_path()) {
        fs::path beside = own_exe->parent_path() / name;
        if (is_file(beside)) return beside;
    }
    if (!path_env) return std::nullopt;
    std::string_view rest = *path_env;
    for (;;) {
        // The last element has no colon: find gives npos, substr takes all that is left, and the
        // loop ends after that candidate. "/a::/b" splits into "/a", "" and "/b", and the empty
        // one yields the bare relative name.
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        fs::path candidate = dir.empty() ? fs::path(name) : fs::path(dir) / name;
        if (is_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> find_cli_program() {
    auto own = own_executable();
    return find_cli_program(own ? std::optional<fs::path>(*own) : std::nullopt, env_value("PATH"));
}

}  // namespace tw::gui
