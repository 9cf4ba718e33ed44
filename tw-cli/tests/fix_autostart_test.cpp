// Start-at-login entries for `tw fix` in temporary XDG folders: turning one off and on again
// gives back the exact previous files; system files are never touched.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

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
    TempDir dir;
    fs::path user = dir.path() / "config" / "autostart";
    fs::path sys1 = dir.path() / "xdg1" / "autostart";
    fs::path sys2 = dir.path() / "xdg2" / "autostart";

    Folders() {
        fs::create_directories(sys1);
        fs::create_directories(sys2);
    }
    AutostartDirs dirs() const {
        return AutostartDirs::from(
            {.xdg_config_home = (dir.path() / "config").string(),
             .xdg_config_dirs = fmt::format("{}:{}", (dir.path() / "xdg1").string(), (dir.path() / "xdg2").string()),
             .home = (dir.path() / "home").string()});
    }
    tw::fix::Levers levers() const { return tw::fix::Levers{dirs(), ""}; }

    // Every file below the temporary folder with its bytes and mode.
    std::map<std::string, std::pair<std::string, unsigned>> files() const {
        std::map<std::string, std::pair<std::string, unsigned>> out;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (!e.is_regular_file()) continue;
            struct stat st {};
            ::stat(e.path().c_str(), &st);
            out[fs::relative(e.path(), dir.path()).string()] = {read_file(e.path()), st.st_mode & 07777};
        }
        return out;
    }
};

const std::string system_entry = "[Desktop Entry]\nType=Application\nName=Sync\nExec=sync-daemon\n";

TEST(FixAutostart, FoldersFollowTheBaseDirectoryRules) {
    const auto d = AutostartDirs::from({.xdg_config_home = "/c", .xdg_config_dirs = "/a:rel:/b/:", .home = "/h"});
    EXPECT_EQ(d.user, fs::path("/c/autostart"));
    EXPECT_EQ(d.system, (std::vector<fs::path>{"/a/autostart", "/b/autostart"}));
    const auto defaults = AutostartDirs::from({.xdg_config_home = "relative", .xdg_config_dirs = "", .home = "/h"});
    EXPECT_EQ(defaults.user, fs::path("/h/.config/autostart"));
    EXPECT_EQ(defaults.system, (std::vector<fs::path>{"/etc/xdg/autostart"}));
    EXPECT_EQ(AutostartDirs::from({}).user, std::nullopt);
}

TEST(FixAutostart, OffAndOnAgainGivesBackTheExactFiles) {
    struct Case {
        const char* what;
        std::optional<std::string> user;  // the user's file before, with its mode
        unsigned mode = 0644;
        std::optional<std::string> system;
        std::string user_while_off;  // the user's file while the entry is off
    };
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
        if (c.system) write_bytes(f.sys2 / "sync.desktop", *c.system);
        if (c.user) {
            fs::create_directories(f.user);
            write_bytes(f.user / "sync.desktop", *c.user);
            fs::permissions(f.user / "sync.desktop", static_cast<fs::perms>(c.mode));
        }
        if (!c.user) fs::create_directories(f.user);  // an empty folder is part of the state too
        const auto before = f.files();

        ASSERT_TRUE(tw::fix::apply(tw::fix::Startup{"sync.desktop"}, f.levers()));
        EXPECT_EQ(read_file(f.user / "sync.desktop"), c.user_while_off);
        EXPECT_EQ(tw::fix::autostart_entries(f.dirs()), (std::vector<AutostartEntry>{{"sync.desktop", true}}));
        if (c.system) {
            EXPECT_EQ(read_file(f.sys2 / "sync.desktop"), *c.system);
        }

        const auto undone = tw::fix::undo(tw::fix::Startup{"sync.desktop"}, f.levers());
        ASSERT_TRUE(undone) << undone.error();
        EXPECT_EQ(*undone, "\"sync.desktop\" will start at login again");
        EXPECT_EQ(f.files(), before);
        EXPECT_EQ(tw::fix::autostart_entries(f.dirs()), (std::vector<AutostartEntry>{{"sync.desktop", false}}));
    }
}

TEST(FixAutostart, ListsTheDecidingFileOfEachName) {
    Folders f;
    fs::create_directories(f.user);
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
    write_bytes(f.sys1 / "bad\xff.desktop", system_entry);
    write_bytes(f.sys1 / "plain.desktop", "Name=not an entry\n");
    fs::create_directories(f.sys1 / "folder.desktop");
    EXPECT_EQ(tw::fix::autostart_entries(f.dirs()),
              (std::vector<AutostartEntry>{
                  {"a.desktop", false}, {"b.desktop", true}, {"c.desktop", true}, {"d.desktop", false}}));
    EXPECT_TRUE(tw::fix::autostart_entries(AutostartDirs{}).empty());
}

TEST(FixAutostart, RefusesWhatItCannotUndoExactly) {
    Folders f;
    fs::create_directories(f.user);
    write_bytes(f.sys1 / "off.desktop", "[Desktop Entry]\nHidden=true\n");
    write_bytes(f.user / "twice.desktop", "[Desktop Entry]\nHidden=false\nHidden=false\n");
    write_bytes(f.user / "nogroup.desktop", "Name=x\n");
    write_bytes(f.sys1 / "target.desktop", system_entry);
    fs::create_symlink(f.sys1 / "target.desktop", f.user / "link.desktop");
    const auto before = f.files();

    struct Case {
        std::string name;
        std::string error;
    };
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
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(f.files(), before);

    // Names from the history are checked as strictly on the way back.
    for (const char* name : {"../x.desktop", "/etc/xdg/autostart/x.desktop", "x"}) {
        const auto r = tw::fix::undo(tw::fix::Startup{name}, f.levers());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("not an autostart entry name: {}", name));
    }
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
    write_bytes(f.user / "b.desktop", "[Desktop Entry]\nName=B\n");
    for (const char* name : {"a.desktop", "b.desktop"}) ASSERT_TRUE(tw::fix::apply(tw::fix::Startup{name}, f.levers()));

    // Someone edited the Hidden line we wrote in b; a is fine.
    const std::string edited = "[Desktop Entry]\nX-Tarnwick-Hidden-Before=none\nName=B\nHidden=false\n";
    write_bytes(f.user / "b.desktop", edited);
    EXPECT_TRUE(tw::fix::undo(tw::fix::Startup{"a.desktop"}, f.levers()));
    const auto b = tw::fix::undo(tw::fix::Startup{"b.desktop"}, f.levers());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(),
              fmt::format("{} was changed after it was turned off; left it as it is", (f.user / "b.desktop").string()));
    EXPECT_EQ(read_file(f.user / "b.desktop"), edited);

    // Turned off by a file tw did not write: left off, and said so.
    const auto c = tw::fix::undo(tw::fix::Startup{"c.desktop"}, f.levers());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), fmt::format("{} turns it off, and that was not done by tw fix; left it as it is",
                                     (f.sys1 / "c.desktop").string()));
    // Already starting: nothing to do, and that is a success.
    EXPECT_TRUE(tw::fix::undo(tw::fix::Startup{"a.desktop"}, f.levers()));
    EXPECT_FALSE(fs::exists(f.user / "a.desktop"));
    const auto gone = tw::fix::undo(tw::fix::Startup{"gone.desktop"}, f.levers());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "there is no autostart entry gone.desktop");
}

}  // namespace
