#include "fix_apply.h"

#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "fix_power.h"
#include "fix_priority.h"
#include "fix_wording.h"
#include "tw/overloaded.h"

namespace tw::fix {

namespace {

std::expected<void, std::string> apply_priority(const Priority& a) {
    std::size_t lowered = 0;
    for (const auto& [pid, old_class] : a.pids) {
        if (lower_priority(pid, a.name, old_class) == Outcome::changed) ++lowered;
    }
    if (lowered == 0) return std::unexpected(std::string(text(Wording::refused_every_process)));
    return {};
}

std::string undo_priority(const Priority& a) {
    std::size_t restored = 0;
    std::size_t refused = 0;
    for (const auto& [pid, old_class] : a.pids) {
        switch (restore_priority(pid, a.name, old_class)) {
            case Outcome::changed: ++restored; break;
            case Outcome::refused: ++refused; break;
            case Outcome::exited: break;
        }
    }
    const std::size_t exited = a.pids.size() - restored - refused;
    std::string rest;
    if (refused > 0 && exited > 0) rest = fmt::format("; the system refused {}, the rest have exited", refused);
    else if (refused > 0) rest = "; the system refused the rest";
    else if (exited > 0) rest = "; the rest have exited";
    return fmt::format("restored the priority of {} of {} {} process(es){}", restored, a.pids.size(), a.name, rest);
}

}  // namespace

Levers Levers::from_process() {
    const char* path = std::getenv("PATH");
    return Levers{AutostartDirs::from_process(), path ? path : ""};
}

std::expected<void, std::string> apply(const Action& action, const Levers& levers) {
    using Applied = std::expected<void, std::string>;
    return std::visit(
        Overloaded{
            [](const Priority& a) -> Applied { return apply_priority(a); },
            [](const MemPriority&) -> Applied { return std::unexpected(std::string(no_memory_priority)); },
            [&](const PowerPlan& a) -> Applied {
                const std::string args[] = {"/setactive", a.new_guid};
                if (auto r = powercfg(args, levers.search_path); !r) return std::unexpected(r.error());
                return {};
            },
            [&](const Startup& a) -> Applied { return disable_autostart(levers.autostart, a.name); },
        },
        action);
}

std::expected<std::string, std::string> undo(const Action& action, const Levers& levers) {
    using Undone = std::expected<std::string, std::string>;
    return std::visit(Overloaded{
                          [](const Priority& a) -> Undone { return undo_priority(a); },
                          [](const MemPriority&) -> Undone { return std::unexpected(std::string(no_memory_priority)); },
                          [&](const PowerPlan& a) -> Undone {
                              const std::string args[] = {"/setactive", a.old_guid};
                              if (auto r = powercfg(args, levers.search_path); !r) return std::unexpected(r.error());
                              return fmt::format("switched back to {}", a.old_name);
                          },
                          [&](const Startup& a) -> Undone {
                              if (auto r = enable_autostart(levers.autostart, a.name); !r) {
                                  return std::unexpected(r.error());
                              }
                              return fmt::format("\"{}\" will start at login again", a.name);
                          },
                      },
                      action);
}

}  // namespace tw::fix
