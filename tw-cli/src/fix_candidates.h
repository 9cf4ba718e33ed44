#pragma once
// What `tw fix` proposes: programs taking a large share of the CPU, leaving the power-saver
// profile while on mains, and start-at-login entries; and which proposals the user's --only list
// lets through. The desktop's own processes and autostart entries are never proposed.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fix_apply.h"
#include "fix_autostart.h"
#include "fix_history.h"
#include "fix_measure.h"
#include "fix_priority.h"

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
    // the system processes of Windows, in case such names are ever seen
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

// Autostart entries that are the desktop's own parts, never proposed: file names, or the start of
// file names where an entry ends in '*'. Compared ASCII case-insensitively.
inline constexpr auto never_touch_entries = std::to_array<std::string_view>({
    // the accessibility bus
    "at-spi-dbus-bus.desktop",
    // the user folders (Documents, Downloads, ...)
    "xdg-user-dirs.desktop",
    "xdg-user-dirs-kde.desktop",
    "user-dirs-update-gtk.desktop",
    // keyrings and wallets
    "gnome-keyring-*",
    "pam_kwallet_init.desktop",
    // polkit authentication agents
    "polkit-gnome-authentication-agent-1.desktop",
    "polkit-kde-authentication-agent-1.desktop",
    "polkit-mate-authentication-agent-1.desktop",
    "lxpolkit.desktop",
    "lxqt-policykit-agent.desktop",
    "xfce-polkit.desktop",
    // sound
    "pulseaudio.desktop",
    "pipewire.desktop",
    "pipewire-pulse.desktop",
    "wireplumber.desktop",
    // the session's own services
    "org.gnome.SettingsDaemon.*",
    "gnome-shell-*",
    "geoclue-demo-agent.desktop",
    "mate-settings-daemon.desktop",
    "xfsettingsd.desktop",
    "xdg-desktop-portal-*",
    // input methods
    "im-launch.desktop",
    "ibus*",
    "fcitx*",
    "org.fcitx.*",
});

// Whether the autostart entry's file name is one of never_touch_entries.
bool on_never_touch_entries(std::string_view file);

inline constexpr float cpu_share_at_least = 15.0f;  // percent of the whole machine
inline constexpr std::size_t most_candidates = 2;

// The word --only names the action's kind by: "priority", "power", "startup".
std::string_view kind_word(const Action& action);

// Up to two programs of `top` (biggest first) with at least 15% of the CPU, never_touch left out.
std::vector<std::pair<std::string, float>> priority_candidates(std::span<const std::pair<std::string, float>> top);

// The autostart entries that start at login in this session, the desktop's own parts left out.
std::vector<AutostartEntry> startup_entries(const AutostartDirs& dirs);

// Whether the proposal is offered for the --only list: an empty list offers all but those
// offered only when named; otherwise a word must equal the kind's word exactly.
bool kind_filter(std::span<const std::string> only, const Proposal& proposal);

// For a priority candidate and its processes now: the proposal to lower those at normal
// priority that could be set back afterwards, or, when none could be but some would be lowered,
// the line that says why it is not proposed. Neither when no process of it is this user's at
// normal priority.
struct PriorityChoice {
    std::optional<Proposal> proposal;
    std::optional<std::string> not_proposed;
};
PriorityChoice priority_proposal(const std::pair<std::string, float>& candidate, const PriorityScan& scan);

// Leaving power-saver for balanced, only when the machine is known to be on mains.
std::optional<Proposal> power_proposal(const std::optional<std::string>& active_profile, std::optional<bool> ac);

std::vector<Proposal> startup_proposals(std::span<const AutostartEntry> entries);

// Every proposal for the machine as `before` saw it, in order: priority, power profile,
// start-at-login entries; and the lines about busy programs that are not proposed. Reads the
// process table, the power tool and the autostart folders of `levers` now.
struct Proposals {
    std::vector<Proposal> offered;
    std::vector<std::string> not_proposed;
};
Proposals proposals(const Measure& before, const Levers& levers);

}  // namespace tw::fix
