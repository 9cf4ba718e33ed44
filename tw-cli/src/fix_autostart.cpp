/*
 * Reads desktop entry files from the user's and the system's autostart folders, tells which start
 * in this session, and turns single ones off and on. disable_autostart runs hide_entry over the
 * user's file, or over the system's text when the user has none, and writes the result to the
 * user's folder; enable_autostart runs unhide_entry over that file to take it back. The link
 * between the two is the note line inside the file, so both must agree on its format. Edits work
 * on whole lines and leave the others as they were, while listing decodes the values.
 */
#include "fix_autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "install_helpers.h"
#include "tw/files.h"
#include "tw/paths.h"
#include "tw/process.h"
#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::fix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view desktop_suffix = ".desktop";
constexpr std::string_view group_header = "[Desktop Entry]";
constexpr std::string_view hidden_line = "Hidden=true";
// This key ends up in users' files. Under another name, entries already turned off would seem to
// have no note, and enable_autostart would leave them off as someone else's doing.
constexpr std::string_view note_key = "X-Tarnwick-Hidden-Before";
// Values of the note: the file is our copy of a system entry; there was no Hidden line; or
// "line:" and the previous Hidden line, escaped.
constexpr std::string_view note_copied = "copied";
constexpr std::string_view note_none = "none";
// The prefix keeps a stored line apart from the two fixed words: a previous "Hidden=false" is
// noted as line:Hidden=false.
constexpr std::string_view note_line = "line:";

// Strips a carriage return too, so files with "\r\n" line ends still match the header and the
// keys. The result is a view into s; white space alone gives an empty one.
std::string_view trim_ascii(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The text as lines without their "\n", and whether the last one had one.
struct Lines {
    std::vector<std::string> lines;
    bool final_newline = false;

    // Splits so that join gives back the same bytes: "a\n\nb" becomes three lines with
    // final_newline false, "a\n" one line with it true. An empty text has no lines and must leave
    // final_newline false, or join would make a line break of it.
    explicit Lines(std::string_view text) {
        while (!text.empty()) {
            const auto nl = text.find('\n');
            lines.emplace_back(text.substr(0, nl));
            if (nl == std::string_view::npos) return;
            text.remove_prefix(nl + 1);
        }
        final_newline = !lines.empty();
    }
    std::string join() const { return fmt::format("{}{}", fmt::join(lines, "\n"), final_newline ? "\n" : ""); }
};

// The lines [begin, end) of the [Desktop Entry] group, the header excluded.
struct Group {
    std::size_t header = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Takes the first such header; the group runs to the next line that starts with '[' or to the end
// of the text. For "[Desktop Entry]", "Name=A", "[Other]" it gives header 0, begin 1 and end 2. In
// an empty group begin equals end, which is still a valid place to insert.
std::optional<Group> desktop_group(const Lines& l) {
    for (std::size_t i = 0; i < l.lines.size(); ++i) {
        if (trim_ascii(l.lines[i]) != group_header) continue;
        std::size_t end = i + 1;
        while (end < l.lines.size() && !trim_ascii(l.lines[end]).starts_with('[')) ++end;
        return Group{i, i + 1, end};
    }
    return std::nullopt;
}

// Both are views into the parsed line and must not outlive it.
struct KeyValue {
    std::string_view key;
    std::string_view value;
};

// Splits at the first '=', so a value may hold more of them. Blank lines, comments and lines
// without '=' give nothing.
std::optional<KeyValue> key_value(std::string_view line) {
    const std::string_view s = trim_ascii(line);
    if (s.empty() || s.front() == '#') return std::nullopt;
    const auto eq = s.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return KeyValue{trim_ascii(s.substr(0, eq)), trim_ascii(s.substr(eq + 1))};
}

// The indexes count from the start of the text, not of the group, and rise. Inserting or erasing a
// line above them makes them stale.
std::vector<std::size_t> lines_with_key(const Lines& l, const Group& g, std::string_view key) {
    std::vector<std::size_t> out;
    for (std::size_t i = g.begin; i < g.end; ++i) {
        if (auto kv = key_value(l.lines[i]); kv && kv->key == key) out.push_back(i);
    }
    return out;
}

// A line kept in the note, escaped as desktop entry values are, so it stays one line and no
// white space at its ends can be lost.
std::string escape(std::string_view s) {
    // The backslash itself is doubled, so that unescape can tell a written "\s" from an escaped
    // space: "Hidden = 0" is kept as Hidden\s=\s0. A line break needs no case, because Lines has
    // already split the text there.
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case ' ': out += "\\s"; break;
            default: out += c;
        }
    }
    return out;
}

// Reverses escape. A backslash at the very end or an escape that escape doesn't write gives
// nothing, and unhide_entry then treats the file as changed.
std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
            case '\\': out += '\\'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 's': out += ' '; break;
            default: return std::nullopt;
        }
    }
    return out;
}

std::string note(std::string_view value) { return fmt::format("{}={}", note_key, value); }

std::string path_text(const fs::path& p) { return p.string(); }

struct FileText {
    std::string text;
    mode_t mode = 0644;
};

// This error and left_alone differ only in may_pass. Choose by cause: refused for a failure that
// may go away, which keeps the undo on record, left_alone for a state of the file or name that
// another try would meet again.
std::unexpected<AutostartError> refused(std::string text) {
    return std::unexpected(AutostartError{std::move(text), true});
}
std::unexpected<AutostartError> left_alone(std::string text) {
    return std::unexpected(AutostartError{std::move(text), false});
}

// The user's file: absent when there is none; an error for anything but a plain file.
std::expected<std::optional<FileText>, AutostartError> read_user_file(const fs::path& p) {
    // lstat looks at the name itself, so a symbolic link counts as no plain file and its target is
    // neither read nor changed.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return refused(fmt::format("can't read {}: {}", path_text(p), os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) return left_alone(fmt::format("{} is not a plain file; left it as it is", path_text(p)));
    auto text = files::read_file(p);
    if (!text) return refused(fmt::format("can't read {}: {}", path_text(p), os_error_text(text.error())));
    // The mask drops the file type and keeps the permission bits, which the callers pass to write
    // with the edited text.
    return FileText{std::move(*text), static_cast<mode_t>(st.st_mode & 07777)};
}

// The first system folder's file of that name.
std::optional<fs::path> system_file(const AutostartDirs& dirs, std::string_view name) {
    for (const auto& d : dirs.system) {
        const fs::path p = d / name;
        struct stat st {};
        // stat follows links here, unlike for the user's file: a system entry is only read, so a
        // link to a plain file will do.
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
    }
    return std::nullopt;
}

std::string no_entry(std::string_view name) { return fmt::format("there is no autostart entry {}", name); }

// Must run before a path is built: it keeps '/' out of the name, so the path stays in the folder,
// and it makes sure dirs.user is set before the callers dereference it.
std::expected<void, AutostartError> check_name(const AutostartDirs& dirs, std::string_view name) {
    if (!autostart_entry_name(name)) return left_alone(fmt::format("not an autostart entry name: {}", name));
    if (!dirs.user) return refused("can't find the autostart folder: HOME is not set");
    return {};
}

std::expected<void, AutostartError> write(const fs::path& p, std::string_view text, mode_t mode) {
    if (auto w = files::write_file_atomically(p, text, mode); !w) {
        return refused(fmt::format("can't write {}: {}", path_text(p), os_error_text(w.error())));
    }
    return {};
}

// A string value with the escapes of desktop entries decoded; an unknown one stays as written.
std::string decode_value(std::string_view s) {
    // A lone backslash at the end is kept too. For example a\sb becomes "a b", while a\xb stays as
    // it is.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        switch (s[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: out += '\\'; out += s[i];
        }
    }
    return out;
}

// A list value: items separated by ';' ("\;" is one inside an item), empty ones dropped.
std::vector<std::string> decode_list(std::string_view s) {
    // Splits first and decodes each item afterwards, so other escapes are still intact for
    // decode_value. "A;X\;Y;;" gives "A" and "X;Y".
    std::vector<std::string> out;
    std::string item;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == ';') {
            item += ';';
            ++i;
        } else if (s[i] == ';') {
            if (!item.empty()) out.push_back(decode_value(item));
            item.clear();
        } else {
            item += s[i];
        }
    }
    if (!item.empty()) out.push_back(decode_value(item));
    return out;
}

// These two are not opposites: a value such as "yes" is neither. An odd Hidden value therefore
// doesn't hide the entry, and an odd X-GNOME-Autostart-enabled value doesn't switch it off.
bool is_true(std::string_view v) { return v == "true" || v == "1"; }
bool is_false(std::string_view v) { return v == "false" || v == "0"; }

// False when either side is empty, so a session without desktops passes NotShowIn but fails
// OnlyShowIn. Names must match in letter case.
bool shown_in(const std::vector<std::string>& list, std::span<const std::string> desktops) {
    return std::any_of(desktops.begin(), desktops.end(),
                       [&](const std::string& d) { return std::find(list.begin(), list.end(), d) != list.end(); });
}

// Whether the user's copy is just what turning the system entry `sys` off wrote.
bool unchanged_copy(const std::optional<fs::path>& sys, std::string_view copy) {
    // Repeats the edit on the system's present text and compares the whole result, so a change on
    // either side counts. A missing or unreadable system file gives false, which keeps the user's
    // copy.
    if (!sys) return false;
    const auto text = files::read_file(*sys);
    if (!text) return false;
    const auto written = hide_entry(*text, true);
    return written && *written == copy;
}

bool executable_file(const fs::path& p) {
    struct stat st {};
    // The check for a plain file is needed because access with X_OK also succeeds for a folder
    // that may be entered.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

AutostartDirs AutostartDirs::from(const Env& env) {
    AutostartDirs dirs;
    dirs.user = install::autostart_dir(install::AutostartEnv{.xdg_config_home = env.xdg_config_home, .home = env.home});
    const std::string list = env.xdg_config_dirs && !env.xdg_config_dirs->empty() ? *env.xdg_config_dirs : "/etc/xdg";
    std::string_view rest = list;
    // The test for the last piece comes after its use, so the piece behind the last ':' is taken
    // as well: "/a:b:/c" gives /a/autostart and /c/autostart. Empty pieces fail is_absolute just
    // as "b" does.
    while (true) {
        const auto colon = rest.find(':');
        const fs::path dir(rest.substr(0, colon));
        if (dir.is_absolute()) dirs.system.push_back(dir / "autostart");
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    const std::string desktop_list = env.xdg_current_desktop.value_or("");
    std::string_view desktops = desktop_list;
    while (!desktops.empty()) {
        const auto colon = desktops.find(':');
        // An empty piece has its ':' at 0 and is skipped, so "A::B" gives "A" and "B".
        if (colon != 0) dirs.desktops.emplace_back(desktops.substr(0, colon));
        // Without a ':' the whole rest is removed; npos + 1 would wrap to 0 and the loop would not
        // end.
        desktops.remove_prefix(colon == std::string_view::npos ? desktops.size() : colon + 1);
    }
    dirs.search_path = env.path.value_or("");
    return dirs;
}

AutostartDirs AutostartDirs::from_process() {
    return from(Env{.xdg_config_home = env_value("XDG_CONFIG_HOME"),
                    .xdg_config_dirs = env_value("XDG_CONFIG_DIRS"),
                    .home = env_value("HOME"),
                    .xdg_current_desktop = env_value("XDG_CURRENT_DESKTOP"),
                    .path = env_value("PATH")});
}

bool autostart_entry_name(std::string_view name) {
    // A NUL in the name would cut the path short in calls that take c_str(), so the file touched
    // would not be the one named.
    return name.size() > desktop_suffix.size() && name.ends_with(desktop_suffix) &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<DesktopEntry> read_desktop_entry(std::string_view text) {
    const Lines l(text);
    const auto g = desktop_group(l);
    if (!g) return std::nullopt;
    DesktopEntry e;
    for (std::size_t i = g->begin; i < g->end; ++i) {
        const auto kv = key_value(l.lines[i]);
        if (!kv) continue;
        if (kv->key == "Name") e.name = decode_value(kv->value);
        else if (kv->key == "Hidden") e.hidden = is_true(kv->value);
        else if (kv->key == "OnlyShowIn") e.only_show_in = decode_list(kv->value);
        else if (kv->key == "NotShowIn") e.not_show_in = decode_list(kv->value);
        else if (kv->key == "X-GNOME-Autostart-enabled") e.gnome_autostart_enabled = !is_false(kv->value);
        else if (kv->key == "TryExec") e.try_exec = decode_value(kv->value);
    }
    return e;
}

bool starts_in_session(const DesktopEntry& entry, std::span<const std::string> desktops, std::string_view search_path) {
    if (entry.hidden || !entry.gnome_autostart_enabled) return false;
    // An OnlyShowIn key with an empty value gives an empty list, which shows the entry nowhere; a
    // missing key gives no list and no limit.
    if (entry.only_show_in && !shown_in(*entry.only_show_in, desktops)) return false;
    if (entry.not_show_in && shown_in(*entry.not_show_in, desktops)) return false;
    if (entry.try_exec.empty()) return true;
    if (entry.try_exec.starts_with('/')) return executable_file(entry.try_exec);
    return process::find_program(entry.try_exec, search_path).has_value();
}

std::expected<std::string, std::string> hide_entry(std::string_view text, bool copied) {
    Lines l(text);
    const auto g = desktop_group(l);
    if (!g) return std::unexpected(std::string("is not a desktop entry file"));
    // With a second note unhide_entry would find two and refuse, and the entry could not be turned
    // on again.
    if (!lines_with_key(l, *g, note_key).empty()) {
        return std::unexpected(std::string("holds a note of an earlier change that was not undone; left it as it is"));
    }
    const auto hidden = lines_with_key(l, *g, "Hidden");
    // The note has room for one previous line, so two could not both be given back.
    if (hidden.size() > 1) return std::unexpected(std::string("has more than one Hidden key; left it as it is"));
    // New lines go right below the header, so they can't land in a group that follows.
    const auto at = l.lines.begin() + static_cast<std::ptrdiff_t>(g->begin);
    if (hidden.empty()) {
        l.lines.insert(at, {note(copied ? note_copied : note_none), std::string(hidden_line)});
    } else {
        // The exchange must come before the insert, which moves the Hidden line down and makes its
        // index stale. "Name=A", "Hidden=false" under the header become the note with
        // line:Hidden=false, "Name=A", "Hidden=true". For a copy the note needs no old line, since
        // the system's file still has it.
        const std::string before = std::exchange(l.lines[hidden[0]], std::string(hidden_line));
        l.lines.insert(at, note(copied ? std::string(note_copied) : fmt::format("{}{}", note_line, escape(before))));
    }
    // A file whose header was its last line without a line break still ends without one.
    return l.join();
}

std::expected<Unhide, std::string> unhide_entry(std::string_view text) {
    Lines l(text);
    const auto g = desktop_group(l);
    // No group or no note is not an error: the default kind, not_ours, lets enable_autostart judge
    // the file by its Hidden key.
    if (!g) return Unhide{};
    const auto notes = lines_with_key(l, *g, note_key);
    if (notes.empty()) return Unhide{};
    auto changed = [] { return std::unexpected(std::string("was changed after it was turned off; left it as it is")); };
    if (notes.size() > 1) return changed();
    // The note is read as written, untrimmed.
    const std::string_view line = l.lines[notes[0]];
    // Cuts at the first '=' only, so a noted line:Hidden=false comes out whole. With no trimming,
    // "none" followed by a space matches neither fixed word and counts as changed.
    const std::string_view value = line.substr(line.find('=') + 1);
    const auto hidden = lines_with_key(l, *g, "Hidden");
    // Compares the raw line, so even "Hidden = true" counts as a change, although it means the
    // same.
    if (hidden.size() != 1 || l.lines[hidden[0]] != hidden_line) return changed();
    if (value == note_copied || value == note_none) {
        l.lines.erase(l.lines.begin() + static_cast<std::ptrdiff_t>(std::max(notes[0], hidden[0])));
        l.lines.erase(l.lines.begin() + static_cast<std::ptrdiff_t>(std::min(notes[0], hidden[0])));
        if (value == note_copied) return Unhide{Unhide::Kind::remove_copy, l.join()};
    } else if (value.starts_with(note_line)) {
        auto before = unescape(value.substr(note_line.size()));
        if (!before) return changed();
        // Put back before the note is erased, because the erase moves the lines below the note and
        // would make this index stale.
        l.lines[hidden[0]] = std::move(*before);
        l.lines.erase(l.lines.begin() + static_cast<std::ptrdiff_t>(notes[0]));
    } else {
        return changed();
    }
    return Unhide{Unhide::Kind::rewrite, l.join()};
}

std::vector<AutostartEntry> autostart_entries(const AutostartDirs& dirs) {
    // The file that decides each name: the first folder holding one.
    std::map<std::string, fs::path> deciding;
    std::vector<fs::path> folders;
    if (dirs.user) folders.push_back(*dirs.user);
    folders.insert(folders.end(), dirs.system.begin(), dirs.system.end());
    for (const auto& folder : folders) {
        std::error_code ec;
        // With an error_code these calls report errors instead of throwing: a folder that can't be
        // opened adds nothing, and an error midway keeps the names found so far.
        for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator{}; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!autostart_entry_name(name) || unicode::valid_utf8(name) != name) continue;
            if (iequals_ascii(name, install::autostart_file_name)) continue;
            deciding.try_emplace(name, it->path());
        }
    }
    std::vector<AutostartEntry> out;
    for (const auto& [file, path] : deciding) {
        const auto text = files::read_file(path);
        // An unreadable file drops its name from the list; a system file it hides is not used in
        // its place.
        if (!text) continue;
        if (const auto e = read_desktop_entry(*text)) {
            out.push_back(AutostartEntry{file, e->name, starts_in_session(*e, dirs.desktops, dirs.search_path)});
        }
    }
    return out;
}

std::expected<void, std::string> disable_autostart(const AutostartDirs& dirs, std::string_view name) {
    if (auto ok = check_name(dirs, name); !ok) return std::unexpected(ok.error().text);
    const fs::path user = *dirs.user / name;
    auto own = read_user_file(user);
    if (!own) return std::unexpected(own.error().text);

    // source is where the text came from and serves the error messages alone; the write below goes
    // to user either way.
    fs::path source = user;
    FileText file;
    if (*own) {
        file = std::move(**own);
    } else {
        const auto sys = system_file(dirs, name);
        if (!sys) return std::unexpected(no_entry(name));
        auto text = files::read_file(*sys);
        if (!text)
            return std::unexpected(fmt::format("can't read {}: {}", path_text(*sys), os_error_text(text.error())));
        source = *sys;
        file = FileText{std::move(*text), 0644};
    }
    const auto entry = read_desktop_entry(file.text);
    if (!entry) return std::unexpected(fmt::format("{} is not a desktop entry file", path_text(source)));
    // hide_entry would accept such a file and note "Hidden=true" as the line to give back, so
    // undoing the change would leave the entry off.
    if (entry->hidden) return std::unexpected(fmt::format("\"{}\" is already turned off", name));
    // Moving the text out of **own leaves the optional engaged, so !*own still says that the text
    // came from a system file.
    auto edited = hide_entry(file.text, !*own);
    if (!edited) return std::unexpected(fmt::format("{} {}", path_text(source), edited.error()));
    // The folder is made only after the checks and the edit have passed, so an entry turned down
    // above leaves no new folder behind.
    if (!*own) {
        std::error_code ec;
        fs::create_directories(*dirs.user, ec);
        if (ec)
            return std::unexpected(
                fmt::format("can't create {}: {}", path_text(*dirs.user), os_error_text(ec.value())));
    }
    if (auto w = write(user, *edited, file.mode); !w) return std::unexpected(w.error().text);
    return {};
}

std::expected<TurnedOn, AutostartError> enable_autostart(const AutostartDirs& dirs, std::string_view name) {
    if (auto ok = check_name(dirs, name); !ok) return std::unexpected(ok.error());
    const fs::path user = *dirs.user / name;
    auto own = read_user_file(user);
    if (!own) return std::unexpected(own.error());
    auto turned_off_elsewhere = [&](const fs::path& p) {
        return left_alone(
            fmt::format("{} turns it off, and that was not done by tw fix; left it as it is", path_text(p)));
    };
    // Looked up even when the user has a file, because a copy is removed only after comparison
    // with the system's entry.
    const auto sys = system_file(dirs, name);
    if (*own) {
        const auto u = unhide_entry((*own)->text);
        if (!u) return left_alone(fmt::format("{} {}", path_text(user), u.error()));
        switch (u->kind) {
            case Unhide::Kind::remove_copy:
                if (unchanged_copy(sys, (*own)->text)) {
                    // With the copy gone, the system's entry of the same name decides again.
                    if (::unlink(user.c_str()) != 0) {
                        return refused(fmt::format("can't remove {}: {}", path_text(user), os_error_text(errno)));
                    }
                    return TurnedOn{};
                }
                // Anything else in it is the user's: it stays, on again.
                if (auto w = write(user, u->text, (*own)->mode); !w) return std::unexpected(w.error());
                // undo_startup names this path to the user, who might otherwise not know that the
                // file still hides the system's entry.
                return TurnedOn{user};
            case Unhide::Kind::rewrite:
                if (auto w = write(user, u->text, (*own)->mode); !w) return std::unexpected(w.error());
                return TurnedOn{};
            case Unhide::Kind::not_ours: {
                // There is no note to undo here. A file that is still hidden was turned off by
                // other means and is left so; one that isn't hidden needs no change and counts as
                // success.
                const auto e = read_desktop_entry((*own)->text);
                if (e && e->hidden) return turned_off_elsewhere(user);
                return TurnedOn{};
            }
        }
    }
    // Reached only when the user has no file, as each kind above returns. If the copy was deleted
    // by hand, the system's entry already decides again, and there is nothing left to write.
    if (!sys) return left_alone(no_entry(name));
    const auto text = files::read_file(*sys);
    if (text) {
        const auto e = read_desktop_entry(*text);
        if (e && e->hidden) return turned_off_elsewhere(*sys);
    }
    return TurnedOn{};
}

}  // namespace tw::fix
