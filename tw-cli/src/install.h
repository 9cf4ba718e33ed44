#pragma once
// `tw install` and `tw uninstall`.

#include <expected>
#include <filesystem>
#include <string>

#include "cli.h"

namespace tw::cli {

std::expected<void, std::string> cmd_install(const std::filesystem::path& db_path, const command::Install& c);

std::expected<void, std::string> cmd_uninstall(const std::filesystem::path& db_path, const command::Uninstall& c);

}  // namespace tw::cli
