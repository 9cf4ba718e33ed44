/*
 * Turns one measurement of the machine into changes to offer, each a sentence for the user paired
 * with the action behind it. `proposals` drives the rest: it narrows the measured programs to a
 * few names, matches those against a fresh process table, then checks the power profile and the
 * autostart folders. Nothing is changed here, and no state is kept between calls. `kind_filter` is
 * not part of that path, so the result still holds proposals that the --only list may hide.
 */
#include "fix_candidates.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "fix_power.h"
#include "tw/overloaded.h"
#include "tw/platform/system_info.h"
#include "tw/sensors.h"
#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::fix {

namespace {

std::vector<platform::ProcessInfo> process_table() {
    platform::SystemInfo system;
    system.refresh_processes();
    const auto table = system.processes();
    // Copied out because `system` ends with this call.
    return {table.begin(), table.end()};
}

bool matches_entry(std::string_view pattern, std::string_view file) {
    // Only a final '*' is special: "ibus*" becomes the prefix "ibus" and matches
    // "IBus-setup.desktop", and also plain "ibus".
    if (pattern.ends_with('*')) {
        pattern.remove_suffix(1);
        return file.size() >= pattern.size() && iequals_ascii(file.substr(0, pattern.size()), pattern);
    }
    return iequals_ascii(file, pattern);
}

}  // namespace

bool on_never_touch(std::string_view name) {
    // Only the argument is lowered, so an entry added to never_touch with a capital would not
    // match. Names must be equal as a whole; '*' means nothing in that list.
    const std::string lower = unicode::lower(name);
    return std::find(never_touch.begin(), never_touch.end(), lower) != never_touch.end();
}

bool on_never_touch_entries(std::string_view file) {
    return std::any_of(never_touch_entries.begin(), never_touch_entries.end(),
                       [&](std::string_view pattern) { return matches_entry(pattern, file); });
}

std::string_view kind_word(const Action& action) {
    // There is no catch-all lambda, so a new alternative in Action does not compile until it gets
    // a word here.
    return std::visit(Overloaded{
                          [](const Priority&) { return std::string_view("priority"); },
                          [](const PowerPlan&) { return std::string_view("power"); },
                          [](const Startup&) { return std::string_view("startup"); },
                      },
                      action);
}

std::vector<std::pair<std::string, float>> priority_candidates(std::span<const std::pair<std::string, float>> top) {
    std::vector<std::pair<std::string, float>> out;
    for (const auto& entry : top) {
        // Counts accepted programs only. With gnome-shell at 40%, a at 30%, b at 20% and c at 16%,
        // the result is a and b. Nothing is sorted here, so `top` must come biggest first.
        if (out.size() == most_candidates) break;
        if (!(entry.second >= cpu_share_at_least) || on_never_touch(entry.first)) continue;  // NaN fails >=
        out.push_back(entry);
    }
    return out;
}

std::vector<AutostartEntry> startup_entries(const AutostartDirs& dirs) {
    std::vector<AutostartEntry> out;
    for (auto& e : autostart_entries(dirs)) {
        if (e.starts && !on_never_touch_entries(e.file)) out.push_back(std::move(e));
    }
    return out;
}

bool kind_filter(std::span<const std::string> only, const Proposal& proposal) {
    // Once the list names any kind, only_when_named no longer matters: {"startup"} lets through
    // the start-at-login proposals and drops the others.
    if (only.empty()) return !proposal.only_when_named;
    const std::string_view word = kind_word(proposal.action);
    return std::find(only.begin(), only.end(), word) != only.end();
}

PriorityChoice priority_proposal(const std::pair<std::string, float>& candidate, const PriorityScan& scan) {
    const auto& [name, share] = candidate;
    // One process that can be set back is enough for a proposal; any stuck ones are then left out
    // of it without a word.
    if (!scan.lowerable.empty()) {
        return {Proposal{fmt::format("Lower the priority of {} ({} process(es)); together they used {:.0f}% of the "
                                     "CPU, so other programs stay responsive",
                                     name, scan.lowerable.size(), share),
                         Priority{name, scan.lowerable}, false},
                std::nullopt};
    }
    if (scan.stuck == 0) return {};
    // Without a known limit the clause is empty and the sentence still reads whole.
    const std::string limit =
        scan.stuck_limit ? fmt::format("RLIMIT_NICE is {} for its {} process(es), and ", *scan.stuck_limit, scan.stuck)
                         : std::string();
    // RLIMIT_NICE counts as 20 minus the nice value, while limits.conf takes the nice value
    // itself, so both are given: nice 0 needs a limit of 20.
    return {std::nullopt,
            fmt::format("Not proposed: {} used {:.0f}% of the CPU, but its priority could not be set back after "
                        "lowering it: {}setting nice {} back to {} takes RLIMIT_NICE {} (a \"nice {}\" limit for you "
                        "in /etc/security/limits.conf) or CAP_SYS_NICE",
                        name, share, limit, lowered_nice, normal_nice, limit_to_raise_to(normal_nice), normal_nice)};
}

std::optional<Proposal> power_proposal(const std::optional<std::string>& active_profile, std::optional<bool> ac) {
    // An empty optional is unequal to every value, so an unknown profile or unknown mains state
    // also ends here.
    if (active_profile != power_saver || ac != true) return std::nullopt;
    return Proposal{"Switch from Power saver to Balanced; you're plugged in, and Power saver caps CPU speed",
                    PowerPlan{std::string(power_saver), std::string(balanced)}, false};
}

std::vector<Proposal> startup_proposals(std::span<const AutostartEntry> entries) {
    std::vector<Proposal> out;
    for (const auto& e : entries) {
        // The file is added only when the name doesn't already tell it: "nextcloud" stands alone
        // for nextcloud.desktop, but "Nextcloud" gets "(nextcloud.desktop)" since case counts.
        const std::string shown = e.name.empty() || e.name + ".desktop" == e.file
                                      ? fmt::format("\"{}\"", e.name.empty() ? e.file : e.name)
                                      : fmt::format("\"{}\" ({})", e.name, e.file);
        // The action carries the file name, not the shown name, which may be empty.
        out.push_back(
            Proposal{fmt::format("Don't start {} at login (you can turn it back on)", shown), Startup{e.file}, true});
    }
    return out;
}

Proposals proposals(const Measure& before, const Levers& levers) {
    Proposals out;
    const auto candidates = priority_candidates(before.top);
    if (!candidates.empty()) {
        // One reading of the process table serves every candidate.
        const auto table = process_table();
        for (const auto& candidate : candidates) {
            auto choice = priority_proposal(candidate, scan_priority(table, candidate.first));
            if (choice.proposal) out.offered.push_back(std::move(*choice.proposal));
            if (choice.not_proposed) out.not_proposed.push_back(std::move(*choice.not_proposed));
        }
    }

    if (const auto active = active_profile(levers.search_path)) {
        if (auto p = power_proposal(*active, Sensors::open().read().ac)) out.offered.push_back(std::move(*p));
    }

    for (auto& p : startup_proposals(startup_entries(levers.autostart))) out.offered.push_back(std::move(p));
    return out;
}

}  // namespace tw::fix
