#pragma once
// `tw feedback`: judges the last answer, or summarises or exports the judgements.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tw::cli {

std::expected<void, std::string> cmd_feedback(const std::filesystem::path& db_path,
                                              const std::optional<std::string>& verdict,
                                              const std::optional<std::string>& note, bool summary,
                                              bool export_json);

}  // namespace tw::cli
