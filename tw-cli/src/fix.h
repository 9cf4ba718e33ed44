#pragma once
// `tw fix`: safe, reversible changes with their measured effect.

#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace tw::fix {

// The database path only places fixes.json beside the database file.
std::expected<void, std::string> cmd_fix(const std::filesystem::path& db_path, bool undo, bool yes, bool dry_run,
                                         std::span<const std::string> only);

}  // namespace tw::fix
