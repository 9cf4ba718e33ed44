#pragma once
// Start-at-login entries for `tw fix`: XDG autostart desktop entries. The user's folder comes
// first and a file there hides a system file of the same name. Turning an entry off writes the
// user's file with Hidden=true and a note of what it held before, so turning it on again gives
// back the previous file (or no file). System files are only ever read.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::fix {

struct AutostartDirs {
    std::optional<std::filesystem::path> user;  // $XDG_CONFIG_HOME/autostart or ~/.config/autostart
    std::vector<std::filesystem::path> system;  // each $XDG_CONFIG_DIRS/autostart, most important first
    std::vector<std::string> desktops;          // this session's desktops ($XDG_CURRENT_DESKTOP)
    std::string search_path;                    // PATH, where a TryExec program is looked for

    // Every field has a default, so that designated initializers may name any few of them.
    struct Env {
        std::optional<std::string> xdg_config_home{};
        std::optional<std::string> xdg_config_dirs{};
        std::optional<std::string> home{};
        std::optional<std::string> xdg_current_desktop{};  // names separated by ':'
        std::optional<std::string> path{};
    };
    // Relative folders are ignored, as the base directory rules say; no XDG_CONFIG_DIRS (or an
    // empty one) means /etc/xdg.
    static AutostartDirs from(const Env& env);
    static AutostartDirs from_process();
};

// One plain file name ending in ".desktop" (with something before it): no folder, no "/".
bool autostart_entry_name(std::string_view name);

// What a desktop entry's [Desktop Entry] group says about starting at login. Of a key given
// twice the last counts; localised keys (Name[de]) are other keys.
struct DesktopEntry {
    std::string name{};  // Name, its escapes decoded; empty when there is none
    bool hidden = false;
    std::optional<std::vector<std::string>> only_show_in{};
    std::optional<std::vector<std::string>> not_show_in{};
    bool gnome_autostart_enabled = true;  // X-GNOME-Autostart-enabled
    std::string try_exec{};               // empty when there is none

    friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};
// Absent when the text has no [Desktop Entry] group.
std::optional<DesktopEntry> read_desktop_entry(std::string_view text);

// Whether the entry starts at login in a session of `desktops`: not hidden, shown in one of
// them (no desktop at all shows no OnlyShowIn entry), not switched off for GNOME, and its
// TryExec program (looked for on `search_path` unless absolute) there and executable.
bool starts_in_session(const DesktopEntry& entry, std::span<const std::string> desktops, std::string_view search_path);

struct AutostartEntry {
    std::string file;  // e.g. "nextcloud.desktop"
    std::string name;  // its Name, empty when it has none
    bool starts = false;

    friend bool operator==(const AutostartEntry&, const AutostartEntry&) = default;
};

// The entries, each by the file that decides it, in file name order, and whether it starts at
// login in this session. Our own tarnwick.desktop, names that are not valid UTF-8 and files
// that are not desktop entries are left out.
std::vector<AutostartEntry> autostart_entries(const AutostartDirs& dirs);

// The text with Hidden=true and a note of the previous Hidden line (or that there was none, or,
// with `copied`, that the file is a copy of a system entry). The error completes "{path} ...".
std::expected<std::string, std::string> hide_entry(std::string_view text, bool copied);

// What turning an entry on again does with the user's file.
struct Unhide {
    enum class Kind { not_ours, remove_copy, rewrite };
    Kind kind = Kind::not_ours;
    // For rewrite: the file as it was before. For remove_copy: the copy without the two lines
    // hide_entry added, for when it was edited since and is kept.
    std::string text;
};
// Reads the note that hide_entry left; an error (completing "{path} ...") when the file was
// changed around it since.
std::expected<Unhide, std::string> unhide_entry(std::string_view text);

// Turns the entry off through the user's file. Errors name the entry or the file.
std::expected<void, std::string> disable_autostart(const AutostartDirs& dirs, std::string_view name);

// What turning an entry on again did.
struct TurnedOn {
    // The user's copy of a system entry that differs from what turning it off wrote (edited
    // since, or the system's entry changed): kept, and on again, instead of removed.
    std::optional<std::filesystem::path> kept_copy;
};
struct AutostartError {
    std::string text;
    bool may_pass = false;  // the system refused a read or write; trying again later may work
};

// Gives back what disable_autostart changed; succeeds also when the entry already starts.
std::expected<TurnedOn, AutostartError> enable_autostart(const AutostartDirs& dirs, std::string_view name);

}  // namespace tw::fix
