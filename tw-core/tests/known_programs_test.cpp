/*
 * Checks which process names get an explanatory note from known_process_note, and the exact
 * wording of each. A table pairs names with the full expected text, or with nullptr where no note
 * may come back, and one loop runs every pair through the lookup. Near misses sit beside the real
 * names to pin down where matching stops. A second test covers lower-casing beyond ASCII.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tw/rules.h"

namespace {

// Notes shared by several names are kept as constants. They are compared in full, so a change of
// wording in the rules has to be made here too.
constexpr const char* defender =
    "Windows Defender real-time scanning. Add project/build folders under Windows Security > Virus & "
    "threat protection > Exclusions.";
constexpr const char* spotlight =
    "macOS Spotlight indexing. Usually settles on its own, often after an update or a big file change. "
    "You can exclude folders in System Settings > Siri & Spotlight.";
constexpr const char* indexing =
    "Desktop file indexing (GNOME Tracker or KDE Baloo). Usually settles on its own. You can exclude "
    "folders in the desktop's search settings.";
constexpr const char* photos =
    "macOS Photos analysing your library in the background. It settles once it has finished.";
constexpr const char* packages =
    "Linux package updates running in the background. They settle when the update finishes.";
constexpr const char* file_search = "The file-search database being rebuilt. It runs briefly and settles on its own.";

TEST(KnownProcessNote, NameTable) {
    struct Case {
        const char* name;
        const char* note;  // nullptr: no note
    };
    // Most names must match whole: mds and mds_stores have a note but mdsx has none, while
    // mdworker also matches as a prefix. unattended-upgr is the 15 characters Linux keeps of
    // unattended-upgrades; unattended-upgrade, one letter short of the full name, gets nothing.
    const Case cases[] = {
        {"msmpeng.exe", defender},
        {"MsMpEng.exe", defender},  // case is ignored
        {"MSMPENG.EXE", defender},
        {"msmpeng", nullptr},  // the extension is part of the name
        {"SearchIndexer.exe", "Windows Search indexing. Usually settles on its own."},
        {"TiWorker.exe", "Windows Update working in the background."},
        {"OneDrive.exe", "OneDrive syncing. Pause it or move big working folders out."},
        {"vmmem", "WSL2 or a virtual machine holding memory. Limit it in .wslconfig, or run `wsl --shutdown`."},
        {"vmmemWSL", nullptr},
        {"mdworker", spotlight},
        {"mdworker_shared", spotlight},  // prefix
        {"mdwork", nullptr},
        {"mds", spotlight},
        {"mds_stores", spotlight},
        {"mdsx", nullptr},
        {"tracker-miner-fs-3", indexing},
        {"baloo_file_extractor", indexing},
        {"baloo_file", indexing},
        {"baloo", nullptr},
        {"kernel_task",
         "On a Mac, kernel_task using lots of CPU usually means the system is deliberately slowing things to "
         "cool down. Check the fans and vents, and close heavy programs."},
        {"photoanalysisd", photos},
        {"photolibraryd", photos},
        {"backupd", "macOS Time Machine backing up. Usually settles on its own."},
        {"softwareupdated", "macOS is downloading or preparing a software update."},
        {"apt", packages},
        {"apt-get", packages},
        {"dpkg", packages},
        {"dpkg-deb", nullptr},
        {"packagekitd", packages},
        {"unattended-upgr", packages},
        {"unattended-upgrades", packages},
        {"unattended-upgrade", nullptr},
        {"snapd", "Snap package management working in the background. Usually settles on its own."},
        {"updatedb", file_search},
        {"updatedb.mlocate", file_search},
        {"plocate-updatedb", file_search},
        {"updatedb.plocate", nullptr},
        {"", nullptr},
        {" dpkg", nullptr},     // no trimming
        {"\xff\xfe", nullptr},  // invalid UTF-8 is harmless
    };
    for (const auto& c : cases) {
        // An empty optional means the name is unknown, which is a normal result.
        const auto got = tw::rules::known_process_note(c.name);
        if (c.note == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
        } else {
            // The placeholder differs from every note in the table, so a missing note fails with a
            // readable message and the loop goes on to the next name.
            EXPECT_EQ(got.value_or("<none>"), c.note) << c.name;
        }
    }
}

// The Kelvin sign's literal is split after its third byte because a hex escape takes in every hex
// digit that follows, and the e of ernel_task is one.
TEST(KnownProcessNote, FullUnicodeLowerCasing) {
    EXPECT_EQ(tw::rules::known_process_note("APT-GET").value_or(""), packages);
    // U+212A KELVIN SIGN lowers to "k" under the Unicode rules, which an ASCII-only lowering misses.
    EXPECT_TRUE(tw::rules::known_process_note("\xE2\x84\xAA"
                                              "ernel_task")
                    .has_value());
}

}  // namespace
