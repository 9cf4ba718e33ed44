#pragma once
// `tw status`: what has been recorded.

#include <expected>
#include <filesystem>
#include <string>

namespace tw::cli {

std::expected<void, std::string> cmd_status(const std::filesystem::path& db_path);

}  // namespace tw::cli
