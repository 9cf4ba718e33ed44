#pragma once
// Short, stable names for the kind of a finding, derived from its title.

#include <span>
#include <string>
#include <string_view>

namespace tw {

enum class CauseId {
    cpu_hog,
    cpu_saturated,
    memory,
    memory_squeeze,
    cpu_throttle,
    battery_saver,
    battery_low,
    gpu_throttle,
    gpu_busy,
    gpu_hot,
    hot,
    disk_heavy,
    disk_slow,
    cpu_spike,
    disk_stall,
    stall,
    other,
    no_cause,  // an answer without findings; never the id of a title
};

// The id as stored and printed, e.g. "cpu_hog". The text is static.
std::string_view cause_id_text(CauseId id);

// The first matching test wins; matching is case-sensitive and byte-wise.
CauseId cause_id_of_title(std::string_view title);

// An answer is classified by its best (first) title; no titles means no cause.
CauseId cause_id_of_answer(std::span<const std::string> titles);

}  // namespace tw
