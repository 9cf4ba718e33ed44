/*
 * Runs real shell scripts and real files through the process and file helpers and checks what
 * comes back. One helper writes a script into the test's temporary folder; its path then goes to
 * run, which waits for the result, to start, which hands back a child to signal and wait for, or
 * to spawn_detached, which gives only a pid. Failures arrive as errno values in place of a result,
 * so a test asserts that there is a result before it looks inside. Where a test depends on another
 * process having got somewhere, it polls for a file or a /proc state with a bounded loop.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tw/fd.h"
#include "tw/files.h"
#include "tw/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::test::TempDir;

// The body needs no shebang of its own, and owner_all gives the execute bit without which the
// kernel refuses to start the file. Loops pass the same name again, so each new body replaces the
// last. A name with a folder in it, such as "b/tool", needs that folder made first.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir.path() / name;
    tw::test::write_bytes(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

TEST(ProcessRun, CollectsBothStreamsAndStatus) {
    TempDir dir;
    struct Case {
        std::string body;
        std::optional<int> code;
        std::string out, err;
    };
    // A script without an exit line ends with the status of its last command, hence code 0 for the
    // plain echo.
    const Case cases[] = {
        {"echo out; echo err >&2; exit 0\n", 0, "out\n", "err\n"},
        {"echo only-err >&2; exit 3\n", 3, "", "only-err\n"},
        {"echo only-out\n", 0, "only-out\n", ""},
        {"exit 7\n", 7, "", ""},
        // stdin is /dev/null: read gets end of file at once.
        {"if read x; then echo got; else echo eof; fi\n", 0, "eof\n", ""},
        // Both pipes filled beyond their buffers: read together, neither blocks the child.
        {"head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2\n", 0, std::string(200000, '\0'),
         std::string(200000, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = tw::process::run(script(dir, "s", c.body), {});
        // The message is evaluated only when the assertion fails, so error() is read only when
        // there is no value.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, c.code);
        EXPECT_EQ(r->out, c.out);
        EXPECT_EQ(r->err, c.err);
        EXPECT_FALSE(r->timed_out);
    }
}

TEST(ProcessRun, PassesArgumentsWithoutAShell) {
    TempDir dir;
    // A shell in between would split "a b" in two, expand $HOME and run echo x as a second
    // command. Each argument has to come back whole in its own brackets.
    auto r =
        tw::process::run(script(dir, "args", "for a in \"$@\"; do echo \"[$a]\"; done\n"), {"a b", "$HOME", ";echo x"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "[a b]\n[$HOME]\n[;echo x]\n");
}

TEST(ProcessRun, MissingProgramIsENOENT) {
    // The failure to start is the error of run itself, not a result with an exit code such as the
    // 127 a shell would give.
    auto r = tw::process::run("/nonexistent/program", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ENOENT);
}

TEST(ProcessRun, TimeLimitKillsTheChild) {
    TempDir dir;
    // exec turns the shell into sleep, so the killed process is the one holding the pipes. Without
    // it sleep would be a child of the shell and could outlive it with both pipes open.
    auto r = tw::process::run(script(dir, "hang", "echo started\nexec sleep 30\n"), {}, {.time_limit = 300ms});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->signal, SIGKILL);
    // A process ended by a signal has no exit code, so the field is empty rather than 0. What it
    // wrote before the kill is still delivered.
    EXPECT_FALSE(r->exit_code);
    EXPECT_EQ(r->out, "started\n");
}

TEST(ProcessRun, BackgroundGrandchildOnThePipesDoesNotHoldTheResult) {
    TempDir dir;
    // The grandchild keeps both pipes open for 30 s; the child itself ends at once.
    const auto started = std::chrono::steady_clock::now();
    // Three times work together: the grandchild sleeps 30 s, the limit is 20 s and the test allows
    // 15 s. Waiting for end of file on the pipes would last until the limit and so fail both the
    // timed_out check and the 15 s bound.
    auto r = tw::process::run(script(dir, "bg", "sleep 30 &\necho done\nexit 0\n"), {}, {.time_limit = 20s});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST(ProcessFind, FirstExecutableFileOnTheSearchPath) {
    TempDir dir;
    for (const char* d : {"a", "b", "c", "rel"}) fs::create_directories(dir.path() / d);
    const fs::path in_b = script(dir, "b/tool", "exit 0\n");
    script(dir, "c/tool", "exit 0\n");
    tw::test::write_bytes(dir.path() / "a" / "tool", "not executable");
    // A folder named like the program usually carries x permission too, so looking at permission
    // bits alone would accept it. The second case below has this folder first on its path.
    fs::create_directories(dir.path() / "a" / "dir" / "tool");
    const std::string a = (dir.path() / "a").string();
    const std::string b = (dir.path() / "b").string();
    const std::string c = (dir.path() / "c").string();
    const std::string a_dir = (dir.path() / "a" / "dir").string();
    struct Case {
        std::string name;
        std::string search_path;
        std::optional<fs::path> found;
    };
    // By shell custom an empty entry, as in "::", means the current folder; here it is skipped and
    // the search goes on to the next entry. An empty search path finds nothing.
    const Case cases[] = {
        {"tool", a + ":" + b + ":" + c, in_b},  // a plain file without x and a folder are passed over
        {"tool", a_dir + ":" + c, dir.path() / "c" / "tool"},
        {"tool", "::" + b, in_b},
        {"tool", "", std::nullopt},
        {"tool", a, std::nullopt},
        {"b/tool", dir.path().string(), std::nullopt},  // a name, never a path
        {"", b, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::process::find_program(c.name, c.search_path), c.found) << c.search_path;

    // A relative entry would make the current folder decide what runs.
    const fs::path before = fs::current_path();
    // From here "b" would resolve to the folder with the executable tool, so only the refusal of
    // relative entries can give no result. The current folder belongs to the whole process, which
    // is why it is put back; EXPECT does not return early and skip that.
    fs::current_path(dir.path());
    EXPECT_EQ(tw::process::find_program("tool", "b"), std::nullopt);
    fs::current_path(before);
}

TEST(ProcessRun, OptionsShapeTheChildsWorld) {
    TempDir dir;
    const fs::path held = dir.path() / "held";
    tw::test::write_bytes(held, "held text");
    // With O_CLOEXEC the child does not inherit this descriptor by accident. It can read from 3
    // only because run puts the file there when fd3 is set.
    const tw::Fd held_fd(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held_fd.valid());
    fs::create_directories(dir.path() / "work");
    struct Case {
        const char* what;
        std::string body;
        tw::process::RunOptions options;
        std::string out;
    };
    const Case cases[] = {
        {"exactly the given environment",
         "echo \"[$A][$B][${HOME-unset}]\"\n",
         {.environment = std::vector<std::string>{"A=1", "B=two words"}},
         "[1][two words][unset]\n"},
        {"the given folder", "pwd\n", {.working_dir = dir.path() / "work"}, (dir.path() / "work").string() + "\n"},
        {"input, then end of file", "cat; echo end\n", {.input = "line 1\nline 2"}, "line 1\nline 2end\n"},
        // More than a pipe holds, so it is fed while the output is read.
        {"large input", "wc -c\n", {.input = std::string(300000, 'x')}, "300000\n"},
        {"a file held open as descriptor 3", "cat <&3\n", {.fd3 = held_fd.get()}, "held text"},
        {"no descriptor 3 unless asked", "cat <&3 2>/dev/null || echo closed\n", {}, "closed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = tw::process::run(script(dir, "s", c.body), {}, c.options);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out, c.out);
        EXPECT_EQ(r->exit_code, 0);
    }
}

TEST(ProcessRun, InputTheChildNeverReadsIsDropped) {
    TempDir dir;
    // The child ends without reading: writing the rest must not end this process (SIGPIPE).
    auto r = tw::process::run(script(dir, "s", "exit 4\n"), {}, {.input = std::string(1 << 20, 'x')});
    // One MiB is more than a pipe holds by default, so the writer is sure to meet the closed end.
    // The child's own exit code must still be the result, not the broken pipe.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 4);
}

TEST(ProcessChild, SignalThenWait) {
    TempDir dir;
    const fs::path ready = dir.path() / "ready";
    auto child = tw::process::start(script(dir, "s",
                                           "trap 'echo got TERM; exit 9' TERM\necho ready\n: > \"$1\"\n"
                                           "while :; do sleep 0.05; done\n"),
                                    {ready.string()});
    ASSERT_TRUE(child) << child.error();
    // The script says it is ready once its handler is set.
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    // Sent any earlier, the signal would find the default action and end the script without its
    // code 9. The shell runs a trap only between commands, so the short sleeps in its loop keep
    // the answer quick.
    child->signal(SIGTERM);
    auto r = child->wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 9);
    // The text from before the signal and from the handler both arrive, since wait collects the
    // output as well as the status.
    EXPECT_EQ(r->out, "ready\ngot TERM\n");
    EXPECT_EQ(child->wait().error(), ECHILD) << "waited for once only";
}

// Whether the process runs and is not a zombie.
bool alive(pid_t pid) {
    // The name stands in parentheses and may itself contain one, so the last ")" counts: in "42
    // (sh) S" it is at index 6 and the state at 8. Text without a ")", such as an empty one, means
    // not alive.
    const std::string stat = tw::test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ProcessChild, OwnGroupEndsWithEverythingItStarted) {
    TempDir dir;
    const fs::path grandchild = dir.path() / "grandchild";
    // The child starts a grandchild that would outlive it and says which pid that is.
    const fs::path s = script(dir, "s", "sleep 30 &\necho $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\nwait\n");
    // The script writes a temporary file and renames it, so once the name exists the pid in it is
    // complete and stoi never sees half a number.
    const auto grandchild_pid = [&] {
        for (int i = 0; i < 500 && !fs::exists(grandchild); ++i) std::this_thread::sleep_for(10ms);
        return static_cast<pid_t>(std::stoi(tw::test::read_file(grandchild)));
    };

    {
        // The limit must leave the script time to report the grandchild's pid before the group is
        // killed.
        auto timed = tw::process::start(s, {grandchild.string()}, {.time_limit = 1500ms, .own_process_group = true});
        ASSERT_TRUE(timed);
        const pid_t g = grandchild_pid();
        auto r = timed->wait();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->timed_out);
        // Killing is asynchronous, so the grandchild gets up to 2 s to vanish or become a zombie.
        for (int i = 0; i < 200 && alive(g); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(alive(g)) << "the time limit ends the whole group";
    }
    // Left in place, the old file would end the next wait at once and give the pid of the dead
    // grandchild.
    fs::remove(grandchild);
    // Declared outside the block because the grandchild is looked at again after the child object
    // has been destroyed at the brace.
    pid_t g = 0;
    {
        auto dropped = tw::process::start(s, {grandchild.string()}, {.own_process_group = true});
        ASSERT_TRUE(dropped);
        g = grandchild_pid();
        EXPECT_TRUE(alive(g));
        // The child leads the group, so its pid is the group's id and a signal to that group
        // reaches the grandchild.
        EXPECT_EQ(::getpgid(g), dropped->pid());
    }
    for (int i = 0; i < 200 && alive(g); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(g)) << "dropping the child ends the whole group";
}

TEST(ProcessDetached, ChildHasNullStreamsAndItsOwnSession) {
    TempDir dir;
    const fs::path out = dir.path() / "facts";
    const fs::path s =
        script(dir, "d",
               "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); "
               "s=$(ps -o sid= -p $$ | tr -d ' '); "
               "printf '%s\\n%s\\n%s\\n%s\\n' \"$i\" \"$o\" \"$s\" $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\n");
    // Unlike run, this takes the whole argument list including the program's own name, so the
    // output path becomes $1.
    auto pid = tw::process::spawn_detached(s, {s.string(), out.string()}, true);
    ASSERT_TRUE(pid);
    int status = 0;
    // The pid is that of a direct child, or waitpid would fail with ECHILD. Once it returns, the
    // script has finished and its facts are complete.
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    const std::string facts = tw::test::read_file(out);
    // The leader of a session has a session id equal to its pid, so the same number is expected
    // twice.
    EXPECT_EQ(facts, fmt::format("/dev/null\n/dev/null\n{0}\n{0}\n", *pid));
}

TEST(Files, ReadsRegularFilesOnly) {
    TempDir dir;
    // The length is given because a string built from the literal alone would stop at the zero
    // byte.
    tw::test::write_bytes(dir.path() / "f", std::string("a\0b", 3));
    auto r = tw::files::read_file(dir.path() / "f");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string("a\0b", 3));

    EXPECT_EQ(tw::files::read_file(dir.path() / "missing").error(), ENOENT);
    EXPECT_EQ(tw::files::read_file(dir.path()).error(), EISDIR);
    // A FIFO with no writer would block an ordinary open and read.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(tw::files::read_file(dir.path() / "fifo").error(), EINVAL);
    EXPECT_EQ(tw::files::read_file_with_status(dir.path() / "fifo").error(), EINVAL);

    // The status is the one of the file that was read.
    ::chmod((dir.path() / "f").c_str(), 0640);
    struct stat st {};
    // Device and inode taken by path are compared with those returned beside the bytes; the 07777
    // mask removes the file type from st_mode.
    ASSERT_EQ(::stat((dir.path() / "f").c_str(), &st), 0);
    auto with = tw::files::read_file_with_status(dir.path() / "f");
    ASSERT_TRUE(with);
    EXPECT_EQ(with->bytes, std::string("a\0b", 3));
    EXPECT_EQ(with->status.st_mode & 07777, 0640u);
    EXPECT_EQ(with->status.st_ino, st.st_ino);
    EXPECT_EQ(with->status.st_dev, st.st_dev);
}

// Through a pipe that holds far less than the data, every byte arrives, in order.
TEST(Files, WriteAllWritesEverythingOrSaysWhy) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    tw::Fd read_end(fds[0]);
    tw::Fd write_end(fds[1]);
    std::string data(1 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not divide 4096: a lost block shifts the
    // rest by 80 places and shows up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);

    std::string got;
    // The reader has to run beside the writer, because write_all would block for good once the
    // pipe is full.
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    const auto w = tw::files::write_all(write_end.get(), data);
    // The reader stops only at end of file, which comes when the last write end closes. Joining
    // first would wait forever.
    write_end.reset();
    reader.join();
    EXPECT_TRUE(w);
    EXPECT_EQ(got, data);

    // A descriptor open for reading only: the system's refusal is the error.
    EXPECT_EQ(tw::files::write_all(read_end.get(), "x").error(), EBADF);
}

TEST(Files, AtomicWriteReplacesWithTheGivenMode) {
    TempDir dir;
    const fs::path p = dir.path() / "f";
    tw::test::write_bytes(p, "old content");
    ASSERT_TRUE(tw::files::write_file_atomically(p, "new", 0600));
    EXPECT_EQ(tw::test::read_file(p), "new");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(Files, FailedWriteLeavesTheOldFile) {
    TempDir dir;
    const fs::path p = dir.path() / "f";
    tw::test::write_bytes(p, "keep me");
    // The target is a folder that is not empty: rename fails after the data was written.
    const fs::path folder = dir.path() / "d";
    fs::create_directories(folder / "x");
    auto w = tw::files::write_file_atomically(folder, "data", 0644);
    ASSERT_FALSE(w);
    // The two entries are "f" and "d", so the temporary file was cleaned up after the failed
    // rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
    // A missing folder is an error, not a created one.
    EXPECT_EQ(tw::files::write_file_atomically(dir.path() / "no" / "f", "x", 0644).error(), ENOENT);
    EXPECT_EQ(tw::test::read_file(p), "keep me");
}

}  // namespace
