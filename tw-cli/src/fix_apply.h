#pragma once
// Making and undoing the changes of `tw fix`: process priority through nice values, power plans
// through powerprofilesctl, start-at-login entries through XDG autostart files. Memory priority
// has no counterpart here: it is never offered, and a recorded one cannot be undone.

#include <expected>
#include <string>

#include "fix_autostart.h"
#include "fix_history.h"

namespace tw::fix {

inline constexpr std::string_view no_memory_priority = "memory priority isn't available on this system";

// Where the changes are made. from_process reads the environment; tests point it elsewhere.
struct Levers {
    AutostartDirs autostart;
    std::string search_path;  // PATH, where powerprofilesctl is looked for

    static Levers from_process();
};

// Makes the change. A priority change succeeds when at least one process was lowered; the
// action is then recorded as it is, with every pair. Errors are short sentences.
std::expected<void, std::string> apply(const Action& action, const Levers& levers);

// Undoes a recorded change and says what was done. A priority undo always succeeds: its message
// counts the processes restored, and says whether the rest exited or were refused.
std::expected<std::string, std::string> undo(const Action& action, const Levers& levers);

}  // namespace tw::fix
