#pragma once
// `tw status`: what has been recorded.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "cli.h"
#include "tw/db.h"

namespace tw::cli {

std::expected<void, std::string> cmd_status(const std::filesystem::path& db_path, const command::Status& c);

// The lines after "Size:", from what is recorded and the current unix second.
std::string status_lines(const db::SampleSpan& span, std::int64_t now);

}  // namespace tw::cli
