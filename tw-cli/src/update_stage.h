#pragma once
// Putting a verified release into effect: the program taken out of the archive, staged in a
// private folder and asked for its version, then swapped in for the running one (kept as
// tw.old and put back when writing the new one fails), with the recorder stopped and restarted;
// then the desktop window beside it in the same way.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::update {

inline constexpr std::size_t largest_entry = 64 * 1024 * 1024;

// The content of the first entry, in central-directory order, whose name is a safe relative path
// (not absolute, never above the archive's root) ending in `name`; none when no entry matches.
// Errors: "the download isn't a valid zip: {}", or the zip reader's own text for an entry that
// cannot be opened or read (encrypted, damaged, a failed CRC) and for one over 64 MiB.
std::expected<std::optional<std::string>, std::string> unzip_entry(std::string_view archive, std::string_view name);

// Stages `program` in the staging folder, checks that it reports "tw {version}", and replaces the
// running executable with it, stopping and restarting the recorder of `db_path` around the swap.
// Prints its progress. The staging folder is "tw-update-{pid}" in the temporary folder; it is
// removed at the end whenever it was made or taken here.
std::expected<void, std::string> install(const std::filesystem::path& db_path, std::string_view program,
                                         std::string_view version);

// Replaces the desktop window beside the program (only a regular file of that name) with the
// archive's copy. Prints its own outcome and never fails.
void install_gui(const std::filesystem::path& program_dir, std::string_view archive);

// One line of progress on standard output.
void say(const std::string& line);

// Text that came over the network, safe to put on a terminal.
std::string shown(std::string_view s);

}  // namespace tw::update
