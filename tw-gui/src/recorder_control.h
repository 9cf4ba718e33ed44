#pragma once
// The recorder as the window sees it: whether it runs, and starting or stopping it by running
// `tw` as a user would from a terminal.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw::gui {

// A child that hangs must not freeze the window for good.
inline constexpr std::chrono::milliseconds recorder_command_limit{30'000};

// Whether the recorder of this database runs, by the same rule as `tw status` and `tw stop`.
// Every problem means no.
bool recorder_running(const std::filesystem::path& db_path);

// Runs `cli --db DB start --quiet` for the command "start" and `cli --db DB stop` for any other,
// with no standard input and both output pipes read together, waiting at most `limit` (the
// child and whatever it started in its process group are then killed). Returns the status line:
// "Recording started" / "Recording stopped", or "Couldn't {command} the recorder: {why}".
std::string run_recorder_command(const std::filesystem::path& cli, const std::filesystem::path& db_path,
                                 std::string_view command, std::chrono::milliseconds limit = recorder_command_limit);

}  // namespace tw::gui
