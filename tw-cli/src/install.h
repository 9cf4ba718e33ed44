#pragma once
// `tw install` and `tw uninstall`.

#include <expected>
#include <filesystem>
#include <string>

namespace tw::cli {

std::expected<void, std::string> cmd_install(const std::filesystem::path& db_path, bool no_autostart, bool no_start);

std::expected<void, std::string> cmd_uninstall(const std::filesystem::path& db_path, bool purge);

}  // namespace tw::cli
