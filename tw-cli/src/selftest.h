#pragma once
// `tw selftest`: cause real slowdowns on this machine and check that the explanations name them.
// The run itself is thin; what it decides is in selftest_logic.h, its load workers in
// selftest_worker.h.

#include <expected>
#include <filesystem>
#include <string>

#include "cli.h"

namespace tw::selftest {

// `tw selftest [--only ...] [--memory]`. The database path only tells whether its recorder runs.
std::expected<void, std::string> cmd_selftest(const std::filesystem::path& db_path, const cli::command::Selftest& c);

}  // namespace tw::selftest
