#pragma once
// Putting a verified release into effect: the program taken out of the archive, staged in a
// private folder and asked for its version, then swapped in for the running one (the old one
// kept as tw.old), with the recorder stopped and restarted; then the desktop window beside it in
// the same way.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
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

// The steps of replacing one program file, in order. Its name holds a program throughout, so a
// kill at any point leaves one that runs: the new content is written and flushed beside it
// (update_leftovers.h: fresh_name), the old one is kept under the kept name as a hard link (a
// copy where links cannot be made) and flushed, and only then is the new file renamed over the
// target, which Linux allows while the old program runs.
enum class SwapStep { created, written, kept, replaced };

struct SwapFailure {
    SwapStep step;  // the step that failed
    int error;      // its errno value
};

// Replaces `target` with `bytes` (mode 0755), keeping the old file as `kept`. On failure the
// target is as it was and the fresh file is gone. `after` hears of each step once it is done.
std::expected<void, SwapFailure> swap_in(const std::filesystem::path& target, const std::filesystem::path& kept,
                                         std::string_view bytes, const std::function<void(SwapStep)>& after = {});

// Stages `program` in the staging folder, checks that it reports "tw {version}", and replaces the
// running executable with it, stopping and restarting the recorder of `db_path` around the swap.
// Prints its progress. The staging folder is "tw-update-{pid}" in the temporary folder; it is
// removed at the end whenever it was made or taken here, and those of earlier updates that died
// are removed first (update_leftovers.h). The staged program has 10 seconds to tell its version.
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
