#pragma once
// Making and undoing the changes of `tw fix`: process priority through nice values, the power
// profile through powerprofilesctl, start-at-login entries through XDG autostart files.

#include <expected>
#include <optional>
#include <string>

#include "fix_autostart.h"
#include "fix_history.h"

namespace tw::fix {

// Where the changes are made. from_process reads the environment; tests point it elsewhere.
struct Levers {
    AutostartDirs autostart;
    std::string search_path;  // PATH, where powerprofilesctl is looked for

    static Levers from_process();
};

// Makes the change. A priority change succeeds when at least one process was lowered; the
// action is then recorded as it is, with every pair. Errors are short sentences.
std::expected<void, std::string> apply(const Action& action, const Levers& levers);

// What undoing a recorded change did.
struct Undone {
    // What to tell the user: done (a priority undo always says how many processes it restored),
    // or why not.
    std::expected<std::string, std::string> said;
    // What is still to undo because the system refused it, so a later undo can try again: the
    // processes whose priority could not be set back, or the whole change. Processes that have
    // exited and entries changed by someone else since are not.
    std::optional<Action> left;
};
Undone undo(const Action& action, const Levers& levers);

}  // namespace tw::fix
