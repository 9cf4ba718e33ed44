// Notes on routine background work, so a finding that names such a program says what it is.

#include <string>

#include "tw/rules.h"
#include "tw/unicode.h"

namespace tw::rules {

namespace {

// Notes used by several rows are named once, so related programs give the same text. The views
// point at string literals, which last for the whole run.
constexpr std::string_view spotlight =
    "macOS Spotlight indexing. Usually settles on its own, often after an update or a big file "
    "change. You can exclude folders in System Settings > Siri & Spotlight.";
constexpr std::string_view desktop_indexing =
    "Desktop file indexing (GNOME Tracker or KDE Baloo). Usually settles on its own. You can "
    "exclude folders in the desktop's search settings.";
constexpr std::string_view photos =
    "macOS Photos analysing your library in the background. It settles once it has finished.";
constexpr std::string_view package_updates =
    "Linux package updates running in the background. They settle when the update finishes.";
constexpr std::string_view file_search =
    "The file-search database being rebuilt. It runs briefly and settles on its own.";

// The name must be written in lower case: the lookup lowers only the name it is given, so a row
// with a capital letter would never match.
struct Row {
    std::string_view name;
    std::string_view note;
};

// Whole lower-cased names.
constexpr Row exact_rows[] = {
    {"msmpeng.exe", "Windows Defender real-time scanning. Add project/build folders under Windows Security > "
                    "Virus & threat protection > Exclusions."},
    {"searchindexer.exe", "Windows Search indexing. Usually settles on its own."},
    {"tiworker.exe", "Windows Update working in the background."},
    {"onedrive.exe", "OneDrive syncing. Pause it or move big working folders out."},
    {"vmmem", "WSL2 or a virtual machine holding memory. Limit it in .wslconfig, or run `wsl --shutdown`."},
    {"mds", spotlight},
    {"mds_stores", spotlight},
    {"kernel_task", "On a Mac, kernel_task using lots of CPU usually means the system is deliberately slowing "
                    "things to cool down. Check the fans and vents, and close heavy programs."},
    {"photoanalysisd", photos},
    {"photolibraryd", photos},
    {"backupd", "macOS Time Machine backing up. Usually settles on its own."},
    {"softwareupdated", "macOS is downloading or preparing a software update."},
    {"apt", package_updates},
    {"apt-get", package_updates},
    {"dpkg", package_updates},
    {"packagekitd", package_updates},
    {"unattended-upgr", package_updates},  // the 15-byte name Linux shows for unattended-upgrades
    {"unattended-upgrades", package_updates},
    {"snapd", "Snap package management working in the background. Usually settles on its own."},
    {"updatedb", file_search},
    {"updatedb.mlocate", file_search},
    {"plocate-updatedb", file_search},
};

// Name beginnings: these services run under several related names.
constexpr Row prefix_rows[] = {
    {"mdworker", spotlight},
    {"tracker-miner", desktop_indexing},
    {"baloo_file", desktop_indexing},
};

}  // namespace

// Finds the note for a program name regardless of case, or nothing when no row fits. The returned
// view refers to the static text of a row, not to the local lowered copy, so it stays valid after
// the call.
std::optional<std::string_view> known_process_note(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::string low = unicode::lower(name);
    const std::string_view l = low;
    // Prefixes are tried first and would win over an exact row for the same name; with the present
    // rows no exact name begins with a prefix. For example, "mdworker_shared" starts with
    // "mdworker" and gets the Spotlight note.
    for (const auto& r : prefix_rows) {
        if (l.starts_with(r.name)) return r.note;
    }
    // These names must match in full, since short ones would catch unrelated programs as prefixes:
    // "aptitude" begins with "apt" but gets no note, while "MsMpEng.exe" is lowered to
    // "msmpeng.exe" and matches.
    for (const auto& r : exact_rows) {
        if (l == r.name) return r.note;
    }
    return std::nullopt;
}

}  // namespace tw::rules
