#include "install_helpers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tw/files.h"
#include "tw/paths.h"
#include "tw/process.h"
#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::install {

namespace fs = std::filesystem;

// ---- PATH entries -------------------------------------------------------------------------------

std::vector<std::string> split_path_list(std::string_view text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            entries.emplace_back(text.substr(start));
            return entries;
        }
        entries.emplace_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

std::string join_path_list(const std::vector<std::string>& entries) {
    return fmt::format("{}", fmt::join(entries, ":"));
}

std::string path_entry_key(std::string_view entry) {
    std::string_view s = tw::unicode::trim(entry);
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    return tw::unicode::lower(s);
}

std::vector<std::string> path_entries_except(const std::vector<std::string>& entries, std::string_view folder) {
    const std::string key = path_entry_key(folder);
    std::vector<std::string> kept;
    for (const auto& e : entries) {
        if (path_entry_key(e) != key) kept.push_back(e);
    }
    return kept;
}

bool path_lists_folder(std::string_view text, std::string_view folder) {
    const std::string key = path_entry_key(folder);
    const auto entries = split_path_list(text);
    return std::ranges::any_of(entries, [&](const std::string& e) { return path_entry_key(e) == key; });
}

std::string path_with_folder(std::string_view text, std::string_view folder) {
    while (!text.empty() && text.back() == ':') text.remove_suffix(1);
    if (text.empty()) return std::string(folder);
    return fmt::format("{}:{}", text, folder);
}

// ---- The user PATH block ------------------------------------------------------------------------

namespace {

constexpr std::string_view block_begin = "# >>> tarnwick PATH >>>";
constexpr std::string_view block_end = "# <<< tarnwick PATH <<<";
constexpr std::string_view block_note = "# Added by `tw install`; `tw uninstall` removes it.";
// The note of a block that install wrote into a file it made, which uninstall then removes whole.
constexpr std::string_view block_note_made =
    "# Added by `tw install`, which made this file; `tw uninstall` removes both.";
// Appends the value to whatever PATH the login already has, without an empty entry when it has none.
constexpr std::string_view path_line_prefix = "PATH=\"${PATH:+$PATH:}\"";
constexpr std::string_view damaged = "its tarnwick PATH block is damaged";

// Single quotes keep every byte literal for the shell; a quote itself is closed, escaped, reopened.
std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// The inverse of shell_quote over a whole line remainder; nullopt for anything else.
std::optional<std::string> shell_unquote(std::string_view s) {
    std::string out;
    if (s.empty()) return std::nullopt;
    while (!s.empty()) {
        if (s.front() == '\'') {
            const std::size_t close = s.find('\'', 1);
            if (close == std::string_view::npos) return std::nullopt;
            out += s.substr(1, close - 1);
            s.remove_prefix(close + 1);
        } else if (s.starts_with("\\'")) {
            out += '\'';
            s.remove_prefix(2);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string block_text(std::string_view value, bool made) {
    return fmt::format("{}\n{}\n{}{}\nexport PATH\n{}", block_begin, made ? block_note_made : block_note,
                       path_line_prefix, shell_quote(value), block_end);
}

struct Block {
    std::size_t begin = 0;         // first byte of the region, the separating line break included
    std::size_t end = 0;           // one past the region
    bool leading_newline = false;  // the file ended without a line break when the block was added
    bool made = false;             // install made the file for it
    std::string value;
};

struct Line {
    std::size_t start;
    std::size_t next;       // start of the next line, or the text's size
    std::string_view text;  // without its line break
    bool has_newline;
};

std::vector<Line> lines_of(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back({start, text.size(), text.substr(start), false});
            break;
        }
        lines.push_back({start, nl + 1, text.substr(start, nl - start), true});
        start = nl + 1;
    }
    return lines;
}

std::expected<std::optional<Block>, std::string> find_block(std::string_view text) {
    const auto lines = lines_of(text);
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text != block_begin) continue;
        if (first) return std::unexpected(std::string(damaged));  // two blocks
        first = i;
    }
    if (!first) return std::optional<Block>{};

    std::optional<std::size_t> last;
    std::optional<std::string> value;
    bool made = false;
    for (std::size_t i = *first + 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i].text;
        if (line == block_end) {
            last = i;
            break;
        }
        if (line == block_note_made) made = true;
        if (line.starts_with(path_line_prefix)) {
            if (value) return std::unexpected(std::string(damaged));
            value = shell_unquote(line.substr(path_line_prefix.size()));
            if (!value) return std::unexpected(std::string(damaged));
        }
    }
    if (!last || !value) return std::unexpected(std::string(damaged));

    Block b;
    b.begin = lines[*first].start;
    b.end = lines[*last].next;
    b.value = std::move(*value);
    b.made = made;
    if (!lines[*last].has_newline && b.begin > 0 && text[b.begin - 1] == '\n') {
        b.begin -= 1;
        b.leading_newline = true;
    }
    return b;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> profile_path_value(std::string_view profile) {
    auto block = find_block(profile);
    if (!block) return std::unexpected(block.error());
    if (!*block) return std::optional<std::string>{};
    return std::optional<std::string>((*block)->value);
}

bool profile_made_for_block(std::string_view profile) {
    auto block = find_block(profile);
    return block && *block && (*block)->made;
}

std::expected<std::string, std::string> profile_with_path_value(std::string_view profile, std::string_view value,
                                                                bool file_exists) {
    // The block holds the value on one line.
    if (value.find('\n') != std::string_view::npos) {
        return std::unexpected(std::string("a PATH entry can't hold a line break"));
    }
    auto found = find_block(profile);
    if (!found) return std::unexpected(found.error());

    std::string out;
    if (const auto& block = *found) {
        out.append(profile.substr(0, block->begin));
        if (!value.empty()) {
            if (block->leading_newline) {
                out += '\n';
                out += block_text(value, block->made);
            } else {
                out += block_text(value, block->made);
                out += '\n';
            }
        }
        out.append(profile.substr(block->end));
        return out;
    }

    out.assign(profile);
    if (value.empty()) return out;
    if (profile.empty() || profile.back() == '\n') {
        out += block_text(value, !file_exists);
        out += '\n';
    } else {
        // Keep the file's missing final line break, so removing the block restores it exactly.
        out += '\n';
        out += block_text(value, false);
    }
    return out;
}

// ---- Files ------------------------------------------------------------------------------------

namespace {

struct FileText {
    bool exists = false;
    mode_t mode = 0;
    std::string bytes;
};

// Reads a whole file with its permissions; a missing file is not an error, anything else is (errno).
std::expected<FileText, int> read_text(const fs::path& path) {
    auto read = files::read_file_with_status(path);
    if (!read) {
        if (read.error() == ENOENT) return FileText{};
        return std::unexpected(read.error());
    }
    return FileText{.exists = true, .mode = read->status.st_mode & 07777, .bytes = std::move(read->bytes)};
}

// What read_text refuses without opening for real (a FIFO, a device) is said as such.
std::string read_error_text(int err) { return err == EINVAL ? "not a regular file" : errno_text(err); }

}  // namespace

// ---- UserPath ---------------------------------------------------------------------------------

LoginEnv LoginEnv::from_process() {
    LoginEnv env{.home = env_value("HOME"), .shell = env_value("SHELL")};
    if (!env.shell || env.shell->empty()) {
        if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell) env.shell = pw->pw_shell;
    }
    return env;
}

std::expected<fs::path, std::string> login_profile(const LoginEnv& env) {
    if (!env.home || env.home->empty()) return std::unexpected(std::string("can't set up PATH: HOME is not set"));
    const fs::path home(*env.home);
    const std::string shell = env.shell ? fs::path(*env.shell).filename().string() : std::string();
    if (shell == "zsh") return home / ".zprofile";
    if (shell == "bash" || shell.empty()) {
        // What bash itself does: the first of these that exists, and no other.
        for (const char* name : {".bash_profile", ".bash_login"}) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(home / name, ec))) return home / name;
        }
    }
    return home / ".profile";
}

std::vector<fs::path> login_profiles(const fs::path& home) {
    return {home / ".profile", home / ".bash_profile", home / ".bash_login", home / ".zprofile"};
}

std::expected<std::string, std::string> UserPath::read() const {
    auto file = read_text(profile_);
    if (!file)
        return std::unexpected(fmt::format("can't read {}: {}", profile_.string(), read_error_text(file.error())));
    auto value = profile_path_value(file->bytes);
    if (!value) return std::unexpected(fmt::format("can't read {}: {}", profile_.string(), value.error()));
    return value->value_or(std::string());
}

std::expected<void, std::string> UserPath::write(std::string_view value) const {
    // A profile kept elsewhere and linked in (a dotfiles folder) is rewritten where it lives, and
    // made there when the link leads nowhere yet: the link stays a link.
    fs::path target = profile_;
    for (int hops = 0;; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(target, ec)) break;
        if (hops == 40)
            return std::unexpected(
                fmt::format("couldn't update PATH: can't resolve {}: {}", profile_.string(), errno_text(ELOOP)));
        const fs::path next = fs::read_symlink(target, ec);
        if (ec)
            return std::unexpected(
                fmt::format("couldn't update PATH: can't resolve {}: {}", profile_.string(), ec.message()));
        target = next.is_absolute() ? next : target.parent_path() / next;
    }

    auto file = read_text(target);
    if (!file) {
        return std::unexpected(
            fmt::format("couldn't update PATH: can't read {}: {}", target.string(), read_error_text(file.error())));
    }
    auto text = profile_with_path_value(file->bytes, value, file->exists);
    if (!text) return std::unexpected(fmt::format("couldn't update PATH: {}: {}", target.string(), text.error()));
    if (*text == file->bytes && (file->exists || text->empty())) return {};
    // The user made it read-only: that is theirs to change, not ours to write around (root
    // could, and the rename below would, so the permission bits are asked too).
    if (file->exists && ((file->mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) {
        return std::unexpected(fmt::format("couldn't update PATH: {} is read-only", target.string()));
    }
    // Install made the file for the block and nothing else is in it: it goes with the block.
    if (text->empty() && profile_made_for_block(file->bytes)) {
        if (::unlink(target.c_str()) != 0) {
            return std::unexpected(
                fmt::format("couldn't update PATH: can't remove {}: {}", target.string(), errno_text(errno)));
        }
        return {};
    }

    const mode_t mode = file->exists ? file->mode : 0644;
    if (auto w = files::write_file_atomically(target, *text, mode); !w) {
        return std::unexpected(
            fmt::format("couldn't update PATH: can't write {}: {}", target.string(), errno_text(w.error())));
    }
    return {};
}

// ---- The link in ~/.local/bin -------------------------------------------------------------------

std::optional<fs::path> link_on_path(const fs::path& home, std::string_view search_path) {
    const fs::path dir = home / ".local" / "bin";
    if (!home.is_absolute() || !path_lists_folder(search_path, dir.string())) return std::nullopt;
    return dir / program_names.cli;
}

bool make_link(const fs::path& link, const fs::path& program) {
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    if (::symlink(program.c_str(), link.c_str()) == 0) return true;
    // Ours from an earlier install is kept; anything else there is the user's.
    return errno == EEXIST && fs::read_symlink(link, ec) == program && !ec;
}

bool remove_link(const fs::path& link, const fs::path& program) {
    std::error_code ec;
    if (fs::read_symlink(link, ec) != program || ec) return false;
    return ::unlink(link.c_str()) == 0;
}

bool path_runs(std::string_view name, std::string_view search_path, const fs::path& program) {
    const auto found = process::find_program(name, search_path);
    if (!found) return false;
    std::error_code ea;
    std::error_code eb;
    const fs::path a = fs::canonical(*found, ea);
    const fs::path b = fs::canonical(program, eb);
    return !ea && !eb && a == b;
}

// ---- Start at login -----------------------------------------------------------------------------

std::string desktop_exec_arg(std::string_view arg) {
    // Quoting rule of the Exec key: inside double quotes, '"', '`', '$' and '\' take a backslash;
    // '%' is doubled so it is not read as a field code.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    // The key's value is a string, whose own escapes are undone before the quoting is read.
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string autostart_entry(const fs::path& program) {
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=tarnwick\n"
                       "Comment=Records this computer's performance in the background\n"
                       "Exec={} start --quiet\n"
                       "Terminal=false\n"
                       "NoDisplay=true\n",
                       desktop_exec_arg(program.string()));
}

AutostartEnv AutostartEnv::from_process() {
    return AutostartEnv{.xdg_config_home = env_value("XDG_CONFIG_HOME"), .home = env_value("HOME")};
}

std::optional<fs::path> autostart_dir(const AutostartEnv& env) {
    // The base directory rules ignore relative values.
    if (env.xdg_config_home && fs::path(*env.xdg_config_home).is_absolute()) {
        return fs::path(*env.xdg_config_home) / "autostart";
    }
    if (env.home && !env.home->empty()) return fs::path(*env.home) / ".config" / "autostart";
    return std::nullopt;
}

std::optional<fs::path> autostart_dir() { return autostart_dir(AutostartEnv::from_process()); }

std::expected<void, std::string> set_autostart(const fs::path& dir, const fs::path& program) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("couldn't open {} to set up start at login: {}", dir.string(), ec.message()));
    }
    const std::string name = program.string();
    // Desktop entries are UTF-8 text; another path could not be named in one.
    if (tw::unicode::valid_utf8(name) != name) {
        return std::unexpected(
            fmt::format("couldn't set up start at login: {} is not a valid UTF-8 path", tw::unicode::valid_utf8(name)));
    }
    if (auto w = files::write_file_atomically(dir / autostart_file_name, autostart_entry(program), 0644); !w) {
        return std::unexpected(fmt::format("couldn't set up start at login: {}", errno_text(w.error())));
    }
    return {};
}

bool remove_autostart(const fs::path& dir) { return ::unlink((dir / autostart_file_name).c_str()) == 0; }

// ---- The program ------------------------------------------------------------------------------

std::expected<void, std::string> copy_program(const fs::path& from, const fs::path& to) {
    auto fail = [&](int err) {
        return std::unexpected(fmt::format("can't copy to {}: {}", to.string(), errno_text(err)));
    };
    const auto program = files::read_file(from);
    if (!program) return fail(program.error());
    if (auto w = files::write_file_atomically(to, *program, 0755); !w) return fail(w.error());
    return {};
}

}  // namespace tw::install
