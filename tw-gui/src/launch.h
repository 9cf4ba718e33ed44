#pragma once
// The window's command line: which database, which page first, and an optional stretch of the
// recent past to explain at once.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "view.h"

namespace tw::gui {

struct LaunchOptions {
    std::filesystem::path db_path;
    std::optional<std::string> explain_text;  // the value of --explain as given, not trimmed
    std::optional<View> start_view;

    friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

// The page a --view or --tab name opens; names are exact and lower case.
std::optional<View> view_of_name(std::string_view name);

// Reads the arguments after the program's name from left to right: "--db", "--view" or "--tab",
// "--explain", each taking the next item as its value (never read as an option itself); the last
// occurrence wins and everything else is ignored without a message.
LaunchOptions parse_launch(std::span<const std::string> args, const std::filesystem::path& default_db);

}  // namespace tw::gui
