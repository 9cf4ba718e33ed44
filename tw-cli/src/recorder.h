#pragma once
// Recording in the foreground and the background, and stopping the recorder.

#include <expected>
#include <filesystem>
#include <string>

#include "cli.h"

namespace tw::cli {

// `tw run`: records until the stop flag is set.
std::expected<void, std::string> cmd_run(const std::filesystem::path& db_path, const command::Run& c);

// `tw start`: launches `tw --db <db> run ...` in the background and waits until it is up.
std::expected<void, std::string> cmd_start(const std::filesystem::path& db_path, const command::Start& c);

// `tw stop`: stop_recorder, not quiet.
std::expected<void, std::string> cmd_stop(const std::filesystem::path& db_path, const command::Stop& c);

// Ends the recorder of this database, if one is alive.
std::expected<void, std::string> stop_recorder(const std::filesystem::path& db_path, bool quiet);

}  // namespace tw::cli
