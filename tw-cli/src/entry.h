#pragma once
// The entry of `tw`: start-up clean-up, parsing, dispatch and the exit status.

#include <expected>
#include <filesystem>
#include <string>

#include "cli.h"

namespace tw::cli {

// The whole program: 0 on success (also after help and version), 1 when the command returns
// an error (printed as "tw: {}"), 2 for usage errors.
int main_entry(int argc, char** argv);

// Hands the command to its handler.
std::expected<void, std::string> dispatch(const CliCommand& command, const std::filesystem::path& db_path);

}  // namespace tw::cli
