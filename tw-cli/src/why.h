#pragma once
// `tw why`: explains a recorded moment and logs the answer.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw::cli {

std::expected<void, std::string> cmd_why(const std::filesystem::path& db_path, std::string_view when,
                                         std::string_view span);

}  // namespace tw::cli
