#pragma once
// What `tw install` and `tw uninstall` set up for the current user: the program copied into the
// install folder (tw/paths.h: install_dir), that folder on the user's PATH through a marked block
// in the start file that the login shell reads, a link in ~/.local/bin when that folder is on the
// PATH already, and an XDG autostart entry that starts recording at login.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::install {

// ---- PATH entries -------------------------------------------------------------------------------

// PATH entries are separated by ':'; the empty text is one empty entry.
std::vector<std::string> split_path_list(std::string_view text);
std::string join_path_list(const std::vector<std::string>& entries);

// The form in which two entries are compared: white space trimmed at both ends, every trailing
// '/' and '\' removed, then full Unicode lower-casing.
std::string path_entry_key(std::string_view entry);

// The entries, in order and unchanged, whose key differs from the folder's key.
std::vector<std::string> path_entries_except(const std::vector<std::string>& entries, std::string_view folder);

// Whether some entry of the list names the folder (same key).
bool path_lists_folder(std::string_view text, std::string_view folder);

// The list with the folder appended: trailing ':' removed first; an empty list becomes the folder.
std::string path_with_folder(std::string_view text, std::string_view folder);

// ---- The user PATH block in a login shell's start file ------------------------------------------

// The value of the marked block in the text of a profile: nullopt when there is no block; an
// error text when there is one that tw could not have written.
std::expected<std::optional<std::string>, std::string> profile_path_value(std::string_view profile);

// The profile text with the block set to `value` (added at the end when missing, removed when
// `value` is empty). Every byte outside the block stays as it was. A block added to a file that
// does not exist yet says that install made the file, and keeps saying so when it is replaced.
std::expected<std::string, std::string> profile_with_path_value(std::string_view profile, std::string_view value,
                                                                bool file_exists = true);

// Whether the profile's block says that install made the file for it.
bool profile_made_for_block(std::string_view profile);

// What decides which start file a login shell reads.
struct LoginEnv {
    std::optional<std::string> home;
    std::optional<std::string> shell;  // $SHELL, else the user's shell in the password database

    static LoginEnv from_process();
};

// The start file of the login shell: ~/.zprofile for zsh; for bash, and when the shell is not
// known, ~/.bash_profile or else ~/.bash_login when one exists (bash then never reads
// ~/.profile), else ~/.profile; ~/.profile for every other shell. An error without HOME.
std::expected<std::filesystem::path, std::string> login_profile(const LoginEnv& env);

// Every start file that install may have put its block in, for uninstall.
std::vector<std::filesystem::path> login_profiles(const std::filesystem::path& home);

// The user's own PATH additions, stored as the marked block of one profile file.
class UserPath {
public:
    explicit UserPath(std::filesystem::path profile) : profile_(std::move(profile)) {}

    const std::filesystem::path& profile() const { return profile_; }

    // The block's value; empty when the file or the block is missing. A file that exists but
    // cannot be read, or a damaged block, is an error, so a caller never writes over it.
    std::expected<std::string, std::string> read() const;

    // Rewrites the file through a temporary file and a rename, keeping every byte outside the
    // block and the file's permissions; an empty value removes the block, and with it a file
    // that install made and nothing else has been put in. A linked profile is written where the
    // link leads (made there if missing), and a read-only one is refused. Errors read
    // "couldn't update PATH: {}".
    std::expected<void, std::string> write(std::string_view value) const;

private:
    std::filesystem::path profile_;
};

// ---- The link in ~/.local/bin -------------------------------------------------------------------

// ~/.local/bin/tw, when ~/.local/bin is one of the entries of `search_path` (a PATH value):
// a link there makes `tw` usable at once. Absent otherwise.
std::optional<std::filesystem::path> link_on_path(const std::filesystem::path& home, std::string_view search_path);

// Makes `link` a symbolic link to `program` (its folder too, when missing). True when the link
// is there now; a file or another link in its place is left alone (false).
bool make_link(const std::filesystem::path& link, const std::filesystem::path& program);

// Deletes `link` only when it is a symbolic link to `program`; true when it did.
bool remove_link(const std::filesystem::path& link, const std::filesystem::path& program);

// Whether a shell with this PATH runs `program` for `name`.
bool path_runs(std::string_view name, std::string_view search_path, const std::filesystem::path& program);

// ---- Start at login -----------------------------------------------------------------------------

// One argument of a desktop entry's Exec key, in double quotes, escaped as the file must hold it.
std::string desktop_exec_arg(std::string_view arg);

// The whole autostart entry that runs `program start --quiet` at login.
std::string autostart_entry(const std::filesystem::path& program);

struct AutostartEnv {
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> home;

    static AutostartEnv from_process();
};

// $XDG_CONFIG_HOME/autostart (when absolute), else $HOME/.config/autostart; nullopt without HOME.
std::optional<std::filesystem::path> autostart_dir(const AutostartEnv& env);
std::optional<std::filesystem::path> autostart_dir();

// The entry's file name in the autostart folder.
inline constexpr std::string_view autostart_file_name = "tarnwick.desktop";

// Creates the folder when missing and writes the entry through a temporary file and a rename.
// Errors: "couldn't open {} to set up start at login: {}", "couldn't set up start at login: {}".
std::expected<void, std::string> set_autostart(const std::filesystem::path& dir, const std::filesystem::path& program);

// Deletes the entry; true only when a file was deleted.
bool remove_autostart(const std::filesystem::path& dir);

// ---- The program ------------------------------------------------------------------------------

// Copies `from` to `to` through a temporary file beside `to`, flushed and renamed into place, so a
// running copy of the old program is never written in place. The result is executable.
// Error: "can't copy to {}: {}".
std::expected<void, std::string> copy_program(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tw::install
