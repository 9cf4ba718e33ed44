// End-to-end runs of `tw install` and `tw uninstall` in a scratch home.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e.h"
#include "temp_dir.h"
#include "tw/recorder_check.h"

namespace {

namespace fs = std::filesystem;
using tw::test::read_file;
using tw::test::run_tw;
using tw::test::RunResult;
using tw::test::Sandbox;
using tw::test::write_bytes;

// A profile as Debian gives it to a new user, without its final line break.
const std::string debian_profile = "# ~/.profile: executed by the command interpreter for login shells.\n"
                                   "if [ -n \"$BASH_VERSION\" ]; then\n"
                                   "    if [ -f \"$HOME/.bashrc\" ]; then\n"
                                   "\t. \"$HOME/.bashrc\"\n"
                                   "    fi\n"
                                   "fi\n"
                                   "\n"
                                   "if [ -d \"$HOME/bin\" ] ; then\n"
                                   "    PATH=\"$HOME/bin:$PATH\"\n"
                                   "fi";

// The ending for an install whose `tw` is found only by a new login shell; `done_now_text` is for
// one that the current shell finds already.
const std::string done_log_in_text =
    "\nDone. Log in again, then try `tw status`, and `tw why \"10m ago\"` when something feels slow.\n";
const std::string done_now_text = "\nDone. Try `tw status`, and `tw why \"10m ago\"` when something feels slow.\n";

// The search path of these runs: the system's folders, nothing of the sandbox.
const std::string system_path = "/usr/local/bin:/usr/bin:/bin";

// One scratch home with the paths install is expected to use in it. Tests set `shell` and `path`
// before a run, prepare start files, and then compare the output and the files left behind.
struct Home {
    Sandbox sb;
    // The login shell and search path the runs see.
    std::string shell = "/bin/bash";
    std::string path = system_path;
    // A failed test must not leave a recorder behind.
    ~Home() {
        // The destructor body runs before `sb` is destroyed, so the database path is still
        // available to look the recorder up by.
        if (const auto pid = tw::recorder::recorder_pid(sb.db())) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }

    fs::path bin() const { return sb.localappdata() / "tarnwick" / "bin"; }
    fs::path installed() const { return bin() / "tw"; }
    fs::path profile() const { return sb.home() / ".profile"; }
    fs::path start_file(const std::string& name) const { return sb.home() / name; }
    fs::path link() const { return sb.home() / ".local" / "bin" / "tw"; }
    fs::path autostart() const { return sb.config() / "autostart" / "tarnwick.desktop"; }
    fs::path pid_file() const { return sb.root() / "tw.pid"; }
    std::string db() const { return sb.db().string(); }

    // Built anew for each run, so a change to `shell` or `path` takes effect from the next run on.
    tw::test::RunOptions options() const {
        tw::test::RunOptions o;
        o.env["SHELL"] = shell;
        o.env["PATH"] = path;
        return o;
    }
    RunResult tw(const std::vector<std::string>& args) const { return run_tw(sb, args, options()); }
    // Usable only after an install, since it runs the copy that install made.
    RunResult installed_tw(const std::vector<std::string>& args) const {
        return run_tw(sb, installed(), args, options());
    }

    // What a fresh login shell of this user finds under the name `tw`: `shell` is "sh" or "bash".
    std::string login_shell_finds_tw(const std::string& login_shell = "sh") const {
        // `env -i` drops the test's own environment, so only the start files under this HOME can
        // bring `tw` into the search path. The output is the path with a line break, or empty when
        // nothing is found; the exit code is not looked at.
        auto r =
            tw::test::run("/usr/bin/env", {"-i", "HOME=" + sb.home().string(), login_shell, "-lc", "command -v tw"});
        return r.out;
    }
};

bool running(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process exists, which is also true of a
    // zombie.
    if (::kill(pid, 0) != 0) return false;
    // A recorder that ended but was not reaped yet no longer runs.
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // The state letter follows the program name in parentheses, and that name may itself hold
    // spaces or parentheses, so the last one is searched for. In "42 (tw) Z 1" it is at index 6
    // and the state at index 8.
    const auto close = stat.rfind(')');
    // A text without a state letter counts as still running, which makes gone_soon() ask again.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool gone_soon(pid_t pid) {
    // Waits up to 50 times 100 ms, about 5 s, and stops as soon as the process is gone. The call
    // after the loop decides the result.
    for (int i = 0; i < 50 && running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !running(pid);
}

TEST(Install, InstallsRecordsAndUninstallsCleanly) {
    Home h;
    write_bytes(h.profile(), debian_profile);
    const std::string inst = h.installed().string();

    const auto first = h.tw({"--db", h.db(), "install"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err, "");
    // The match holds iterators into `first.out`, so `first` must live as long as `m` is used.
    std::smatch m;
    const std::regex started("Recording in the background \\(pid ([0-9]+)\\)\\. Stop it with `tw stop`\\.\n");
    ASSERT_TRUE(std::regex_search(first.out, m, started)) << first.out;
    const std::string pid = m[1];
    // The pid cannot be known beforehand, so the matched sentence itself is put into the expected
    // text. That way the whole output can be compared exactly, including the order of the steps.
    EXPECT_EQ(first.out, "Installed:        " + inst + "\n" + "PATH:             added in " + h.profile().string() +
                             " (log in again to use `tw`)\n"
                             "Start at login:   on\n" +
                             m.str(0) + done_log_in_text);

    // The copy is the program, the recorder runs from it, a login shell finds it.
    EXPECT_EQ(read_file(h.installed()), read_file(tw::test::tw_exe()));
    // An exact comparison: the file holds the digits alone, without a line break.
    EXPECT_EQ(read_file(h.pid_file()), pid);
    EXPECT_TRUE(running(std::stoi(pid)));
    EXPECT_EQ(h.login_shell_finds_tw(), inst + "\n");
    // The profile ends in "fi" without a line break, so install has to add one before its marker;
    // otherwise the marker would be glued to the last command.
    EXPECT_TRUE(read_file(h.profile()).starts_with(debian_profile + "\n# >>> tarnwick PATH >>>\n"));
    const std::string entry = read_file(h.autostart());
    EXPECT_NE(entry.find("\nExec=\"" + inst + "\" start --quiet\n"), std::string::npos) << entry;

    // Again, from the installed copy: nothing stopped, copied or added.
    const std::string profile_after = read_file(h.profile());
    // The inode tells whether the program was replaced: a new file moved into its place would have
    // another number, even with the same contents.
    struct stat before {};
    ASSERT_EQ(::stat(h.installed().c_str(), &before), 0);
    const auto second = h.installed_tw({"--db", h.db(), "install"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // These runs still see only the system's folders, so the advice to log in again stays although
    // the block is already there.
    EXPECT_EQ(second.out, "Installed:        " + inst + "\n" + "PATH:             already set in " +
                              h.profile().string() +
                              " (log in again to use `tw`)\n"
                              "Start at login:   on\n"
                              "Already recording (pid " +
                              pid + ").\n" + done_log_in_text);
    struct stat after {};
    ASSERT_EQ(::stat(h.installed().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_file(h.profile()), profile_after);
    EXPECT_EQ(read_file(h.pid_file()), pid);

    // Uninstall, run from the build rather than the installed copy.
    const auto gone = h.tw({"--db", h.db(), "uninstall"});
    ASSERT_EQ(gone.exit_code, 0) << gone.err;
    EXPECT_EQ(gone.out, "Start at login:   removed\n"
                        "PATH:             removed from " +
                            h.profile().string() +
                            "\n"
                            "Recorded data:    kept at " +
                            h.db() +
                            " (use --purge to delete)\n"
                            "Uninstalled.\n");
    // The recorder is a process of its own and may need a moment to disappear, so its end is
    // waited for.
    EXPECT_TRUE(gone_soon(std::stoi(pid)));
    EXPECT_FALSE(fs::exists(h.pid_file()));
    // Byte for byte the original, so the line break added before the block has to go as well.
    EXPECT_EQ(read_file(h.profile()), debian_profile);
    EXPECT_FALSE(fs::exists(h.autostart()));
    EXPECT_FALSE(fs::exists(h.installed()));
    EXPECT_FALSE(fs::exists(h.bin()));
    // Without --purge the data outlives the program, although everything else that install made is
    // gone.
    EXPECT_TRUE(fs::exists(h.sb.db()));
    EXPECT_EQ(h.login_shell_finds_tw(), "");
}

TEST(Install, NoAutostartNoStartAndPurgeOfACustomDatabase) {
    Home h;
    // No ~/.profile yet: install creates one holding only the block.
    const auto r = h.tw({"--db", h.db(), "install", "--no-autostart", "--no-start"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Installed:        " + h.installed().string() + "\n" + "PATH:             added in " +
                         h.profile().string() +
                         " (log in again to use `tw`)\n"
                         "Start at login:   skipped\n"
                         "Recording:        not started now. It starts at your next login, or run `tw start`.\n"
                         "\nDone.\n");
    EXPECT_FALSE(fs::exists(h.autostart()));
    EXPECT_FALSE(fs::exists(h.pid_file()));
    EXPECT_FALSE(fs::exists(h.sb.db()));
    EXPECT_EQ(h.login_shell_finds_tw(), h.installed().string() + "\n");

    // A decoy in the default place. A purge with --db must delete the named database only, and the
    // check below that this text is unchanged would catch one that went for the default.
    const fs::path default_db = h.sb.localappdata() / "tarnwick" / "tw.db";
    write_bytes(default_db, "default");
    // SQLite keeps the write-ahead log and its index beside the database under these suffixes. A
    // purge that left them would leave recorded data behind.
    for (const char* suffix : {"", "-wal", "-shm"}) write_bytes(h.db() + suffix, "mine");

    // Here --db follows the subcommand, while the other runs put it in front; both places have to
    // work.
    const auto u = h.tw({"uninstall", "--purge", "--db", h.db()});
    ASSERT_EQ(u.exit_code, 0) << u.err;
    EXPECT_EQ(u.out,
              "PATH:             removed from " + h.profile().string() + "\nRecorded data:    deleted\nUninstalled.\n");
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(h.db() + suffix)) << suffix;
    EXPECT_EQ(read_file(default_db), "default");
    EXPECT_FALSE(fs::exists(h.profile())) << "install made it and nothing else is in it";
    EXPECT_FALSE(fs::exists(h.installed()));

    // Nothing left to undo: only the data line and the end.
    const auto again = h.tw({"--db", h.db(), "uninstall", "--purge"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // Purging files that are already gone is a success with the same message, so uninstall can be
    // repeated.
    EXPECT_EQ(again.out, "Recorded data:    deleted\nUninstalled.\n");
}

TEST(Install, UninstallKeepsOtherEntriesOfTheBlock) {
    Home h;
    // The folder already listed in another case with a trailing slash counts as set.
    const std::string other_case = h.bin().string();
    std::string upper = other_case;
    // toupper is defined only for values of unsigned char and EOF, so a negative char has to be
    // converted first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string mine = "export EDITOR=vi\n";
    // The quoted value splits at the colons into "/opt/a", an empty entry and the folder in
    // capitals with a slash and a space after it. Install has to see its own folder in the third
    // one and add nothing.
    write_bytes(h.profile(), mine + "# >>> tarnwick PATH >>>\nPATH=\"${PATH:+$PATH:}\"'/opt/a::" + upper +
                                 "/ '\nexport PATH\n# <<< tarnwick PATH <<<\n");
    const auto r = h.tw({"--db", h.db(), "install", "--no-autostart", "--no-start"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nPATH:             already set in " + h.profile().string() + " (log in again"),
              std::string::npos)
        << r.out;

    const auto u = h.tw({"--db", h.db(), "uninstall"});
    ASSERT_EQ(u.exit_code, 0) << u.err;
    EXPECT_NE(u.out.find("PATH:             removed from " + h.profile().string() + "\n"), std::string::npos) << u.out;
    // Dropping the third entry leaves "/opt/a" and the empty entry, which join to "/opt/a:". The
    // block stays because it still holds entries that are not install's, and it is written again
    // with its explaining line, which the text above did not have.
    EXPECT_EQ(read_file(h.profile()), mine +
                                          "# >>> tarnwick PATH >>>\n"
                                          "# Added by `tw install`; `tw uninstall` removes it.\n"
                                          "PATH=\"${PATH:+$PATH:}\"'/opt/a:'\nexport PATH\n# <<< tarnwick PATH <<<\n");
}

TEST(Install, AProfileThatCannotBeReadIsLeftAlone) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string expected_err;
    };
    Home h;
    // The opening marker has no closing one, so there is no telling where the block ends and the
    // user's own lines begin.
    const std::string damaged = "x=1\n# >>> tarnwick PATH >>>\nPATH=/mine\n";
    const Case cases[] = {
        {"damaged block, install",
         {"install", "--no-start"},
         "tw: can't read " + h.profile().string() + ": its tarnwick PATH block is damaged\n"},
        {"damaged block, uninstall",
         {"uninstall"},
         "tw: can't read " + h.profile().string() + ": its tarnwick PATH block is damaged\n"},
    };
    for (const auto& c : cases) {
        // Written again for each case, so that one command's result cannot hide what the next one
        // does.
        write_bytes(h.profile(), damaged);
        auto args = c.args;
        args.insert(args.begin(), {"--db", h.db()});
        const auto r = h.tw(args);
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.err, c.expected_err) << c.name;
        EXPECT_EQ(read_file(h.profile()), damaged) << c.name;
    }
    // --no-autostart is deliberately not passed in the install case. The missing entry therefore
    // shows that the run ended early, not that the step was switched off.
    EXPECT_FALSE(fs::exists(h.autostart())) << "install stops at the PATH step";

    // A folder in the place of ~/.profile cannot be read either.
    fs::remove(h.profile());
    // The file has to be removed first, since create_directory does not replace one.
    fs::create_directory(h.profile());
    const auto r = h.tw({"--db", h.db(), "install", "--no-start"});
    EXPECT_EQ(r.exit_code, 1);
    // The program is copied before PATH is set up, so its line is printed even though the run
    // fails.
    EXPECT_EQ(r.out, "Installed:        " + h.installed().string() + "\n");
    EXPECT_EQ(r.err, "tw: can't read " + h.profile().string() + ": Is a directory\n");
    EXPECT_TRUE(fs::is_directory(h.profile()));

    // Without HOME there is no start file to use.
    tw::test::RunOptions unset_home = h.options();
    unset_home.env["HOME"] = std::nullopt;
    const auto no_home = run_tw(h.sb, {"--db", h.db(), "install", "--no-start"}, unset_home);
    EXPECT_EQ(no_home.exit_code, 1);
    EXPECT_EQ(no_home.err, "tw: can't set up PATH: HOME is not set\n");
}

TEST(Install, AFirstStartThatFailsIsReported) {
    Home h;
    // Not a database: the recorder cannot open it and never comes up.
    write_bytes(h.sb.db(), std::string(8192, 'x'));
    const auto r = h.tw({"--db", h.db(), "install", "--no-autostart"});
    EXPECT_EQ(r.exit_code, 1);
    // Only the end is compared, since other messages may come before it.
    EXPECT_TRUE(r.err.ends_with("tw: installed, but the recorder failed to start\n")) << r.err;
    // The steps before it stay done.
    EXPECT_TRUE(fs::exists(h.installed()));
    EXPECT_EQ(h.login_shell_finds_tw(), h.installed().string() + "\n");
}

// The block goes where a login shell reads it. Bash reads the first of ~/.bash_profile,
// ~/.bash_login and ~/.profile that exists, and only that one; uninstall leaves each file as
// the user had it.
TEST(Install, TheBlockGoesInTheFileTheLoginBashReads) {
    const std::string mine = "# mine\nexport EDITOR=vi\n";
    struct Case {
        // Shown through SCOPED_TRACE when a check of this case fails.
        const char* what;
        std::vector<std::string> present;  // start files the home has, each holding `mine`
        std::string gets_block;
    };
    // The pairs fix the precedence. With ~/.bash_profile beside ~/.profile, a block in ~/.profile
    // would be written but never read by a login bash, and `tw` would not be found.
    const Case cases[] = {
        {"only ~/.bash_profile", {".bash_profile"}, ".bash_profile"},
        {"only ~/.bash_login", {".bash_login"}, ".bash_login"},
        {"~/.bash_profile beside ~/.profile", {".bash_profile", ".profile"}, ".bash_profile"},
        {"~/.bash_login beside ~/.profile", {".bash_login", ".profile"}, ".bash_login"},
        {"only ~/.profile", {".profile"}, ".profile"},
        {"none: ~/.profile is made", {}, ".profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a home of its own, so no start file is carried over from the case before.
        Home h;
        for (const auto& name : c.present) write_bytes(h.start_file(name), mine);

        const auto r = h.tw({"--db", h.db(), "install", "--no-start", "--no-autostart"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("PATH:             added in " + h.start_file(c.gets_block).string() +
                             " (log in again to use `tw`)\n"),
                  std::string::npos)
            << r.out;
        // Asked of bash and not of the default sh, which does not read ~/.bash_profile or
        // ~/.bash_login.
        EXPECT_EQ(h.login_shell_finds_tw("bash"), h.installed().string() + "\n");
        for (const auto& name : c.present) {
            // The files that bash passes over must not get a second block.
            if (name != c.gets_block) {
                EXPECT_EQ(read_file(h.start_file(name)), mine) << name;
            }
        }

        const auto u = h.tw({"--db", h.db(), "uninstall"});
        ASSERT_EQ(u.exit_code, 0) << u.err;
        EXPECT_NE(u.out.find("PATH:             removed from " + h.start_file(c.gets_block).string() + "\n"),
                  std::string::npos)
            << u.out;
        EXPECT_EQ(h.login_shell_finds_tw("bash"), "");
        for (const auto& name : c.present) EXPECT_EQ(read_file(h.start_file(name)), mine) << name;
        // With no start file beforehand, uninstall has to delete the one that install created, not
        // leave it empty.
        if (c.present.empty()) {
            EXPECT_FALSE(fs::exists(h.profile())) << "install made it for the block alone";
        }
    }
}

// A login zsh reads ~/.zprofile, never ~/.profile. Where zsh is installed a login zsh is asked;
// elsewhere the file is read for what it says, by a POSIX shell.
TEST(Install, ForZshTheBlockGoesInTheZprofile) {
    Home h;
    // Only the SHELL variable tells install which file to use, so zsh itself need not be present.
    h.shell = "/usr/bin/zsh";
    write_bytes(h.profile(), "# mine\n");
    const auto r = h.tw({"--db", h.db(), "install", "--no-start", "--no-autostart"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path zprofile = h.start_file(".zprofile");
    EXPECT_NE(r.out.find("PATH:             added in " + zprofile.string()), std::string::npos) << r.out;
    EXPECT_EQ(read_file(h.profile()), "# mine\n");
    const std::string block = read_file(zprofile);
    // In a file made for the block the marker comes first, without the empty line or line break
    // that existing text would need before it.
    EXPECT_TRUE(block.starts_with("# >>> tarnwick PATH >>>\n")) << block;
    EXPECT_NE(block.find("\nexport PATH\n# <<< tarnwick PATH <<<\n"), std::string::npos) << block;

    const std::string home = "HOME=" + h.sb.home().string();
    const auto zsh = tw::test::run("/usr/bin/env", {"-i", home, "zsh", "-lc", "command -v tw"});
    // Not a login shell, so ~/.profile plays no part and only the sourced file can bring `tw` in.
    // PATH is given because `env -i` leaves none for the block to extend.
    const auto posix = tw::test::run(
        "/usr/bin/env", {"-i", home, "PATH=/usr/bin:/bin", "sh", "-c", ". \"$HOME/.zprofile\"; command -v tw"});
    // env exits with 127 when it cannot find zsh. A zsh that runs but finds no `tw` ends with
    // another code and keeps its own result, so the POSIX shell cannot cover up that failure.
    const auto& found = zsh.exit_code == 127 || zsh.exit_code == -1 ? posix : zsh;
    EXPECT_EQ(found.out, h.installed().string() + "\n") << found.err;

    const auto u = h.tw({"--db", h.db(), "uninstall"});
    ASSERT_EQ(u.exit_code, 0) << u.err;
    EXPECT_FALSE(fs::exists(zprofile)) << "install made it for the block alone";
    EXPECT_EQ(read_file(h.profile()), "# mine\n");
}

// When ~/.local/bin is on the PATH of the shell that installs, a link there makes `tw` usable at
// once, and the messages say so; uninstall takes only its own link away.
TEST(Install, ALinkInLocalBinMakesTwUsableAtOnce) {
    Home h;
    fs::create_directories(h.link().parent_path());
    // The link's folder has to be in the search path of the installing run itself; a start file
    // would change only later shells.
    h.path = h.link().parent_path().string() + ":" + system_path;
    const std::string inst = h.installed().string();

    const auto r = h.tw({"--db", h.db(), "install", "--no-autostart"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    const std::regex started("Recording in the background \\(pid ([0-9]+)\\)\\. Stop it with `tw stop`\\.\n");
    ASSERT_TRUE(std::regex_search(r.out, m, started)) << r.out;
    EXPECT_EQ(r.out, "Installed:        " + inst + "\nLink:             " + h.link().string() +
                         "\nPATH:             added in " + h.profile().string() +
                         "; `tw` is usable now\n"
                         "Start at login:   skipped\n" +
                         m.str(0) + done_now_text);
    EXPECT_EQ(fs::read_symlink(h.link()), h.installed());
    // Without -l no start file is read, so the link alone has to make `tw` available.
    const auto now = tw::test::run("/usr/bin/env", {"-i", "PATH=" + h.path, "sh", "-c", "command -v tw"});
    // `command -v` prints the name as found on PATH, so this is the link and not its target.
    EXPECT_EQ(now.out, h.link().string() + "\n");

    const auto u = h.tw({"--db", h.db(), "uninstall"});
    ASSERT_EQ(u.exit_code, 0) << u.err;
    EXPECT_TRUE(u.out.starts_with("Link:             removed\nPATH:             removed from ")) << u.out;
    // symlink_status looks at the link itself. Plain exists() follows it and would also be false
    // for a dangling link left behind after the program was deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.link())));
    // This install was run without --no-start, so there is a recorder that uninstall has to end.
    EXPECT_TRUE(gone_soon(std::stoi(m[1])));

    // A `tw` of the user's own in that place is left alone, and not taken for ours.
    write_bytes(h.link(), "#!/bin/sh\necho mine\n");
    ::chmod(h.link().c_str(), 0755);
    const auto theirs = h.tw({"--db", h.db(), "install", "--no-start", "--no-autostart"});
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    EXPECT_EQ(theirs.out.find("Link:"), std::string::npos) << theirs.out;
    // A `tw` is on the PATH now, but it is the user's. Install must not promise that its own is
    // usable at once.
    EXPECT_NE(theirs.out.find(" (log in again to use `tw`)\n"), std::string::npos) << theirs.out;
    const auto u2 = h.tw({"--db", h.db(), "uninstall"});
    ASSERT_EQ(u2.exit_code, 0) << u2.err;
    EXPECT_EQ(read_file(h.link()), "#!/bin/sh\necho mine\n");
}

// The same set-up by an ordinary user (one of its own when the tests run as root): the program,
// the block in ~/.bash_profile, a login bash of that user that finds `tw`, and a clean uninstall.
TEST(Install, AsAnOrdinaryUser) {
    Home h;
    const std::string mine = "# mine\n[ -f ~/.bashrc ] && . ~/.bashrc\n";
    write_bytes(h.start_file(".bash_profile"), mine);
    auto user = tw::test::ThrowAwayUser::make();
    // As root without a spare user the test would only repeat the root case, so it is skipped.
    // Without root there is no user to make, and the runs below go on as the current one.
    if (::geteuid() == 0 && !user) GTEST_SKIP() << "no user of its own could be made here";

    // As that user: from a copy it may run, in a home it owns.
    fs::path exe = tw::test::tw_exe();
    if (user) {
        // The build folder may be closed to the other user, so the program is copied into the
        // sandbox.
        exe = h.sb.root() / "tw-copy";
        fs::copy_file(tw::test::tw_exe(), exe);
        fs::permissions(exe, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        // Comes after the copy and the start file are written, so that both are among the files
        // handed over.
        user->own(h.sb.root());
    }
    // Runs a program directly, or through setpriv when a user was made, with the same sandbox and
    // options either way.
    const auto as_user = [&](const std::string& program, const std::vector<std::string>& args) {
        if (!user) return tw::test::run_in(h.sb, program, args, h.options());
        return tw::test::run_in(h.sb, "/usr/bin/setpriv", user->as_user(program, args), h.options());
    };

    const auto r = as_user(exe.string(), {"--db", h.db(), "install", "--no-start", "--no-autostart"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("PATH:             added in " + h.start_file(".bash_profile").string()), std::string::npos)
        << r.out;
    const auto login = as_user("/usr/bin/env", {"-i", "HOME=" + h.sb.home().string(), "bash", "-lc", "command -v tw"});
    EXPECT_EQ(login.out, h.installed().string() + "\n") << login.err;
    struct stat st {};
    ASSERT_EQ(::stat(h.installed().c_str(), &st), 0);
    if (user) {
        // The owner shows that the install really ran as that user and not as root.
        EXPECT_EQ(st.st_uid, user->uid());
    }

    const auto u = as_user(exe.string(), {"--db", h.db(), "uninstall"});
    ASSERT_EQ(u.exit_code, 0) << u.err;
    // The user's file is back to its exact text, although this time it was edited without root's
    // rights.
    EXPECT_EQ(read_file(h.start_file(".bash_profile")), mine);
    EXPECT_FALSE(fs::exists(h.installed()));
}

}  // namespace
