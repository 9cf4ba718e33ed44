#pragma once
// `tw update`: replaces both programs from the latest release.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli.h"

namespace tw::update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    friend auto operator<=>(const Version&, const Version&) = default;
};

// "major.minor.patch" after trimming white space and leading lower-case v's; a "-..." or "+..."
// suffix is ignored. Anything else is none.
std::optional<Version> parse_version(std::string_view text);

// The release's tag without its leading lower-case v's: what is shown, named and checked.
std::string release_version_text(std::string_view tag);

// Checks the latest release and, unless `--check`, downloads, verifies and installs it.
std::expected<void, std::string> cmd_update(const std::filesystem::path& db_path, const cli::command::Update& c);

}  // namespace tw::update
