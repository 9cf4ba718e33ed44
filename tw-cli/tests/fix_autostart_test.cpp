// Start-at-login entries for `tw fix` in temporary XDG folders: which ones start in this session,
// turning one off and on again gives back the exact previous files, and what someone else changed
// meanwhile is kept; system files are never touched.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix_apply.h"
#include "fix_autostart.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tw::fix::AutostartDirs;
using tw::fix::AutostartEntry;
using tw::test::read_file;
using tw::test::TempDir;
using tw::test::write_bytes;

// A user folder and two system folders below a temporary folder.
struct Folders {
    // Must stay the first member: members are set up in the order they are declared, and the three
    // paths below are built from it.
    TempDir dir;
    fs::path user = dir.path() / "config" / "autostart";
    fs::path sys1 = dir.path() / "xdg1" / "autostart";
    fs::path sys2 = dir.path() / "xdg2" / "autostart";

    // Only the system folders are made. The user's folder is left to each test, since a missing
    // one is a state of its own that turning an entry off has to cope with.
    Folders() {
        fs::create_directories(sys1);
        fs::create_directories(sys2);
    }
    // Gives the folders as the environment would. `xdg1` is named before `xdg2`, so a file in
    // `sys1` outranks one of the same name in `sys2`, and the user's folder outranks both. The
    // session counts as both "ubuntu" and "GNOME".
    AutostartDirs dirs() const {
        return AutostartDirs::from(
            {.xdg_config_home = (dir.path() / "config").string(),
             .xdg_config_dirs = fmt::format("{}:{}", (dir.path() / "xdg1").string(), (dir.path() / "xdg2").string()),
             .home = (dir.path() / "home").string(),
             .xdg_current_desktop = "ubuntu:GNOME",
             .path = (dir.path() / "bin").string()});
    }
    tw::fix::Levers levers() const { return tw::fix::Levers{dirs(), ""}; }

    // Every file below the temporary folder with its bytes and mode.
    std::map<std::string, std::pair<std::string, unsigned>> files() const {
        // Keyed by relative path, so two snapshots are equal whatever order the folders are read
        // in. Only regular files are recorded, and a link to one counts with the bytes and mode of
        // its target.
        std::map<std::string, std::pair<std::string, unsigned>> out;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (!e.is_regular_file()) continue;
            struct stat st {};
            ::stat(e.path().c_str(), &st);
            // The mask drops the file type and keeps the permission bits, including set-user-ID,
            // set-group-ID and sticky.
            out[fs::relative(e.path(), dir.path()).string()] = {read_file(e.path()), st.st_mode & 07777};
        }
        return out;
    }
};

// Its name "Sync" and its missing Hidden key are relied on below: it starts unless something else
// turns it off.
const std::string system_entry = "[Desktop Entry]\nType=Application\nName=Sync\nExec=sync-daemon\n";

// Whether each entry starts, by file name.
std::map<std::string, bool> starting(const AutostartDirs& dirs) {
    std::map<std::string, bool> out;
    for (const auto& e : tw::fix::autostart_entries(dirs)) out[e.file] = e.starts;
    return out;
}

// Puts message and error into one string, so a test can compare either in one line and a wrong
// outcome shows its text.
std::string said(const tw::fix::Undone& u) { return u.said ? *u.said : "error: " + u.said.error(); }

TEST(FixAutostart, FoldersFollowTheBaseDirectoryRules) {
    // Folders that aren't absolute are ignored, as are empty items: from "/a:rel:/b/:" just /a and
    // /b remain, in their order. The slash at the end of "/b/" makes no difference.
    const auto d = AutostartDirs::from({.xdg_config_home = "/c", .xdg_config_dirs = "/a:rel:/b/:", .home = "/h"});
    EXPECT_EQ(d.user, fs::path("/c/autostart"));
    EXPECT_EQ(d.system, (std::vector<fs::path>{"/a/autostart", "/b/autostart"}));
    // A relative config folder counts as not set, so the one below the home folder is used. An
    // empty list of system folders falls back to /etc/xdg.
    const auto defaults = AutostartDirs::from({.xdg_config_home = "relative", .xdg_config_dirs = "", .home = "/h"});
    EXPECT_EQ(defaults.user, fs::path("/h/.config/autostart"));
    EXPECT_EQ(defaults.system, (std::vector<fs::path>{"/etc/xdg/autostart"}));
    EXPECT_TRUE(defaults.desktops.empty());
    // With neither a config folder nor a home there is no user folder, which is told by an absent
    // value and not by a made-up path.
    EXPECT_EQ(AutostartDirs::from({}).user, std::nullopt);
    // Empty desktop names are dropped. The search path is kept as given and is only split when a
    // program is looked up.
    const auto session = AutostartDirs::from({.xdg_current_desktop = "ubuntu::GNOME:", .path = "/usr/bin:/bin"});
    EXPECT_EQ(session.desktops, (std::vector<std::string>{"ubuntu", "GNOME"}));
    EXPECT_EQ(session.search_path, "/usr/bin:/bin");
}

TEST(FixAutostart, OffAndOnAgainGivesBackTheExactFiles) {
    struct Case {
        const char* what;
        std::optional<std::string> user;  // the user's file before, with its mode
        unsigned mode = 0644;
        std::optional<std::string> system;
        std::string user_while_off;  // the user's file while the entry is off
    };
    // The marker line written at the top of the group tells the way back. "copied" means the file
    // was made from the system's, "none" that there was no Hidden key, and "line:" holds the old
    // line, with a space as \s, a carriage return as \r and a backslash doubled. So " Hidden =
    // false  " becomes "\sHidden\s=\sfalse\s\s". Hidden=true takes the place of the old line, or
    // follows the marker if there was none.
    const Case cases[] = {
        {"system entry only", std::nullopt, 0644, system_entry,
         "[Desktop "
         "Entry]\nX-Tarnwick-Hidden-Before=copied\nHidden=true\nType=Application\nName=Sync\nExec=sync-daemon\n"},
        {"user entry without Hidden", "# mine\n[Desktop Entry]\nName=Mine\nExec=mine\n", 0600, std::nullopt,
         "# mine\n[Desktop Entry]\nX-Tarnwick-Hidden-Before=none\nHidden=true\nName=Mine\nExec=mine\n"},
        {"user entry with Hidden=false over a system one", "[Desktop Entry]\nName=Mine\n Hidden = false  \nExec=m\n",
         0640, system_entry,
         "[Desktop "
         "Entry]\nX-Tarnwick-Hidden-Before=line:\\sHidden\\s=\\sfalse\\s\\s\nName=Mine\nHidden=true\nExec=m\n"},
        {"line breaks of another system, Hidden in a later group",
         "[Desktop Entry]\r\nName=W\r\nHidden=false\r\n[Other]\r\nHidden=true\r\n", 0644, std::nullopt,
         "[Desktop "
         "Entry]\r\nX-Tarnwick-Hidden-Before=line:Hidden=false\\r\nName=W\r\nHidden=true\n[Other]\r\nHidden=true\r\n"},
        {"header as the last line without a line break", "[Desktop Entry]", 0644, std::nullopt,
         "[Desktop Entry]\nX-Tarnwick-Hidden-Before=none\nHidden=true"},
        {"a backslash in the old line", "[Desktop Entry]\nHidden=no\\pe\nExec=x\n", 0644, std::nullopt,
         "[Desktop Entry]\nX-Tarnwick-Hidden-Before=line:Hidden=no\\\\pe\nHidden=true\nExec=x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folders f;
        // Goes to the less important system folder. An entry found only there must be handled just
        // the same.
        if (c.system) write_bytes(f.sys2 / "sync.desktop", *c.system);
        if (c.user) {
            fs::create_directories(f.user);
            write_bytes(f.user / "sync.desktop", *c.user);
            // Turning the entry off rewrites the file, so an unusual mode such as 0600 or 0640
            // would be lost unless it is carried over. The comparison of the snapshots covers it.
            fs::permissions(f.user / "sync.desktop", static_cast<fs::perms>(c.mode));
        }
        if (!c.user) fs::create_directories(f.user);  // an empty folder is part of the state too
        const auto before = f.files();

        ASSERT_TRUE(tw::fix::apply(tw::fix::Startup{"sync.desktop"}, f.levers()));
        EXPECT_EQ(read_file(f.user / "sync.desktop"), c.user_while_off);
        // The name is still listed, as not starting. A hidden entry doesn't vanish from the list.
        EXPECT_EQ(starting(f.dirs()), (std::map<std::string, bool>{{"sync.desktop", false}}));
        if (c.system) {
            // Turning off works through the user's file alone, which hides the system's entry of
            // the same name.
            EXPECT_EQ(read_file(f.sys2 / "sync.desktop"), *c.system);
        }

        const auto undone = tw::fix::undo(tw::fix::Startup{"sync.desktop"}, f.levers());
        EXPECT_EQ(said(undone), "\"sync.desktop\" will start at login again");
        EXPECT_FALSE(undone.left);
        // Covers bytes, modes and names at once. A leftover copy, a temporary file or a changed
        // system entry would each make the snapshots differ.
        EXPECT_EQ(f.files(), before);
        EXPECT_EQ(starting(f.dirs()), (std::map<std::string, bool>{{"sync.desktop", true}}));
    }
}

TEST(FixAutostart, ListsTheDecidingFileOfEachName) {
    Folders f;
    fs::create_directories(f.user);
    // The copy in the first system folder decides for this name, so the hidden one in the second,
    // written next, has no say.
    write_bytes(f.sys1 / "a.desktop", system_entry);
    write_bytes(f.sys2 / "a.desktop", "[Desktop Entry]\nHidden=true\n");  // hidden by the more important folder
    write_bytes(f.sys2 / "b.desktop", system_entry);
    write_bytes(f.user / "b.desktop", "[Desktop Entry]\nHidden=true\n");  // the user turned it off
    write_bytes(f.user / "c.desktop", "[Desktop Entry]\nHidden=1\n");
    write_bytes(f.sys1 / "d.desktop", "[Desktop Entry]\nHidden=true\nHidden=false\n");  // the last one counts
    write_bytes(f.user / "tarnwick.desktop", system_entry);                             // our own
    write_bytes(f.sys1 / "TARNWICK.desktop", system_entry);
    write_bytes(f.sys1 / "notes.txt", system_entry);
    write_bytes(f.sys1 / ".desktop", system_entry);
    // The byte FF can't occur in UTF-8, so this name can't be shown as text, and the entry is left
    // out of the list.
    write_bytes(f.sys1 / "bad\xff.desktop", system_entry);
    write_bytes(f.sys1 / "plain.desktop", "Name=not an entry\n");
    fs::create_directories(f.sys1 / "folder.desktop");
    // One line per name, taken from the most important folder that has it. Hidden=1 counts as
    // hidden, and a file without a Name gives an empty one. Left out are tw's own entry in any
    // letter case, names without ".desktop" or with nothing before it, a folder, and a file
    // without the [Desktop Entry] group.
    EXPECT_EQ(
        tw::fix::autostart_entries(f.dirs()),
        (std::vector<AutostartEntry>{
            {"a.desktop", "Sync", true}, {"b.desktop", "", false}, {"c.desktop", "", false}, {"d.desktop", "", true}}));
    // Without any folder the list is empty, and no error is raised.
    EXPECT_TRUE(tw::fix::autostart_entries(AutostartDirs{}).empty());
}

TEST(FixAutostart, DesktopEntryKeys) {
    using tw::fix::DesktopEntry;
    using List = std::vector<std::string>;
    struct Case {
        const char* what;
        std::string text;
        std::optional<DesktopEntry> want;
    };
    const Case cases[] = {
        {"no group", "Name=x\n", std::nullopt},
        {"only keys of the group count", "Name=Out\n[Desktop Entry]\nName=In\n[Other]\nHidden=true\n",
         DesktopEntry{.name = "In"}},
        {"escapes of a name", "[Desktop Entry]\nName=a\\sb\\tc\\\\d\\qe\\\n", DesktopEntry{.name = "a b\tc\\d\\qe\\"}},
        {"a localised name is another key", "[Desktop Entry]\nName[de]=Sync-Dienst\nName=Sync\n",
         DesktopEntry{.name = "Sync"}},
        {"the last of a key counts", "[Desktop Entry]\nHidden=true\nHidden=false\n", DesktopEntry{}},
        {"Hidden as 1", "[Desktop Entry]\nHidden=1\n", DesktopEntry{.hidden = true}},
        {"lists, with an escaped ';' and empty items", "[Desktop Entry]\nOnlyShowIn=GNOME;;X\\;Y;\nNotShowIn=KDE\n",
         DesktopEntry{.only_show_in = List{"GNOME", "X;Y"}, .not_show_in = List{"KDE"}}},
        {"an empty list is there", "[Desktop Entry]\nOnlyShowIn=\n", DesktopEntry{.only_show_in = List{}}},
        {"switched off for GNOME", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n",
         DesktopEntry{.gnome_autostart_enabled = false}},
        {"switched off as 0", "[Desktop Entry]\nX-GNOME-Autostart-enabled=0\n",
         DesktopEntry{.gnome_autostart_enabled = false}},
        {"switched on", "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", DesktopEntry{}},
        {"TryExec", "[Desktop Entry]\nTryExec = /opt/x\\sy \n", DesktopEntry{.try_exec = "/opt/x y"}},
    };
    // A text without the group gives no entry at all, which is not the same as an entry with
    // defaults only.
    for (const auto& c : cases) EXPECT_EQ(tw::fix::read_desktop_entry(c.text), c.want) << c.what;
}

TEST(FixAutostart, WhatStartsInThisSession) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    write_bytes(bin / "present", "#!/bin/sh\n");
    fs::permissions(bin / "present", fs::perms::owner_all);
    write_bytes(bin / "plain", "");
    // The file is on the path but lacks the execute bit, so being there is not enough for TryExec.
    fs::permissions(bin / "plain", fs::perms::owner_read | fs::perms::owner_write);
    // The folder with the programs comes second, so the search has to go on past an item that
    // gives no result.
    const std::string path = fmt::format("relative:{}", bin.string());
    const std::vector<std::string> gnome{"ubuntu", "GNOME"};
    const std::vector<std::string> none;

    using tw::fix::DesktopEntry;
    using List = std::vector<std::string>;
    struct Case {
        const char* what;
        DesktopEntry entry;
        // A reference to one of the two lists above, which outlive the table.
        const std::vector<std::string>& desktops;
        bool starts;
    };
    // One shared desktop is enough for OnlyShowIn, so XFCE and GNOME together match this session,
    // and names are compared with their letter case. Outside any desktop, OnlyShowIn can't match
    // and the entry stays off, while NotShowIn can't exclude it and it starts. A folder may carry
    // execute bits too, but it is no program and doesn't satisfy TryExec.
    const Case cases[] = {
        {"a plain entry", DesktopEntry{}, gnome, true},
        {"hidden", DesktopEntry{.hidden = true}, gnome, false},
        {"only in KDE", DesktopEntry{.only_show_in = List{"KDE"}}, gnome, false},
        {"only in one of this session's desktops", DesktopEntry{.only_show_in = List{"XFCE", "GNOME"}}, gnome, true},
        {"desktop names in another letter case", DesktopEntry{.only_show_in = List{"gnome"}}, gnome, false},
        {"only in some desktop, outside any", DesktopEntry{.only_show_in = List{"GNOME"}}, none, false},
        {"an empty OnlyShowIn shows nowhere", DesktopEntry{.only_show_in = List{}}, gnome, false},
        {"not in GNOME", DesktopEntry{.not_show_in = List{"GNOME"}}, gnome, false},
        {"not in KDE", DesktopEntry{.not_show_in = List{"KDE"}}, gnome, true},
        {"not in GNOME, outside any desktop", DesktopEntry{.not_show_in = List{"GNOME"}}, none, true},
        {"switched off for GNOME", DesktopEntry{.gnome_autostart_enabled = false}, gnome, false},
        {"TryExec on the path", DesktopEntry{.try_exec = "present"}, gnome, true},
        {"TryExec missing", DesktopEntry{.try_exec = "absent"}, gnome, false},
        {"TryExec not executable", DesktopEntry{.try_exec = "plain"}, gnome, false},
        {"TryExec by its whole path", DesktopEntry{.try_exec = (bin / "present").string()}, gnome, true},
        {"TryExec by a whole path that is not there", DesktopEntry{.try_exec = (bin / "absent").string()}, gnome,
         false},
        {"TryExec by the whole path of a folder", DesktopEntry{.try_exec = bin.string()}, gnome, false},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::fix::starts_in_session(c.entry, c.desktops, path), c.starts) << c.what;
}

TEST(FixAutostart, RefusesWhatItCannotUndoExactly) {
    Folders f;
    fs::create_directories(f.user);
    write_bytes(f.sys1 / "off.desktop", "[Desktop Entry]\nHidden=true\n");
    // The marker has room for one old line, so a file with two Hidden keys couldn't be given back
    // exactly.
    write_bytes(f.user / "twice.desktop", "[Desktop Entry]\nHidden=false\nHidden=false\n");
    write_bytes(f.user / "nogroup.desktop", "Name=x\n");
    write_bytes(f.sys1 / "target.desktop", system_entry);
    // Writing through this link would change the system's file, so the entry is refused although
    // its target is a sound one.
    fs::create_symlink(f.sys1 / "target.desktop", f.user / "link.desktop");
    // Taken once all files are in place, so it can be compared after all the refusals together.
    const auto before = f.files();

    struct Case {
        std::string name;
        std::string error;
    };
    // The name is joined to a folder, so one with a slash could lead out of it. Names are checked
    // before any file is looked for: "missing.desktop" passes that check and fails only because no
    // folder has it. The messages about a file give its whole path, those about an entry just its
    // name.
    const Case cases[] = {
        {"../x.desktop", "not an autostart entry name: ../x.desktop"},
        {"sub/x.desktop", "not an autostart entry name: sub/x.desktop"},
        {"x.txt", "not an autostart entry name: x.txt"},
        {".desktop", "not an autostart entry name: .desktop"},
        {"", "not an autostart entry name: "},
        {"missing.desktop", "there is no autostart entry missing.desktop"},
        {"off.desktop", "\"off.desktop\" is already turned off"},
        {"twice.desktop",
         fmt::format("{} has more than one Hidden key; left it as it is", (f.user / "twice.desktop").string())},
        {"nogroup.desktop", fmt::format("{} is not a desktop entry file", (f.user / "nogroup.desktop").string())},
        {"link.desktop", fmt::format("{} is not a plain file; left it as it is", (f.user / "link.desktop").string())},
    };
    for (const auto& c : cases) {
        const auto r = tw::fix::apply(tw::fix::Startup{c.name}, f.levers());
        // Stops here if the entry was turned off after all, as there would be no error to read on
        // the next line.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error);
    }
    // None of the refusals may leave a trace, not even a half-written or temporary file.
    EXPECT_EQ(f.files(), before);

    // Names from the history are checked as strictly on the way back.
    for (const char* name : {"../x.desktop", "/etc/xdg/autostart/x.desktop", "x"}) {
        const auto r = tw::fix::undo(tw::fix::Startup{name}, f.levers());
        EXPECT_EQ(said(r), fmt::format("error: not an autostart entry name: {}", name));
        EXPECT_FALSE(r.left) << "never worth trying again";
    }
    // Default levers know no user folder. That is reported first, before the question whether
    // "a.desktop" exists.
    const auto no_home = tw::fix::apply(tw::fix::Startup{"a.desktop"}, tw::fix::Levers{});
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error(), "can't find the autostart folder: HOME is not set");
}

TEST(FixAutostart, TurningOnLeavesWhatOthersChanged) {
    Folders f;
    write_bytes(f.sys1 / "a.desktop", system_entry);
    write_bytes(f.sys1 / "b.desktop", system_entry);
    write_bytes(f.sys1 / "c.desktop", "[Desktop Entry]\nHidden=true\n");
    fs::create_directories(f.user);
    // This entry has a user file without a Hidden key, so turning it off edits that file and notes
    // "none". "a.desktop" has no user file and gets a copy instead.
    write_bytes(f.user / "b.desktop", "[Desktop Entry]\nName=B\n");
    for (const char* name : {"a.desktop", "b.desktop"}) ASSERT_TRUE(tw::fix::apply(tw::fix::Startup{name}, f.levers()));

    // Someone edited the Hidden line we wrote in b; a is fine.
    const std::string edited = "[Desktop Entry]\nX-Tarnwick-Hidden-Before=none\nName=B\nHidden=false\n";
    // The marker is still there, but the Hidden=true that belongs to it has become false and moved
    // below the name. The file no longer is what tw left, so putting back the old state could undo
    // someone's work.
    write_bytes(f.user / "b.desktop", edited);
    // The trouble with b has no effect on a, as each entry is undone by itself.
    EXPECT_TRUE(tw::fix::undo(tw::fix::Startup{"a.desktop"}, f.levers()).said);
    const auto b = tw::fix::undo(tw::fix::Startup{"b.desktop"}, f.levers());
    EXPECT_EQ(said(b), fmt::format("error: {} was changed after it was turned off; left it as it is",
                                   (f.user / "b.desktop").string()));
    // Not left for another try: repeating it would meet the same edited file.
    EXPECT_FALSE(b.left);
    EXPECT_EQ(read_file(f.user / "b.desktop"), edited);

    // Turned off by a file tw did not write: left off, and said so.
    const auto c = tw::fix::undo(tw::fix::Startup{"c.desktop"}, f.levers());
    // The message names the file that decides, here the system's, because there is no user file
    // for this name.
    EXPECT_EQ(said(c), fmt::format("error: {} turns it off, and that was not done by tw fix; left it as it is",
                                   (f.sys1 / "c.desktop").string()));
    // Already starting: nothing to do, and that is a success.
    EXPECT_TRUE(tw::fix::undo(tw::fix::Startup{"a.desktop"}, f.levers()).said);
    // The first undo removed the copy, and the second, with nothing to do, must not bring one
    // back.
    EXPECT_FALSE(fs::exists(f.user / "a.desktop"));
    // A valid name that no folder has is an error, unlike one that already starts.
    const auto gone = tw::fix::undo(tw::fix::Startup{"gone.desktop"}, f.levers());
    EXPECT_EQ(said(gone), "error: there is no autostart entry gone.desktop");
    EXPECT_FALSE(gone.left);
}

TEST(FixAutostart, AnEditedCopyIsKeptAndOnAgain) {
    struct Case {
        const char* what;
        std::function<void(Folders&)> meanwhile;
        std::optional<std::string> kept;  // the user's file after turning it on again; absent: removed
    };
    // Undo takes its two lines out of the copy and compares the rest with the system's entry as it
    // is now. If they are equal, the copy is of no more use and is removed. If they differ, it is
    // kept, whichever side changed: in the last two cases the copy is untouched, but the system's
    // file is newer or gone, so the old text stays with the user.
    const Case cases[] = {
        {"nobody touched it", [](Folders&) {}, std::nullopt},
        {"the user added a line to the copy",
         [](Folders& f) { write_bytes(f.user / "sync.desktop", read_file(f.user / "sync.desktop") + "X-Mine=1\n"); },
         "[Desktop Entry]\nType=Application\nName=Sync\nExec=sync-daemon\nX-Mine=1\n"},
        {"the user changed a line of the copy",
         [](Folders& f) {
             std::string text = read_file(f.user / "sync.desktop");
             // Replaces the 11 characters of "sync-daemon" in the Exec line. Were the text not
             // found, `replace` would throw, so the case can't pass with an unchanged file.
             text.replace(text.find("sync-daemon"), 11, "sync-daemon --quiet");
             write_bytes(f.user / "sync.desktop", text);
         },
         "[Desktop Entry]\nType=Application\nName=Sync\nExec=sync-daemon --quiet\n"},
        {"the system's entry changed since",
         [](Folders& f) { write_bytes(f.sys2 / "sync.desktop", system_entry + "Comment=new\n"); }, system_entry},
        {"the system's entry is gone", [](Folders& f) { fs::remove(f.sys2 / "sync.desktop"); }, system_entry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folders f;
        // The user's folder isn't created in this test, so turning the entry off has to make it
        // along with the copy.
        write_bytes(f.sys2 / "sync.desktop", system_entry);
        ASSERT_TRUE(tw::fix::apply(tw::fix::Startup{"sync.desktop"}, f.levers()));
        // Runs between off and on, when the copy with the marker exists. That is why the changes
        // can read and edit it.
        c.meanwhile(f);
        const auto u = tw::fix::undo(tw::fix::Startup{"sync.desktop"}, f.levers());
        if (!c.kept) {
            EXPECT_EQ(said(u), "\"sync.desktop\" will start at login again");
            EXPECT_FALSE(fs::exists(f.user / "sync.desktop"));
            // The checks below are for a copy that was kept, and here there is none.
            continue;
        }
        EXPECT_EQ(said(u), fmt::format("\"sync.desktop\" will start at login again; kept {}, which differs from the "
                                       "system's entry",
                                       (f.user / "sync.desktop").string()));
        // The marker and Hidden=true are gone from the kept file, and everything else is still
        // there, the user's changes included.
        EXPECT_EQ(read_file(f.user / "sync.desktop"), *c.kept);
        // The kept file now decides for this name, so the entry starts even in the case where the
        // system no longer has it.
        EXPECT_EQ(starting(f.dirs()), (std::map<std::string, bool>{{"sync.desktop", true}}));
    }
}

}  // namespace
