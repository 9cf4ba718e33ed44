/*
 * Carries out an action and takes it back again. Both apply and undo dispatch on the kind of
 * action, to process priorities, the power profile or an autostart entry, and Levers gives the
 * folders and the search path for the last two. What undo needs, such as old nice values or the
 * old profile, travels inside the action, so no state is kept between the calls. Its answer pairs
 * a sentence for the user with whatever part of the action is worth another try.
 */
#include "fix_apply.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "fix_power.h"
#include "fix_priority.h"
#include "tw/overloaded.h"
#include "tw/paths.h"

namespace tw::fix {

namespace {

std::expected<void, std::string> apply_priority(const Priority& a) {
    std::size_t lowered = 0;
    for (const auto& [pid, old_nice] : a.pids) {
        if (lower_priority(pid, a.name, old_nice) == Outcome::changed) ++lowered;
    }
    // An empty pid list fails here as well, since it also leaves the count at zero.
    if (lowered == 0) return std::unexpected(std::string("the system refused every process"));
    return {};
}

Undone undo_priority(const Priority& a) {
    std::size_t restored = 0;
    Priority refused{a.name, {}};
    for (const auto& pair : a.pids) {
        switch (restore_priority(pair.first, a.name, pair.second)) {
            case Outcome::changed: ++restored; break;
            case Outcome::refused: refused.pids.push_back(pair); break;
            case Outcome::exited: break;
        }
    }
    // The exited ones follow from the other two counts: of 5 pids with 2 restored and 1 refused, 2
    // have exited, and the text ends in "; the system refused 1, the rest have exited".
    const std::size_t exited = a.pids.size() - restored - refused.pids.size();
    std::string rest;
    if (!refused.pids.empty() && exited > 0) {
        rest = fmt::format("; the system refused {}, the rest have exited", refused.pids.size());
    } else if (!refused.pids.empty()) {
        rest = "; the system refused the rest";
    } else if (exited > 0) {
        rest = "; the rest have exited";
    }
    Undone out{fmt::format("restored the priority of {} of {} {} process(es){}", restored, a.pids.size(), a.name, rest),
               std::nullopt};
    if (!refused.pids.empty()) out.left = std::move(refused);
    return out;
}

Undone undo_startup(const Startup& a, const Levers& levers) {
    auto r = enable_autostart(levers.autostart, a.name);
    // may_pass decides whether the whole action is handed back: a failed read or write leaves it
    // to undo later, a file changed by someone else ends it.
    if (!r)
        return Undone{std::unexpected(r.error().text), r.error().may_pass ? std::optional<Action>(a) : std::nullopt};
    std::string said = fmt::format("\"{}\" will start at login again", a.name);
    if (r->kept_copy) said += fmt::format("; kept {}, which differs from the system's entry", r->kept_copy->string());
    return Undone{std::move(said), std::nullopt};
}

}  // namespace

Levers Levers::from_process() { return Levers{AutostartDirs::from_process(), env_value("PATH").value_or("")}; }

std::expected<void, std::string> apply(const Action& action, const Levers& levers) {
    // Each alternative of Action needs a lambda both here and in undo; a new one without them does
    // not compile.
    return std::visit(Overloaded{
                          [](const Priority& a) { return apply_priority(a); },
                          [&](const PowerPlan& a) { return set_profile(a.new_profile, levers.search_path); },
                          [&](const Startup& a) { return disable_autostart(levers.autostart, a.name); },
                      },
                      action);
}

Undone undo(const Action& action, const Levers& levers) {
    return std::visit(
        Overloaded{
            [](const Priority& a) { return undo_priority(a); },
            [&](const PowerPlan& a) {
                if (auto r = set_profile(a.old_profile, levers.search_path); !r) {
                    // A name that is no profile never will be; the tool may work later.
                    const bool profile =
                        std::find(power_profiles.begin(), power_profiles.end(), a.old_profile) != power_profiles.end();
                    return Undone{std::unexpected(r.error()), profile ? std::optional<Action>(a) : std::nullopt};
                }
                return Undone{fmt::format("switched back to {}", a.old_profile), std::nullopt};
            },
            [&](const Startup& a) { return undo_startup(a, levers); },
        },
        action);
}

}  // namespace tw::fix
