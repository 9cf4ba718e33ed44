#pragma once
// The fix history file fixes.json beside the database: every batch of changes `tw fix` made, so
// `tw fix --undo` can reverse the newest one in a later run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fix_measure.h"

namespace tw::fix {

// A process id with its nice value before the change.
using PidNice = std::pair<std::uint32_t, int>;

// Every thread of the program's processes was lowered to nice 10; `pids` hold the nice values
// before.
struct Priority {
    std::string name;  // the program's name as measured
    std::vector<PidNice> pids;

    friend bool operator==(const Priority&, const Priority&) = default;
};

// The power profile was switched, both named as powerprofilesctl names them ("power-saver").
struct PowerPlan {
    std::string old_profile;
    std::string new_profile;

    friend bool operator==(const PowerPlan&, const PowerPlan&) = default;
};

// An autostart entry was turned off.
struct Startup {
    std::string name;  // its file name, e.g. "nextcloud.desktop"

    friend bool operator==(const Startup&, const Startup&) = default;
};

// One reversible change, with what it takes to undo it.
using Action = std::variant<Priority, PowerPlan, Startup>;

// The kind's name as the file writes it: "Priority", "PowerPlan", "Startup".
std::string_view kind_name(const Action& action);

// One run's changes, in the order they were applied, with the watch before and after.
struct Batch {
    std::int64_t ts = 0;  // unix seconds, UTC, when recorded
    std::vector<Action> actions;
    Measure before;
    std::optional<Measure> after;

    friend bool operator==(const Batch&, const Batch&) = default;
};

// fixes.json in the database file's folder: the path with its file name replaced; a path that
// names no file (a root, a folder ending in "/", ".", "..") gets "fixes.json" appended instead.
std::filesystem::path history_path(const std::filesystem::path& db_path);

// A history this large is not read: far more than years of use write, and reading a damaged or
// planted file of any size would take memory without bound.
inline constexpr std::uintmax_t max_history_bytes = 4U << 20;
inline constexpr std::string_view max_history_text = "4 MiB";

// The history as the file holds it: two-space indent, no newline at the end; "[]" when empty.
// Floats are written in their shortest form at their own width with at least one decimal;
// a value that is not finite is written as 0.0.
std::string encode_batches(std::span<const Batch> batches);

// The batches of a whole file, or nothing when any part of it is not a history: a byte-order
// mark, text after the value, a member twice in one object, a missing or wrongly typed member,
// an unknown kind, nesting deeper than a history has. Unknown members are skipped. Actions
// written by earlier versions (priority classes, power scheme identifiers) are read too.
std::optional<std::vector<Batch>> decode_batches(std::string_view text);

// Why the history could not be loaded.
struct LoadFailure {
    // The file is there but holds no history that can be read (cut short, damaged, too large, not
    // a plain file): keep_aside moves it out of the way. Otherwise the system refused the read.
    bool damaged = false;
    std::string text;  // a sentence naming the file
};

// The recorded batches, oldest first; no file at all is an empty history.
std::expected<std::vector<Batch>, LoadFailure> load_batches(const std::filesystem::path& db_path);

// Moves a history that cannot be read to fixes.json.unreadable, or .unreadable.2, .3, ... when
// that is taken, never over an earlier one. Returns the new path; the error is a sentence.
std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& db_path);

// Replaces the history with `batches` through a temporary file renamed over it (mode 0600), so a
// failed save leaves the previous history as it was. The folder is created (0700) when missing.
// Error: "can't write {}: {}".
std::expected<void, std::string> save_batches(const std::filesystem::path& db_path, std::span<const Batch> batches);

}  // namespace tw::fix
