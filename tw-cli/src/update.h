#pragma once
// `tw update`: replaces both programs from the latest release.

#include <expected>
#include <filesystem>
#include <string>

namespace tw::update {

std::expected<void, std::string> cmd_update(const std::filesystem::path& db_path, bool check);

}  // namespace tw::update
