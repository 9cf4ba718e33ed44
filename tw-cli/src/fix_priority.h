#pragma once
// Process priority for `tw fix`. The history keeps the Windows priority classes; here each class
// stands for one nice value, set on every thread of the process. A process is only ever lowered
// when this user could set it back later, so no change is one-way.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fix_history.h"
#include "tw/platform/system_info.h"

namespace tw::fix {

inline constexpr std::uint32_t normal_priority_class = 0x20;
inline constexpr std::uint32_t below_normal_priority_class = 0x4000;

struct ClassNice {
    std::uint32_t priority_class;
    int nice;
};

// The one table of priority classes and the nice values they stand for.
inline constexpr std::array<ClassNice, 6> priority_classes{{
    {0x40, 19},    // idle
    {0x4000, 10},  // below normal
    {0x20, 0},     // normal
    {0x8000, -5},  // above normal
    {0x80, -10},   // high
    {0x100, -20},  // realtime
}};

std::optional<int> nice_of_class(std::uint32_t priority_class);
std::optional<std::uint32_t> class_of_nice(int nice);

// The nice value every thread of the process has; absent when its threads differ or cannot be read.
std::optional<int> process_nice(std::uint32_t pid);

// Whether this process may raise `pid` to `nice`: CAP_SYS_NICE (in the initial user namespace,
// where the kernel checks it) or an RLIMIT_NICE of that process allowing it.
bool can_raise_to(std::uint32_t pid, int nice);

// (pid, class) for each process of the snapshot named `name` (whole name, ASCII case-insensitive)
// that belongs to this user, whose threads share a nice value of the table, and that could be set
// back after lowering. Others are passed over silently.
std::vector<PidValue> read_priority(std::span<const platform::ProcessInfo> snapshot, std::string_view name);

// What happened to one recorded process.
enum class Outcome {
    changed,
    exited,   // gone, a zombie, or the pid now names another program or another user's process
    refused,  // the system did not allow it, or the process is not in the state recorded
};

// Lowers every thread of `pid` to below normal, only when it is this user's process, still named
// `name`, still at `old_class`, and could be set back. A refusal part way puts back what was done.
Outcome lower_priority(std::uint32_t pid, std::string_view name, std::uint32_t old_class);

// Sets every thread of `pid` back to `old_class`, only while it is this user's process named `name`.
Outcome restore_priority(std::uint32_t pid, std::string_view name, std::uint32_t old_class);

// Memory priority: Linux has no per-process setting an ordinary user can change, so nothing is
// read and nothing can be set.
std::vector<PidValue> read_memory_priority(std::span<const platform::ProcessInfo> snapshot, std::string_view name);

}  // namespace tw::fix
