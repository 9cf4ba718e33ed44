#pragma once
// `tw status`: what has been recorded, and whether the recorder is writing it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli.h"
#include "tw/db.h"

namespace tw::cli {

std::expected<void, std::string> cmd_status(const std::filesystem::path& db_path, const command::Status& c);

// What the pid file says of the running recorder, when one runs.
struct RunningRecorder {
    std::uint32_t pid = 0;
    // Its last write failed, with SQLite's result code (0: none to tell).
    std::optional<int> write_failure;
};

// The lines after "Size:", from what is recorded, the current unix second and the recorder.
std::string status_lines(const db::SampleSpan& span, std::int64_t now,
                         const std::optional<RunningRecorder>& recorder = std::nullopt);

// Whether there is no database file at the path (nothing there, or a link that leads nowhere).
// The commands that only read say so instead of opening it, which would create it.
bool no_database_at(const std::filesystem::path& db_path);

// What they say: the Database line and the advice to start recording.
std::string no_database_text(const std::filesystem::path& db_path);

}  // namespace tw::cli
