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

// A process id with the value it had before the change (priority class or memory priority).
using PidValue = std::pair<std::uint32_t, std::uint32_t>;

// The priority class of the program's processes was lowered; `pids` hold the classes before.
struct Priority {
    std::string name;  // image name as measured
    std::vector<PidValue> pids;

    friend bool operator==(const Priority&, const Priority&) = default;
};

// The memory priority of the program's processes was lowered; `pids` hold the levels before.
struct MemPriority {
    std::string name;
    std::vector<PidValue> pids;

    friend bool operator==(const MemPriority&, const MemPriority&) = default;
};

// The power scheme was switched from old to new.
struct PowerPlan {
    std::string old_guid;
    std::string old_name;
    std::string new_guid;
    std::string new_name;

    friend bool operator==(const PowerPlan&, const PowerPlan&) = default;
};

// A start-at-login entry was turned off.
struct Startup {
    std::string name;

    friend bool operator==(const Startup&, const Startup&) = default;
};

// One reversible change, with what it takes to undo it.
using Action = std::variant<Priority, MemPriority, PowerPlan, Startup>;

// The kind's name as the file writes it: "Priority", "MemPriority", "PowerPlan", "Startup".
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

// The history as the file holds it: two-space indent, no newline at the end; "[]" when empty.
// Floats are written in their shortest form at their own width with at least one decimal;
// a value that is not finite is written as 0.0.
std::string encode_batches(std::span<const Batch> batches);

// The batches of a whole file, or nothing when any part of it is not a history: a byte-order
// mark, text after the value, a member twice in one object, a missing or wrongly typed member,
// an unknown kind. Unknown members are skipped.
std::optional<std::vector<Batch>> decode_batches(std::string_view text);

// The recorded batches, oldest first; a missing, unreadable or malformed file is an empty history.
std::vector<Batch> load_batches(const std::filesystem::path& db_path);

// Replaces the history with `batches` through a temporary file renamed over it (mode 0600), so a
// failed save leaves the previous history as it was. An existing file that is not a readable
// history is first kept as fixes.json.unreadable, with one line on standard error saying so.
// Error: "can't write {}: {}"; the folder is not created.
std::expected<void, std::string> save_batches(const std::filesystem::path& db_path, std::span<const Batch> batches);

}  // namespace tw::fix
