#pragma once
// What `tw fix` proposes: programs taking a large share of the CPU, big background programs while
// memory is short, leaving Power saver while on mains, and start-at-login entries; and which
// proposals the user's --only list lets through. The desktop's own processes are never proposed.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fix_apply.h"
#include "fix_history.h"
#include "fix_measure.h"

namespace tw::fix {

// One proposed change and the line shown for it.
struct Proposal {
    std::string text;
    Action action;
    bool only_when_named = false;  // offered only when --only names its kind

    friend bool operator==(const Proposal&, const Proposal&) = default;
};

// Lower-case process names that are never proposed: the system's own and those of the desktop
// itself. Linux names are the kernel's comm, cut at 15 bytes, so a longer program's entry is its
// first 15 bytes.
inline constexpr auto never_touch = std::to_array<std::string_view>({
    // Windows
    "system",
    "system idle process",
    "registry",
    "memory compression",
    "smss.exe",
    "csrss.exe",
    "wininit.exe",
    "winlogon.exe",
    "services.exe",
    "lsass.exe",
    "svchost.exe",
    "dwm.exe",
    "explorer.exe",
    "fontdrvhost.exe",
    "audiodg.exe",
    "msmpeng.exe",
    // init, the service manager and its core services, the message bus
    "init",
    "systemd",
    "systemd-journal",
    "systemd-logind",
    "systemd-udevd",
    "dbus-daemon",
    "dbus-broker",
    // display servers
    "xorg",
    "xwayland",
    // window managers, compositors and desktop shells
    "gnome-shell",
    "mutter",
    "kwin_x11",
    "kwin_wayland",
    "plasmashell",
    "xfwm4",
    "xfce4-panel",
    "xfdesktop",
    "cinnamon",
    "muffin",
    "marco",
    "mate-panel",
    "budgie-wm",
    "budgie-panel",
    "openbox",
    "compiz",
    "picom",
    "sway",
    "weston",
    "labwc",
    "wayfire",
    "hyprland",
    "lxpanel",
    "lxqt-panel",
    // audio servers
    "pipewire",
    "pipewire-pulse",
    "wireplumber",
    "pulseaudio",
    // session managers
    "gnome-session-b",
    "ksmserver",
    "xfce4-session",
    "mate-session",
    "cinnamon-sessio",
    "lxsession",
    "lxqt-session",
    "startplasma-x11",
    "startplasma-way",
    // this system's own programs
    "tw",
    "tw.exe",
    "tw-gui",
    "tw-gui.exe",
});

// Whether the name, lower-cased, is one of never_touch.
bool on_never_touch(std::string_view name);

inline constexpr float cpu_share_at_least = 15.0f;  // percent of the whole machine
inline constexpr float memory_in_use_at_least = 80.0f;
inline constexpr double program_memory_at_least = 1024.0;  // MiB
inline constexpr std::size_t most_candidates = 2;

// The word --only names the action's kind by: "priority", "memory", "power", "startup".
std::string_view kind_word(const Action& action);

// Up to two programs of `top` (biggest first) with at least 15% of the CPU, never_touch left out.
std::vector<std::pair<std::string, float>> priority_candidates(std::span<const std::pair<std::string, float>> top);

// Up to two programs of `top_mem` (biggest first) holding at least 1024 MiB, never_touch and the
// foreground program left out.
std::vector<std::pair<std::string, double>> memory_candidates(std::span<const std::pair<std::string, double>> top_mem,
                                                              std::optional<std::string_view> foreground);

// The start-at-login entries that are on now, by name.
std::vector<std::string> startup_entries(const AutostartDirs& dirs);

// Whether the proposal is offered for the --only list: an empty list offers all but those
// offered only when named; otherwise a word must equal the kind's word exactly.
bool kind_filter(std::span<const std::string> only, const Proposal& proposal);

// The proposal for a priority candidate over its processes with their classes now: those at
// normal priority are lowered; none at normal gives none.
std::optional<Proposal> priority_proposal(const std::pair<std::string, float>& candidate,
                                          std::span<const PidValue> processes);

// The same for a memory candidate and the processes' memory priorities, while `mem_pct` is in use.
std::optional<Proposal> memory_proposal(const std::pair<std::string, double>& candidate,
                                        std::span<const PidValue> processes, float mem_pct);

// The active power scheme as the power-configuration tool prints it.
struct ActiveScheme {
    std::string guid;  // lower-case
    std::string name;  // empty when not in brackets

    friend bool operator==(const ActiveScheme&, const ActiveScheme&) = default;
};
std::optional<ActiveScheme> parse_active_scheme(std::string_view output);

// Leaving Power saver for Balanced, only when the machine is known to be on mains.
std::optional<Proposal> power_proposal(const std::optional<ActiveScheme>& active, std::optional<bool> ac);

std::vector<Proposal> startup_proposals(std::span<const std::string> names);

// Every proposal for the machine as `before` saw it, in order: priority, memory (only while
// memory is at least 80% in use), power plan, start-at-login entries. Reads the process table,
// the power tool and the autostart folders of `levers` now.
std::vector<Proposal> proposals(const Measure& before, const Levers& levers);

}  // namespace tw::fix
