#pragma once
// `tw blame`: which programs cost the most over the recorded days.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tw::cli {

std::expected<void, std::string> cmd_blame(const std::filesystem::path& db_path, std::int64_t days);

}  // namespace tw::cli
