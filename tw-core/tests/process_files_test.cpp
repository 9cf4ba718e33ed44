#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tw/files.h"
#include "tw/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::test::TempDir;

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
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, c.code);
        EXPECT_EQ(r->out, c.out);
        EXPECT_EQ(r->err, c.err);
        EXPECT_FALSE(r->timed_out);
    }
}

TEST(ProcessRun, PassesArgumentsWithoutAShell) {
    TempDir dir;
    auto r = tw::process::run(script(dir, "args", "for a in \"$@\"; do echo \"[$a]\"; done\n"),
                              {"a b", "$HOME", ";echo x"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "[a b]\n[$HOME]\n[;echo x]\n");
}

TEST(ProcessRun, MissingProgramIsENOENT) {
    auto r = tw::process::run("/nonexistent/program", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ENOENT);
}

TEST(ProcessRun, TimeLimitKillsTheChild) {
    TempDir dir;
    auto r = tw::process::run(script(dir, "hang", "echo started\nexec sleep 30\n"), {},
                              {.time_limit = 300ms});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_FALSE(r->exit_code);
    EXPECT_EQ(r->out, "started\n");
}

TEST(ProcessRun, BackgroundGrandchildOnThePipesDoesNotHoldTheResult) {
    TempDir dir;
    // The grandchild keeps both pipes open for 30 s; the child itself ends at once.
    const auto started = std::chrono::steady_clock::now();
    auto r = tw::process::run(script(dir, "bg", "sleep 30 &\necho done\nexit 0\n"), {},
                              {.time_limit = 20s});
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
    fs::current_path(dir.path());
    EXPECT_EQ(tw::process::find_program("tool", "b"), std::nullopt);
    fs::current_path(before);
}

TEST(ProcessDetached, ChildHasNullStreamsAndItsOwnSession) {
    TempDir dir;
    const fs::path out = dir.path() / "facts";
    const fs::path s = script(dir, "d",
                              "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); "
                              "s=$(ps -o sid= -p $$ | tr -d ' '); "
                              "printf '%s\\n%s\\n%s\\n%s\\n' \"$i\" \"$o\" \"$s\" $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\n");
    auto pid = tw::process::spawn_detached(s, {s.string(), out.string()}, true);
    ASSERT_TRUE(pid);
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    const std::string facts = tw::test::read_file(out);
    EXPECT_EQ(facts, fmt::format("/dev/null\n/dev/null\n{0}\n{0}\n", *pid));
}

TEST(Files, ReadsRegularFilesOnly) {
    TempDir dir;
    tw::test::write_bytes(dir.path() / "f", std::string("a\0b", 3));
    auto r = tw::files::read_file(dir.path() / "f");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string("a\0b", 3));

    EXPECT_EQ(tw::files::read_file(dir.path() / "missing").error(), ENOENT);
    EXPECT_EQ(tw::files::read_file(dir.path()).error(), EISDIR);
    // A FIFO with no writer would block an ordinary open and read.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(tw::files::read_file(dir.path() / "fifo").error(), EINVAL);
}

TEST(Files, AtomicWriteReplacesWithTheGivenMode) {
    TempDir dir;
    const fs::path p = dir.path() / "f";
    tw::test::write_bytes(p, "old content");
    ASSERT_TRUE(tw::files::write_file_atomically(p, "new", 0600));
    EXPECT_EQ(tw::test::read_file(p), "new");
    struct stat st{};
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
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
    // A missing folder is an error, not a created one.
    EXPECT_EQ(tw::files::write_file_atomically(dir.path() / "no" / "f", "x", 0644).error(), ENOENT);
    EXPECT_EQ(tw::test::read_file(p), "keep me");
}

}  // namespace
