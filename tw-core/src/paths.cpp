/*
 * Works out the folders for data, installed binaries and temporary files, names release archives,
 * and finds the running executable. Environment variables are first copied into plain structs, so
 * the folder rules depend on nothing but their argument, and the no-argument forms read the
 * environment afresh at each call. The database and install paths both build on the data folder
 * and move with it. Nothing here creates a folder.
 */
#include "tw/paths.h"
#include "tw/text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tw {

std::string release_archive_name(std::string_view version) {
    return fmt::format("{}{}{}", program_names.archive_prefix, version, program_names.archive_suffix);
}

// Unset gives nullopt, but set to nothing gives an empty string; data_dir treats the two
// differently for LOCALAPPDATA.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

DataDirEnv DataDirEnv::from_process() {
    return DataDirEnv{
        .localappdata = env_value("LOCALAPPDATA"),
        .xdg_data_home = env_value("XDG_DATA_HOME"),
        .home = env_value("HOME"),
    };
}

std::filesystem::path data_dir(const DataDirEnv& env) {
    constexpr const char* folder = "tarnwick";
    // An empty LOCALAPPDATA still counts: the folder is then relative to the working folder.
    if (env.localappdata) return std::filesystem::path(*env.localappdata) / folder;
    // The base directory rules ignore relative values of XDG_DATA_HOME.
    if (env.xdg_data_home && std::filesystem::path(*env.xdg_data_home).is_absolute()) {
        return std::filesystem::path(*env.xdg_data_home) / folder;
    }
    // HOME=/home/u gives /home/u/.local/share/tarnwick; an empty HOME falls through to ./tarnwick.
    if (env.home && !env.home->empty()) return std::filesystem::path(*env.home) / ".local" / "share" / folder;
    return std::filesystem::path(".") / folder;
}

std::filesystem::path data_dir() { return data_dir(DataDirEnv::from_process()); }

std::filesystem::path default_db_path() { return data_dir() / "tw.db"; }

std::filesystem::path install_dir() { return data_dir() / "bin"; }

TempDirEnv TempDirEnv::from_process() {
    return TempDirEnv{
        .tmpdir = env_value("TMPDIR"),
        .tmp = env_value("TMP"),
        .temp = env_value("TEMP"),
        .tempdir = env_value("TEMPDIR"),
    };
}

std::filesystem::path temp_dir(const TempDirEnv& env) {
    // The first non-empty one wins: TMPDIR="" with TMP=/var/t gives /var/t.
    for (const auto* v : {&env.tmpdir, &env.tmp, &env.temp, &env.tempdir}) {
        if (*v && !(*v)->empty()) return std::filesystem::path(**v);
    }
    return "/tmp";
}

std::expected<std::filesystem::path, std::string> temp_folder() {
    const auto dir = temp_dir(TempDirEnv::from_process());
    std::error_code ec;
    // A path that exists but is no folder leaves ec clear, hence the ENOTDIR text below.
    if (!std::filesystem::is_directory(dir, ec)) {
        return std::unexpected(fmt::format("can't find the temporary folder: {}: {}", dir.string(),
                                           ec ? ec.message() : errno_text(ENOTDIR)));
    }
    return dir;
}

std::expected<std::filesystem::path, std::string> own_executable() {
    std::vector<char> buf(256);
    for (;;) {
        // readlink adds no terminator and cuts a long target silently, so n is the sole guide to
        // the length.
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            return std::unexpected(fmt::format("can't find the running program: {}", errno_text(errno)));
        }
        // A full buffer may mean the link was cut short.
        if (static_cast<std::size_t>(n) < buf.size()) {
            return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
        }
        // Doubling from 256 bytes reaches this limit of 1 MiB after 12 steps.
        if (buf.size() >= 1U << 20)
            return std::unexpected(std::string("can't find the running program: path too long"));
        buf.resize(buf.size() * 2);
    }
}

}  // namespace tw
