/*
 * Checks the install helpers first as plain functions on strings and lists, then through real
 * files in a temporary folder, and finally through the programs that read the results, /bin/sh and
 * gio. The PATH tests build on each other: list entries are split, compared and joined, the joined
 * value goes into a marked block of profile text, and `UserPath` keeps that text in a file. An
 * empty value means "remove the block" at both the text and the file level. Failures come back as
 * error texts, many of which are compared word for word, so rewording a message in the helpers
 * breaks tests here.
 */
#include "install_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tw/process.h"

namespace {

namespace fs = std::filesystem;
using tw::test::read_file;
using tw::test::write_bytes;
using namespace tw::install;

using Entries = std::vector<std::string>;

// Kept in lower case and free of single quotes: the cases below vary its case to test matching,
// and `block` callers put it between single quotes without escaping anything.
const std::string folder = "/home/me/.local/share/tarnwick/bin";

TEST(PathEntries, EntriesExceptTheFolder) {
    struct Case {
        const char* name;
        Entries entries;
        std::string folder;
        Entries kept;
    };
    // Matching ignores case, outer white space and trailing separators, but an entry that is kept
    // must come back exactly as it was written. In the first case
    // "/HOME/me/.local/share/tarnwick/BIN/ " equals the folder once the final space, the slash and
    // the case are set aside, so it is dropped, while its two neighbours stay in order.
    const Case cases[] = {
        {"other case, trailing slash and blank",
         {"/usr/local/bin", "/HOME/me/.local/share/tarnwick/BIN/ ", "/opt/x"},
         folder,
         {"/usr/local/bin", "/opt/x"}},
        {"any mix of trailing separators", {folder + "/\\//", folder + "\\"}, folder, {}},
        {"trailing separators on the folder too", {folder}, folder + "//", {}},
        {"a trailing period is another folder",
         {folder + "/.", folder + "\\."},
         folder,
         {folder + "/.", folder + "\\."}},
        {"inner dot parts are compared as written",
         {"/home/me/./.local/share/tarnwick/bin", "/home/me/.local/share/../share/tarnwick/bin"},
         folder,
         {"/home/me/./.local/share/tarnwick/bin", "/home/me/.local/share/../share/tarnwick/bin"}},
        {"variables are not expanded",
         {"$HOME/.local/share/tarnwick/bin"},
         folder,
         {"$HOME/.local/share/tarnwick/bin"}},
        {"empty entries are kept and never match", {"", "/a", "", folder, ""}, folder, {"", "/a", "", ""}},
        {"Unicode white space is trimmed", {"\u00a0\t" + folder + "\u3000"}, folder, {}},
        {"full Unicode lower-casing",
         {"/opt/\u00c4rger/bin", "/opt/i\u0307x"},
         "/opt/\u00e4rger/BIN",
         {"/opt/i\u0307x"}},
        {"full lower-casing of dotted capital I", {"/opt/i\u0307x"}, "/opt/\u0130x", {}},
        {"every copy is dropped, order kept", {folder, "/b", folder + "/", "/a", folder}, folder, {"/b", "/a"}},
        {"nothing matches", {"/a", "/b"}, folder, {"/a", "/b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_entries_except(c.entries, c.folder), c.kept) << c.name;
    }
}

TEST(PathEntries, SplitJoinAndAppend) {
    // An empty text is one empty entry, not an empty list. Joining `{""}` and joining `{}` both
    // give "", so a list without entries does not survive a join followed by a split.
    EXPECT_EQ(split_path_list(""), Entries{""});
    // Each colon separates two entries, so three colons give four entries, two of them empty here.
    // The join on the next line must restore the same text, which works only if empty entries are
    // kept.
    EXPECT_EQ(split_path_list("/a::/b:"), (Entries{"/a", "", "/b", ""}));
    EXPECT_EQ(join_path_list({"/a", "", "/b", ""}), "/a::/b:");
    EXPECT_EQ(join_path_list({}), "");

    struct Case {
        std::string old_text;
        std::string expected;
    };
    // Empty entries at the end go before the folder is added, while inner ones stay: "/a::"
    // becomes "/a:" plus the folder, but "/a::/b" keeps its double colon. A text of colons alone
    // gives just the folder, because a leading empty entry would make a shell search the current
    // directory.
    const Case cases[] = {
        {"", folder},
        {":", folder},
        {":::", folder},
        {"/a", "/a:" + folder},
        {"/a::", "/a:" + folder},
        {"/a::/b", "/a::/b:" + folder},
    };
    for (const auto& c : cases) EXPECT_EQ(path_with_folder(c.old_text, folder), c.expected) << c.old_text;

    // The spaces around the middle entry and its trailing slash must not hide the folder, by the
    // same matching rule as `path_entries_except`.
    EXPECT_TRUE(path_lists_folder("/a: " + folder + "/ :/b", folder));
    EXPECT_TRUE(path_lists_folder("/HOME/ME/.LOCAL/SHARE/TARNWICK/BIN", folder));
    EXPECT_FALSE(path_lists_folder("", folder));
    EXPECT_FALSE(path_lists_folder("/a::/b", folder));
}

// ---- the ~/.profile block ----

std::string block(const std::string& quoted_value) {
    // Spelled out by hand, so a change to the markers or lines that the helpers write fails the
    // tests. The caller supplies the quotes around the value, which lets the damaged cases leave
    // them out, and adds any final line break. `${PATH:+$PATH:}` yields the old value and a colon
    // only when PATH is set and not empty, so no empty entry appears in front.
    return "# >>> tarnwick PATH >>>\n"
           "# Added by `tw install`; `tw uninstall` removes it.\n"
           "PATH=\"${PATH:+$PATH:}\"" +
           quoted_value +
           "\n"
           "export PATH\n"
           "# <<< tarnwick PATH <<<";
}

TEST(ProfileBlock, AddedAtTheEndAndRemovedByteForByte) {
    struct Case {
        const char* name;
        std::string before;
        std::string with_block;
    };
    const std::string b = block("'" + folder + "'");
    // The end of the block records how the file ended before. Text that is empty or ends in a line
    // break gets a block followed by one; "umask 022" gets a line break before the block and none
    // after it. Removal can therefore tell whether the break before the block was the user's or
    // came with the block, and restore the exact bytes.
    const Case cases[] = {
        {"empty file", "", b + "\n"},
        {"ends in a line break", "umask 022\n", "umask 022\n" + b + "\n"},
        {"no final line break", "umask 022", "umask 022\n" + b},
        {"blank lines and CRLF", "a\r\n\r\n\n", "a\r\n\r\n\n" + b + "\n"},
    };
    for (const auto& c : cases) {
        auto added = profile_with_path_value(c.before, folder);
        ASSERT_TRUE(added) << c.name;
        EXPECT_EQ(*added, c.with_block) << c.name;
        // The result has two layers: the outer one fails for a damaged block, the inner one is
        // empty when there is no block. `ASSERT_TRUE` checks only the outer layer, so `value_or`
        // covers the inner one.
        auto value = profile_path_value(*added);
        ASSERT_TRUE(value) << c.name;
        EXPECT_EQ(value->value_or("<none>"), folder) << c.name;
        auto removed = profile_with_path_value(*added, "");
        ASSERT_TRUE(removed) << c.name;
        EXPECT_EQ(*removed, c.before) << c.name;
    }
}

TEST(ProfileBlock, ReplacedInPlace) {
    // With text on both sides, a new value must leave the block where it stands. On removal the
    // line break after the block goes too, otherwise a blank line would remain between the two
    // user lines.
    const std::string before = "# mine\n" + block("'/old'") + "\nexport EDITOR=vi\n";
    auto after = profile_with_path_value(before, "/old:" + folder);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, "# mine\n" + block("'/old:" + folder + "'") + "\nexport EDITOR=vi\n");
    auto removed = profile_with_path_value(before, "");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, "# mine\nexport EDITOR=vi\n");

    // A block added to a file without a final line break keeps that shape when its value changes.
    auto bare = profile_with_path_value("x", "/a");
    ASSERT_TRUE(bare);
    auto changed = profile_with_path_value(*bare, "/b");
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, "x\n" + block("'/b'"));
    EXPECT_EQ(*profile_with_path_value(*changed, ""), "x");
}

TEST(ProfileBlock, NoBlockAndDamagedBlocks) {
    // No block is a success holding an empty optional, not an error. That keeps a profile never
    // touched by install apart from a damaged one, and a PATH line outside the markers, as in the
    // next check, does not count as a block.
    EXPECT_EQ(profile_path_value("").value(), std::nullopt);
    EXPECT_EQ(profile_path_value("PATH=\"$HOME/bin:$PATH\"\n").value(), std::nullopt);
    // Nothing to remove: the text comes back as it was.
    EXPECT_EQ(profile_with_path_value("a\nb", "").value(), "a\nb");

    const std::string b = block("'/a'");
    // A block is accepted only when it is the single one, is closed by its end marker and has
    // exactly one PATH line whose value is wholly inside quotes. Anything else is refused for
    // reading, for changing and for removing alike, since the helpers could not tell which lines
    // are theirs to replace.
    const std::string damaged[] = {
        "# >>> tarnwick PATH >>>\nPATH=\"${PATH:+$PATH:}\"'/a'\n",          // no end marker
        b + "\n" + b + "\n",                                                // two blocks
        "# >>> tarnwick PATH >>>\nexport PATH\n# <<< tarnwick PATH <<<\n",  // no PATH line
        block("'/a") + "\n",                                                // open quote
        block("/a") + "\n",                                                 // unquoted
        block("'/a'; rm -rf ~") + "\n",                                     // more than the value
        "# >>> tarnwick PATH >>>\nPATH=\"${PATH:+$PATH:}\"'/a'\nPATH=\"${PATH:+$PATH:}\"'/b'\n"
        "# <<< tarnwick PATH <<<\n",  // two PATH lines
    };
    for (const auto& text : damaged) {
        auto v = profile_path_value(text);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error(), "its tarnwick PATH block is damaged");
        EXPECT_FALSE(profile_with_path_value(text, "/x")) << text;
        EXPECT_FALSE(profile_with_path_value(text, "")) << text;
    }

    // The value has to fit on the block's one PATH line. The break is refused even though the
    // profile is empty, so the error comes from the value and not from the text around it.
    auto newline = profile_with_path_value("", "/a\n/b");
    ASSERT_FALSE(newline);
    EXPECT_EQ(newline.error(), "a PATH entry can't hold a line break");
}

using tw::test::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    // The order of a directory iteration is unspecified, hence the sort below. Names starting with
    // a dot are listed too, so a hidden temporary file left behind would show up in the
    // comparisons.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct Ran {
    // Stays -1 both when the program could not be started and when it ended without an exit code,
    // so a check for 0 fails in either case.
    int status = -1;
    std::string out;
};

// Runs a program without a shell, with exactly the given environment, and collects its output.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // The first element is the program and the rest are its arguments, so `argv` must not be
    // empty.
    auto r = tw::process::run(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {.environment = env});
    if (!r) return {};
    return Ran{.status = r->exit_code.value_or(-1), .out = std::move(r->out)};
}

TEST(ProfileBlock, AShellReadsTheValueLiterally) {
    TempDir tmp;
    const fs::path profile = tmp.path() / "profile";
    // Apart from the folder and the list with an empty entry, these hold characters that a shell
    // acts on outside single quotes. The quote in "it's" is the hard one, because a single-quoted
    // string cannot contain it directly.
    const std::string values[] = {
        folder,
        "/tmp/it's here",
        "/tmp/$(touch pwned)/`id`/\"q\"/back\\slash/$HOME/*",
        "/a::/b",
    };
    for (const auto& v : values) {
        write_bytes(profile, *profile_with_path_value("", v));
        // The file is named by an argument, never spliced into the script.
        auto r =
            run({"/bin/sh", "-c", ". \"$1\"; printf %s \"$PATH\"", "sh", profile.string()}, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(r.status, 0) << v;
        // The value follows the PATH that the shell already had, with one colon between, so
        // programs found there before are still found first.
        EXPECT_EQ(r.out, "/usr/bin:/bin:" + v) << v;
        // PATH is unset inside the script as well as left out of the environment, because some
        // shells give themselves a default PATH at start. The output must then be the value alone.
        auto none = run({"/bin/sh", "-c", "unset PATH; . \"$1\"; printf %s \"$PATH\"", "sh", profile.string()}, {});
        EXPECT_EQ(none.out, v) << "no leading empty entry when PATH was unset";
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
}

TEST(UserPathStore, ReadsAndWritesTheFile) {
    TempDir tmp;
    const UserPath store(tmp.path() / ".profile");

    // A missing file reads as empty; writing the empty value creates nothing.
    EXPECT_EQ(store.read().value(), "");
    ASSERT_TRUE(store.write(""));
    EXPECT_FALSE(fs::exists(store.profile()));

    // The write creates the missing file, and 0644 is the mode that a new profile gets. An
    // existing file keeps its own mode, which is why the later part of this test uses 0600, a mode
    // that a newly made file would not have.
    ASSERT_TRUE(store.write(folder));
    EXPECT_EQ(store.read().value(), folder);
    EXPECT_EQ(fs::status(store.profile()).permissions(), fs::perms(0644));
    ASSERT_TRUE(store.write(""));
    EXPECT_EQ(read_file(store.profile()), "");

    // An existing file keeps its other bytes and its permissions.
    const std::string mine = "# ~/.profile\nif [ -d \"$HOME/bin\" ] ; then\n    PATH=\"$HOME/bin:$PATH\"\nfi";
    // This text has no final line break and holds a PATH line of its own, so the round trip below
    // covers both the restored ending and the rule that only the marked block is touched.
    write_bytes(store.profile(), mine);
    fs::permissions(store.profile(), fs::perms(0600));
    ASSERT_TRUE(store.write("/opt/a:" + folder));
    EXPECT_EQ(store.read().value(), "/opt/a:" + folder);
    EXPECT_EQ(fs::status(store.profile()).permissions(), fs::perms(0600));
    ASSERT_TRUE(store.write(""));
    EXPECT_EQ(read_file(store.profile()), mine);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{".profile"}) << "no temporary file left behind";
}

TEST(UserPathStore, AnUnreadableOrDamagedFileIsNeverWritten) {
    TempDir tmp;
    // A folder in the file's place cannot be read, even by root.
    const UserPath dir_store(tmp.path() / "folder");
    fs::create_directory(dir_store.profile());
    auto r = dir_store.read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "can't read " + dir_store.profile().string() + ": Is a directory");
    // Writing starts by reading the current text, so a read failure stops it before anything
    // changes. The read error is carried inside the message, after the "couldn't update PATH: "
    // prefix.
    auto w = dir_store.write(folder);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("couldn't update PATH: can't read ")) << w.error();
    EXPECT_TRUE(fs::is_directory(dir_store.profile()));

    const UserPath store(tmp.path() / ".profile");
    const std::string text = "keep me\n# >>> tarnwick PATH >>>\nPATH=/x\n";
    write_bytes(store.profile(), text);
    auto rd = store.read();
    ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error(), "can't read " + store.profile().string() + ": its tarnwick PATH block is damaged");
    auto wr = store.write(folder);
    ASSERT_FALSE(wr);
    // Here the file could be read and only its content was refused, so unlike the folder case
    // above the message has no "can't read" part, although `read` itself words the same damage
    // that way.
    EXPECT_EQ(wr.error(), "couldn't update PATH: " + store.profile().string() + ": its tarnwick PATH block is damaged");
    EXPECT_EQ(read_file(store.profile()), text);
}

TEST(UserPathStore, ALinkedProfileIsWrittenWhereItLives) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "dotfiles");
    const fs::path real = tmp.path() / "dotfiles" / "profile";
    write_bytes(real, "x=1\n");
    const UserPath store(tmp.path() / ".profile");
    // A relative link target is resolved from the folder that holds the link, not from the working
    // directory of the process.
    fs::create_symlink("dotfiles/profile", store.profile());

    ASSERT_TRUE(store.write(folder));
    // Renaming a new file onto the link's own path would replace the link with a plain file and
    // leave the one in dotfiles stale. The write has to land on the link's target.
    EXPECT_TRUE(fs::is_symlink(store.profile()));
    EXPECT_EQ(store.read().value(), folder);
    ASSERT_TRUE(store.write(""));
    EXPECT_EQ(read_file(real), "x=1\n");
}

TEST(UserPathStore, ALinkLeadingNowhereGetsItsFileAndStaysALink) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "dotfiles");
    const fs::path real = tmp.path() / "dotfiles" / "profile";
    const UserPath store(tmp.path() / ".profile");
    // The target's folder exists but the target does not. `fs::exists` follows links and would
    // call this profile missing, while `fs::is_symlink` looks at the link itself, so the checks
    // below use each for what it can tell.
    fs::create_symlink("dotfiles/profile", store.profile());

    ASSERT_TRUE(store.write(folder));
    EXPECT_TRUE(fs::is_symlink(store.profile()));
    EXPECT_EQ(fs::read_symlink(store.profile()), "dotfiles/profile");
    EXPECT_EQ(store.read().value(), folder);
    // The write above created the target, so removing the block removes that file as well. Only
    // the target goes; the link stays as the user made it.
    ASSERT_TRUE(store.write(""));
    EXPECT_TRUE(fs::is_symlink(store.profile())) << "left as it was: a link leading nowhere";
    EXPECT_FALSE(fs::exists(real));
}

TEST(UserPathStore, AFileThatInstallMadeGoesWithTheBlock) {
    TempDir tmp;
    const UserPath store(tmp.path() / ".profile");
    ASSERT_TRUE(store.write(folder));
    ASSERT_TRUE(store.write("/opt/a:" + folder));  // replaced: still the file install made
    ASSERT_TRUE(store.write(""));
    EXPECT_FALSE(fs::exists(store.profile()));

    // The user has put something of theirs in it since: that stays.
    ASSERT_TRUE(store.write(folder));
    const std::string with_block = read_file(store.profile());
    write_bytes(store.profile(), with_block + "export EDITOR=vi\n");
    ASSERT_TRUE(store.write(""));
    EXPECT_EQ(read_file(store.profile()), "export EDITOR=vi\n");

    // An empty profile of the user's own is theirs too.
    write_bytes(store.profile(), "");
    ASSERT_TRUE(store.write(folder));
    ASSERT_TRUE(store.write(""));
    // Removing the block leaves an empty text here, just as it did at the start of this test,
    // where the file was deleted. The remaining text alone therefore cannot decide; what counts is
    // whether the file was there before install wrote to it.
    EXPECT_TRUE(fs::exists(store.profile()));
    EXPECT_EQ(read_file(store.profile()), "");
}

TEST(UserPathStore, AReadOnlyProfileIsRefused) {
    TempDir tmp;
    const UserPath store(tmp.path() / ".profile");
    const std::string mine = "# mine, hands off\n";
    write_bytes(store.profile(), mine);
    // Replacing a file by renaming another over it needs write access to the folder only, so this
    // mode would not stop such a write by itself. The refusal has to come from looking at the
    // mode, and it must leave content, mode and folder as they were.
    fs::permissions(store.profile(), fs::perms(0444));
    const auto w = store.write(folder);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "couldn't update PATH: " + store.profile().string() + " is read-only");
    EXPECT_EQ(read_file(store.profile()), mine);
    EXPECT_EQ(fs::status(store.profile()).permissions(), fs::perms(0444));
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{".profile"});
}

// ---- start at login ----

TEST(DesktopExec, QuotesTheProgramPath) {
    struct Case {
        std::string path;
        std::string exec;
    };
    // Two layers of escaping add up. Inside the quoted argument a backslash goes before a double
    // quote, backtick, dollar sign or backslash; then the entry's string format doubles every
    // backslash. So a"b becomes a\"b and then a\\"b, and one backslash ends up as four. A line
    // break or tab gets only the second layer, as \n or \t, and a percent sign is doubled because
    // it would start a field code.
    const Case cases[] = {
        {"/home/me/.local/share/tarnwick/bin/tw", R"("/home/me/.local/share/tarnwick/bin/tw")"},
        {"/home/my name/tw", R"("/home/my name/tw")"},
        {R"(/home/a"b/tw)", R"("/home/a\\"b/tw")"},
        {"/home/$USER/tw", R"("/home/\\$USER/tw")"},
        {"/home/100%/tw", R"("/home/100%%/tw")"},
        {R"(/home/back\slash/tw)", R"("/home/back\\\\slash/tw")"},
        {"/home/`id`/tw", R"("/home/\\`id\\`/tw")"},
        {"/home/it's/tw", R"("/home/it's/tw")"},
        {"/home/a\nb\tc/tw", R"("/home/a\nb\tc/tw")"},
        {R"(/home/my "odd" $dir 100%/tw)", R"("/home/my \\"odd\\" \\$dir 100%%/tw")"},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.path), c.exec) << c.path;

    // Only the program path is quoted. The arguments stand outside the quotes, as words of their
    // own.
    EXPECT_EQ(autostart_entry("/x y/tw"), "[Desktop Entry]\n"
                                          "Type=Application\n"
                                          "Name=tarnwick\n"
                                          "Comment=Records this computer's performance in the background\n"
                                          "Exec=\"/x y/tw\" start --quiet\n"
                                          "Terminal=false\n"
                                          "NoDisplay=true\n");
}

TEST(Autostart, FolderFromTheEnvironment) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<fs::path> dir;
    };
    // An XDG folder counts only when it is an absolute path; unset, empty or relative, it gives
    // way to ".config" under home. An empty home counts as unset, and with neither usable there is
    // no folder at all, which is not the same as an empty path.
    const Case cases[] = {
        {"/cfg", "/home/me", fs::path("/cfg/autostart")},
        {std::nullopt, "/home/me", fs::path("/home/me/.config/autostart")},
        {"", "/home/me", fs::path("/home/me/.config/autostart")},
        {"relative/cfg", "/home/me", fs::path("/home/me/.config/autostart")},
        {"/cfg", std::nullopt, fs::path("/cfg/autostart")},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autostart_dir(AutostartEnv{.xdg_config_home = c.xdg, .home = c.home}), c.dir)
            << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
    }
}

TEST(Autostart, WritesAndRemovesTheEntry) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "config" / "autostart";
    // Neither "config" nor "autostart" exists yet, so this call has to create both levels.
    ASSERT_TRUE(set_autostart(dir, "/p q/tw"));
    EXPECT_EQ(read_file(dir / "tarnwick.desktop"), autostart_entry("/p q/tw"));
    EXPECT_EQ(fs::status(dir / "tarnwick.desktop").permissions(), fs::perms(0644));
    ASSERT_TRUE(set_autostart(dir, "/r/tw"));
    EXPECT_EQ(read_file(dir / "tarnwick.desktop"), autostart_entry("/r/tw"));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"tarnwick.desktop"});

    // The result says whether there was an entry to remove, so the second call gives false
    // although nothing went wrong.
    EXPECT_TRUE(remove_autostart(dir));
    EXPECT_FALSE(remove_autostart(dir));
    EXPECT_FALSE(fs::exists(dir / "tarnwick.desktop"));

    write_bytes(tmp.path() / "file", "");
    // A plain file stands where a parent folder is needed, so the folder can't be made. The
    // message names the autostart folder that was asked for, not the file in the way.
    auto blocked = set_autostart(tmp.path() / "file" / "autostart", "/r/tw");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "couldn't open " + (tmp.path() / "file" / "autostart").string() +
                                   " to set up start at login: Not a directory");

    // The byte 0xff never occurs in valid UTF-8, so this failure comes from the program path and
    // not from the folder.
    auto bad = set_autostart(dir, "/r/\xff/tw");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("couldn't set up start at login: ")) << bad.error();
}

// The desktop's own launcher reads the entry back: the program runs with "start --quiet".
TEST(Autostart, LaunchedByGio) {
    if (::access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    TempDir tmp;
    // GLib checks that the program exists without undoing "%%", so '%' is left out here.
    const fs::path odd = tmp.path() / "my \"odd\" $dir `x` back\\slash";
    fs::create_directory(odd);
    const fs::path program = odd / "tw";
    const fs::path out = tmp.path() / "argv";
    // The script records its own path and each argument on a line of its own. The output file is
    // named through the environment, because the entry's command line has room only for the fixed
    // arguments.
    write_bytes(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$TW_ARGV_OUT\"\n");
    fs::permissions(program, fs::perms(0755));
    const fs::path dir = tmp.path() / "autostart";
    ASSERT_TRUE(set_autostart(dir, program));

    const std::string home = "HOME=" + tmp.path().string();
    // `run` passes exactly this environment, so TW_ARGV_OUT has to be listed here to reach the
    // program by way of gio.
    auto r = run({"/usr/bin/gio", "launch", (dir / "tarnwick.desktop").string()},
                 {home, "PATH=/usr/bin:/bin", "TW_ARGV_OUT=" + out.string()});
    ASSERT_EQ(r.status, 0);
    // gio can return before the program it launched has written anything, so this polls for up to
    // 100 times 50 ms, about 5 s. Waiting for the last argument with its line break avoids
    // comparing a half-written file.
    for (int i = 0; i < 100 && read_file(out).find("--quiet\n") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(read_file(out), program.string() + "\nstart\n--quiet\n");
}

// ---- the program copy ----

TEST(CopyProgram, ReplacesThroughANewFile) {
    TempDir tmp;
    const fs::path src = tmp.path() / "src";
    std::string big(300000, 'x');
    // Every seventh byte gets a value that depends on its position, for example 7 at offset 7 and
    // 1 at offset 252, where 252 % 251 is 1. Zero bytes and values above 127 occur too, so a copy
    // that treats the data as text, or loses or shifts a piece, does not compare equal.
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i % 251);
    write_bytes(src, big);
    fs::create_directory(tmp.path() / "bin");
    const fs::path dst = tmp.path() / "bin" / "tw";
    write_bytes(dst, "old program");

    // A running program keeps the file it was started from; the copy must not write into it.
    std::ifstream running(dst, std::ios::binary);
    ASSERT_TRUE(copy_program(src, dst));
    EXPECT_EQ(read_file(dst), big);
    // Nothing here makes the source executable, so the mode has to be set by the copy itself.
    EXPECT_EQ(fs::status(dst).permissions(), fs::perms(0755));
    std::ostringstream old;
    // Reads through the stream opened before the copy. It still refers to the old file, which
    // lives on without a name after the rename; writing into the target in place would show the
    // new bytes here.
    old << running.rdbuf();
    EXPECT_EQ(old.str(), "old program");
    EXPECT_EQ(names_in(tmp.path() / "bin"), std::vector<std::string>{"tw"});
}

TEST(CopyProgram, FailuresLeaveTheTargetAlone) {
    TempDir tmp;
    const fs::path dst = tmp.path() / "tw";
    write_bytes(dst, "old");
    auto missing = copy_program(tmp.path() / "nope", dst);
    ASSERT_FALSE(missing);
    // The message names the target even though it is the source that is missing.
    EXPECT_EQ(missing.error(), "can't copy to " + dst.string() + ": No such file or directory");
    EXPECT_EQ(read_file(dst), "old");

    write_bytes(tmp.path() / "src", "new");
    const fs::path nowhere = tmp.path() / "no-such-folder" / "tw";
    // The missing folder is not created, unlike in `set_autostart`; the caller has to make it
    // first.
    auto no_dir = copy_program(tmp.path() / "src", nowhere);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), "can't copy to " + nowhere.string() + ": No such file or directory");

    // The target is a folder: the rename fails and the temporary file is removed again.
    fs::create_directory(tmp.path() / "bin");
    fs::create_directory(tmp.path() / "bin" / "tw");
    // The file inside makes the folder non-empty, so it could not be cleared away as an empty one
    // could. The source is readable, which leaves the final step as the one that fails.
    write_bytes(tmp.path() / "bin" / "tw" / "keep", "");
    EXPECT_FALSE(copy_program(tmp.path() / "src", tmp.path() / "bin" / "tw"));
    EXPECT_EQ(names_in(tmp.path() / "bin"), std::vector<std::string>{"tw"});
}

}  // namespace
