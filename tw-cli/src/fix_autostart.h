#pragma once
// Start-at-login entries for `tw fix`: XDG autostart desktop entries. The user's folder comes
// first and a file there hides a system file of the same name. Turning an entry off writes the
// user's file with Hidden=true and a note of what it held before, so turning it on again gives
// back the exact previous file (or no file). System files are only ever read.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::fix {

struct AutostartDirs {
    std::optional<std::filesystem::path> user;  // $XDG_CONFIG_HOME/autostart or ~/.config/autostart
    std::vector<std::filesystem::path> system;  // each $XDG_CONFIG_DIRS/autostart, most important first

    struct Env {
        std::optional<std::string> xdg_config_home;
        std::optional<std::string> xdg_config_dirs;
        std::optional<std::string> home;
    };
    // Relative folders are ignored, as the base directory rules say; no XDG_CONFIG_DIRS (or an
    // empty one) means /etc/xdg.
    static AutostartDirs from(const Env& env);
    static AutostartDirs from_process();
};

// One plain file name ending in ".desktop" (with something before it): no folder, no "/".
bool autostart_entry_name(std::string_view name);

struct AutostartEntry {
    std::string name;  // file name, e.g. "nextcloud.desktop"
    bool hidden = false;

    friend bool operator==(const AutostartEntry&, const AutostartEntry&) = default;
};

// The entries that start at login or are turned off, each by the file that decides it, in name
// order. Our own tarnwick.desktop, names that are not valid UTF-8 and files that are not desktop
// entries are left out.
std::vector<AutostartEntry> autostart_entries(const AutostartDirs& dirs);

// Whether a desktop entry's text says Hidden=true; absent when it has no [Desktop Entry] group.
std::optional<bool> desktop_entry_hidden(std::string_view text);

// The text with Hidden=true and a note of the previous Hidden line (or that there was none, or,
// with `copied`, that the file is a copy of a system entry). The error completes "{path} ...".
std::expected<std::string, std::string> hide_entry(std::string_view text, bool copied);

// What turning an entry on again does with the user's file.
struct Unhide {
    enum class Kind { not_ours, remove_file, rewrite };
    Kind kind = Kind::not_ours;
    std::string text;  // for rewrite: the file as it was before
};
// Reads the note that hide_entry left; an error (completing "{path} ...") when the file was
// changed around it since.
std::expected<Unhide, std::string> unhide_entry(std::string_view text);

// Turns the entry off through the user's file. Errors name the entry or the file.
std::expected<void, std::string> disable_autostart(const AutostartDirs& dirs, std::string_view name);

// Gives back what disable_autostart changed; succeeds also when the entry already starts.
std::expected<void, std::string> enable_autostart(const AutostartDirs& dirs, std::string_view name);

}  // namespace tw::fix
