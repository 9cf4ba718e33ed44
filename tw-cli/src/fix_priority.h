#pragma once
// Process priority for `tw fix`: nice values, set on every thread of a process. A process is
// only ever lowered when this user could set it back later, so no change is one-way.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fix_history.h"
#include "tw/platform/system_info.h"

namespace tw::fix {

inline constexpr int normal_nice = 0;
inline constexpr int lowered_nice = 10;

// The nice value every thread of the process has; absent when its threads differ or cannot be read.
std::optional<int> process_nice(std::uint32_t pid);

// Whether this process may raise `pid` to `nice`: CAP_SYS_NICE (in the initial user namespace,
// where the kernel checks it) or an RLIMIT_NICE of that process allowing it.
bool can_raise_to(std::uint32_t pid, int nice);

// The soft RLIMIT_NICE of `pid`: 20 minus the lowest nice value it may be raised to.
std::optional<std::uint64_t> nice_limit(std::uint32_t pid);

// The RLIMIT_NICE that lets a process be raised back to `nice`.
constexpr std::uint64_t limit_to_raise_to(int nice) { return static_cast<std::uint64_t>(20 - nice); }

// This user's processes of one program, found in a snapshot by name (whole name, ASCII
// case-insensitive). Other users' processes, kernel threads, and processes whose threads are
// not all at normal priority are passed over.
struct PriorityScan {
    std::vector<PidNice> lowerable;            // at nice 0, and could be set back after lowering
    std::size_t stuck = 0;                     // at nice 0, but could not be set back
    std::optional<std::uint64_t> stuck_limit;  // RLIMIT_NICE of the first of those, when readable
};
PriorityScan scan_priority(std::span<const platform::ProcessInfo> snapshot, std::string_view name);

// What happened to one recorded process.
enum class Outcome {
    changed,
    exited,   // gone, a zombie, or the pid now names another program or another user's process
    refused,  // the system did not allow it, or the process is not in the state recorded
};

// Lowers every thread of `pid` to nice 10, only when it is this user's process, still named
// `name`, still at `old_nice`, and could be set back. A refusal part way puts back what was done.
Outcome lower_priority(std::uint32_t pid, std::string_view name, int old_nice);

// Sets every thread of `pid` back to `old_nice`, only while it is this user's process named `name`.
Outcome restore_priority(std::uint32_t pid, std::string_view name, int old_nice);

}  // namespace tw::fix
