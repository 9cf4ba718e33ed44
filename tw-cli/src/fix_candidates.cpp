#include "fix_candidates.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "fix_power.h"
#include "fix_priority.h"
#include "fix_wording.h"
#include "tw/overloaded.h"
#include "tw/platform/system_info.h"
#include "tw/sensors.h"
#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::fix {

namespace {

constexpr std::uint32_t memory_priority_normal = 5;
constexpr const PowerScheme& power_saver = power_schemes[0];
constexpr const PowerScheme& balanced = power_schemes[1];
constexpr std::string_view guid_marker = "GUID:";
constexpr std::size_t guid_length = 36;

bool guid_char(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::vector<PidValue> with_value(std::span<const PidValue> processes, std::uint32_t value) {
    std::vector<PidValue> out;
    for (const auto& p : processes) {
        if (p.second == value) out.push_back(p);
    }
    return out;
}

std::vector<platform::ProcessInfo> process_table() {
    platform::SystemInfo system;
    system.refresh_processes();
    const auto table = system.processes();
    return {table.begin(), table.end()};
}

}  // namespace

bool on_never_touch(std::string_view name) {
    const std::string lower = unicode::lower(name);
    return std::find(never_touch.begin(), never_touch.end(), lower) != never_touch.end();
}

std::string_view kind_word(const Action& action) {
    return std::visit(Overloaded{
                          [](const Priority&) { return std::string_view("priority"); },
                          [](const MemPriority&) { return std::string_view("memory"); },
                          [](const PowerPlan&) { return std::string_view("power"); },
                          [](const Startup&) { return std::string_view("startup"); },
                      },
                      action);
}

std::vector<std::pair<std::string, float>> priority_candidates(std::span<const std::pair<std::string, float>> top) {
    std::vector<std::pair<std::string, float>> out;
    for (const auto& entry : top) {
        if (out.size() == most_candidates) break;
        if (!(entry.second >= cpu_share_at_least) || on_never_touch(entry.first)) continue;  // NaN fails >=
        out.push_back(entry);
    }
    return out;
}

std::vector<std::pair<std::string, double>> memory_candidates(std::span<const std::pair<std::string, double>> top_mem,
                                                              std::optional<std::string_view> foreground) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& entry : top_mem) {
        if (out.size() == most_candidates) break;
        if (!(entry.second >= program_memory_at_least) || on_never_touch(entry.first)) continue;
        if (foreground && iequals_ascii(entry.first, *foreground)) continue;
        out.push_back(entry);
    }
    return out;
}

std::vector<std::string> startup_entries(const AutostartDirs& dirs) {
    std::vector<std::string> out;
    for (auto& e : autostart_entries(dirs)) {
        if (!e.hidden) out.push_back(std::move(e.name));
    }
    return out;
}

bool kind_filter(std::span<const std::string> only, const Proposal& proposal) {
    if (only.empty()) return !proposal.only_when_named;
    const std::string_view word = kind_word(proposal.action);
    return std::find(only.begin(), only.end(), word) != only.end();
}

std::optional<Proposal> priority_proposal(const std::pair<std::string, float>& candidate,
                                          std::span<const PidValue> processes) {
    auto kept = with_value(processes, normal_priority_class);
    if (kept.empty()) return std::nullopt;
    return Proposal{
        fmt::format("Lower the priority of {} ({} process(es)); together they used {:.0f}% of the CPU, so other "
                    "programs stay responsive",
                    candidate.first, kept.size(), candidate.second),
        Priority{candidate.first, std::move(kept)}, false};
}

std::optional<Proposal> memory_proposal(const std::pair<std::string, double>& candidate,
                                        std::span<const PidValue> processes, float mem_pct) {
    auto kept = with_value(processes, memory_priority_normal);
    if (kept.empty()) return std::nullopt;
    return Proposal{fmt::format(fmt::runtime(text(Wording::page_out_first)), candidate.first,
                                candidate.second * (1.0 / 1024.0), mem_pct),
                    MemPriority{candidate.first, std::move(kept)}, false};
}

std::optional<ActiveScheme> parse_active_scheme(std::string_view output) {
    const auto at = output.find(guid_marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view piece = output.substr(at + guid_marker.size());
    piece = piece.substr(0, piece.find(guid_marker));
    piece = unicode::trim(piece);

    std::size_t len = 0;
    while (len < piece.size() && guid_char(piece[len])) ++len;
    if (len != guid_length) return std::nullopt;
    ActiveScheme s;
    for (const char c : piece.substr(0, len)) s.guid += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;

    if (const auto open = piece.find('('); open != std::string_view::npos) {
        if (const auto close = piece.find(')', open + 1); close != std::string_view::npos) {
            s.name = std::string(unicode::trim(piece.substr(open + 1, close - open - 1)));
        }
    }
    return s;
}

std::optional<Proposal> power_proposal(const std::optional<ActiveScheme>& active, std::optional<bool> ac) {
    if (!active || ac != true || active->guid != power_saver.guid) return std::nullopt;
    return Proposal{"Switch from Power saver to Balanced; you're plugged in, and Power saver caps CPU speed",
                    PowerPlan{active->guid, active->name, std::string(balanced.guid), std::string(balanced.name)},
                    false};
}

std::vector<Proposal> startup_proposals(std::span<const std::string> names) {
    std::vector<Proposal> out;
    for (const auto& name : names) {
        out.push_back(
            Proposal{fmt::format("Don't start \"{}\" at login (you can turn it back on)", name), Startup{name}, true});
    }
    return out;
}

std::vector<Proposal> proposals(const Measure& before, const Levers& levers) {
    std::vector<Proposal> out;
    // One reading of the process table serves every candidate, and none is taken without one.
    std::optional<std::vector<platform::ProcessInfo>> table;
    const auto processes = [&]() -> const std::vector<platform::ProcessInfo>& {
        if (!table) table = process_table();
        return *table;
    };
    for (const auto& candidate : priority_candidates(before.top)) {
        if (auto p = priority_proposal(candidate, read_priority(processes(), candidate.first))) {
            out.push_back(std::move(*p));
        }
    }

    if (before.mem_pct >= memory_in_use_at_least) {
        // Which window has the keyboard is known only to the display server, and tw has no
        // connection to one; no foreground program is known, so none is spared for it.
        const std::optional<std::string_view> foreground;
        for (const auto& candidate : memory_candidates(before.top_mem, foreground)) {
            if (auto p =
                    memory_proposal(candidate, read_memory_priority(processes(), candidate.first), before.mem_pct)) {
                out.push_back(std::move(*p));
            }
        }
    }

    const std::string query[] = {"/getactivescheme"};
    if (const auto output = powercfg(query, levers.search_path)) {
        if (const auto active = parse_active_scheme(*output)) {
            if (auto p = power_proposal(active, Sensors::open().read().ac)) out.push_back(std::move(*p));
        }
    }

    for (auto& p : startup_proposals(startup_entries(levers.autostart))) out.push_back(std::move(p));
    return out;
}

}  // namespace tw::fix
