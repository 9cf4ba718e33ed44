#pragma once
// Where tarnwick keeps its data, and the file names of its programs.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The one table of program file names. An update keeps each replaced program under its
// "kept" name until the new one is in place; the next start of `tw` deletes those copies.
struct ProgramNames {
    std::string_view cli;
    std::string_view gui;
    std::string_view cli_kept;
    std::string_view gui_kept;
    std::string_view archive_prefix;  // release archive: prefix, version, suffix
    std::string_view archive_suffix;
    std::string_view platform;  // the platform the suffix names, as messages show it
};
inline constexpr ProgramNames program_names{
    .cli = "tw",
    .gui = "tw-gui",
    .cli_kept = "tw.old",
    .gui_kept = "tw-gui.old",
    .archive_prefix = "tw-v",
    .archive_suffix = "-linux-x86_64.zip",
    .platform = "linux-x86_64",
};
static_assert(program_names.archive_suffix.substr(1, program_names.platform.size()) == program_names.platform);

// "tw-v0.5.1-linux-x86_64.zip" for version "0.5.1"; its entries are named cli and gui.
std::string release_archive_name(std::string_view version);

// The value of an environment variable of this process; absent when it is not set (set but empty
// gives ""). The folders below are all decided by such variables.
std::optional<std::string> env_value(const char* name);

// The environment variables that decide the data folder; absent means not set.
struct DataDirEnv {
    std::optional<std::string> localappdata;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;

    static DataDirEnv from_process();
};

// $LOCALAPPDATA/tarnwick when LOCALAPPDATA is set (even empty), else $XDG_DATA_HOME/tarnwick
// when that is absolute, else $HOME/.local/share/tarnwick, else ./tarnwick.
// Nothing is created or checked on disk.
std::filesystem::path data_dir(const DataDirEnv& env);
std::filesystem::path data_dir();

// The data folder's tw.db.
std::filesystem::path default_db_path();

// The data folder's bin subfolder, where install copies the programs.
std::filesystem::path install_dir();

// The environment variables that name the temporary folder, in the order they are asked;
// absent means not set.
struct TempDirEnv {
    std::optional<std::string> tmpdir;
    std::optional<std::string> tmp;
    std::optional<std::string> temp;
    std::optional<std::string> tempdir;

    static TempDirEnv from_process();
};

// The first of TMPDIR, TMP, TEMP and TEMPDIR that is set to something (an empty value counts as
// unset), else /tmp. Nothing is checked on disk.
std::filesystem::path temp_dir(const TempDirEnv& env);

// temp_dir of this process, which must be a folder; the error reads
// "can't find the temporary folder: {}".
std::expected<std::filesystem::path, std::string> temp_folder();

// The running program's executable, resolved through /proc/self/exe.
std::expected<std::filesystem::path, std::string> own_executable();

}  // namespace tw
