#pragma once
// The power profile for `tw fix`, read and set with powerprofilesctl (power-profiles-daemon),
// by the names that tool gives its profiles.

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace tw::fix {

inline constexpr std::string_view power_tool = "powerprofilesctl";
inline constexpr std::string_view power_saver = "power-saver";
inline constexpr std::string_view balanced = "balanced";
inline constexpr std::array<std::string_view, 3> power_profiles{power_saver, balanced, "performance"};

// The active profile as `powerprofilesctl get` prints it, trimmed. Errors: "couldn't run
// powerprofilesctl: {}" when it cannot be started (none on `search_path`, a PATH value); its
// standard error, trimmed, when it ends with another status than 0.
std::expected<std::string, std::string> active_profile(std::string_view search_path);

// `powerprofilesctl set {profile}`, for one of power_profiles only. Errors as active_profile's.
std::expected<void, std::string> set_profile(std::string_view profile, std::string_view search_path);

}  // namespace tw::fix
