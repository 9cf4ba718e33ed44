#pragma once
// Power plans for `tw fix` through powerprofilesctl (power-profiles-daemon). Its three profiles
// stand for the Windows power schemes the history keeps; `powercfg` answers in the form of the
// Windows tool, so the scheme line is read the same way everywhere.

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::fix {

inline constexpr std::string_view power_tool = "powerprofilesctl";

struct PowerScheme {
    std::string_view profile;  // as powerprofilesctl names it
    std::string_view guid;     // the Windows scheme it stands for
    std::string_view name;
};

// The one table of profiles and schemes.
inline constexpr std::array<PowerScheme, 3> power_schemes{{
    {"power-saver", "a1841308-3541-4fab-bc81-f71556f20b4a", "Power saver"},
    {"balanced", "381b4222-f694-41f0-9685-ff5bb260df2e", "Balanced"},
    {"performance", "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", "High performance"},
}};

std::optional<PowerScheme> scheme_of_profile(std::string_view profile);
std::optional<PowerScheme> scheme_of_guid(std::string_view guid);  // letter case ignored

// Runs powerprofilesctl, found on `search_path` (a PATH value), with `args` and returns its
// standard output (invalid UTF-8 replaced). Errors: "couldn't run powerprofilesctl: {}" when it
// cannot be started; its standard error, trimmed, when it ends with another status than 0.
std::expected<std::string, std::string> run_power_tool(const std::vector<std::string>& args,
                                                       std::string_view search_path);

// The power-configuration tool: "/getactivescheme" answers
// "Power Scheme GUID: {guid}  ({name})\n" for the active profile; "/setactive" with a scheme's
// GUID switches to its profile and answers the tool's output. Errors are run_power_tool's, or
// name the profile or scheme that has no counterpart.
std::expected<std::string, std::string> powercfg(std::span<const std::string> args, std::string_view search_path);

}  // namespace tw::fix
