#pragma once
// Finding the command-line program `tw`, which the window runs to start and stop the recorder.

#include <filesystem>
#include <optional>
#include <string>

namespace tw::gui {

// `tw` beside the window's own executable when that is a file (links followed, a folder does not
// count); else the first folder of the PATH value (split at ':') holding a file named `tw`, an
// empty element standing for the current folder. The file found is not run or examined further.
std::optional<std::filesystem::path> find_cli_program(const std::optional<std::filesystem::path>& own_exe,
                                                      const std::optional<std::string>& path_env);

// The same for this process: /proc/self/exe and $PATH.
std::optional<std::filesystem::path> find_cli_program();

}  // namespace tw::gui
