// `tw bench`: its figures, its private scratch files, and the command on this machine.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "bench.h"
#include "e2e.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::cli::bench_figures;
using tw::cli::bench_report_text;
using tw::cli::bench_secs;
using tw::cli::ScratchFiles;
using tw::test::run_tw;
using tw::test::Sandbox;

// Run options with nothing but the environment changed. The changes are taken by value, so a
// caller can use the same ones for several runs.
tw::test::RunOptions env_options(tw::test::EnvChanges env) {
    tw::test::RunOptions o;
    o.env = std::move(env);
    return o;
}

TEST(Bench, MeasuresAtLeastTwoSeconds) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {15, 15}, {most, most}};
    for (const auto& [given, used] : cases) EXPECT_EQ(bench_secs(given), used) << given;
}

TEST(Bench, FiguresAndReport) {
    // The last timing is 2000.0005 ms: half a microsecond that whole-millisecond arithmetic would
    // lose.
    const std::chrono::nanoseconds timings[] = {10ms, 14'680'000ns, 2s + 500ns};
    const auto f = bench_figures(timings);
    EXPECT_EQ(f.samples, 3U);
    EXPECT_DOUBLE_EQ(f.worst_ms, 2000.0005);
    EXPECT_DOUBLE_EQ(f.average_ms, (10 + 14.68 + 2000.0005) / 3);

    const std::chrono::nanoseconds two[] = {10ms, 14'680'000ns};
    // The mean of 10 and 14.68 is 12.34 ms, printed as 12.3; spent once in every 1000 ms that is
    // 1.234% of a core, printed as 1.23.
    EXPECT_EQ(bench_report_text(bench_figures(two), 6'500'000), "\nSamples taken:     2\n"
                                                                "Work per sample:   12.3 ms average, 14.7 ms worst\n"
                                                                "CPU at 1 sample/s: about 1.23% of one core\n"
                                                                "Memory:            about 6 MB resident\n");

    // No timings must give plain zeros; dividing by the count would give NaN, which equals nothing
    // and would fail these checks.
    const auto none = bench_figures({});
    EXPECT_EQ(none.samples, 0U);
    EXPECT_EQ(none.average_ms, 0);
    EXPECT_EQ(none.worst_ms, 0);
}

class ScratchFilesTest : public ::testing::Test {
protected:
    // Has to stay above dir, whose initialiser calls sb.root(): members are built in the order
    // they are declared.
    Sandbox sb;
    fs::path dir = sb.root() / "shared";
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(ScratchFilesTest, CreatesPrivateFilesAndRemovesThemAtTheEnd) {
    {
        // The inner scope ends the object's life before the folder is checked, since the removal
        // happens on destruction.
        ScratchFiles files;
        ASSERT_TRUE(files.create(dir / "a.db"));
        ASSERT_TRUE(files.create(dir / "a.db-wal"));
        // lstat looks at the name itself, so a symbolic link there would fail the regular-file
        // check and not pass for its target.
        struct stat st {};
        ASSERT_EQ(::lstat((dir / "a.db").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600U);
        fs::remove(dir / "a.db-wal");  // gone already: no harm
    }
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(ScratchFilesTest, RefusesWhatIsAlreadyThereAndLeavesItAlone) {
    const fs::path target = sb.root() / "victim.txt";
    std::ofstream(target) << "precious";
    std::ofstream(dir / "planted.db") << "not ours";
    fs::create_symlink(target, dir / "link.db");
    fs::create_symlink(sb.root() / "nowhere", dir / "dangling.db");
    {
        ScratchFiles files;
        // A regular file, a link to a file and a link to nothing. The last is the subtle one: a
        // test that follows links reports no file there, and creating through the link would make
        // `nowhere` outside the folder.
        for (const char* name : {"planted.db", "link.db", "dangling.db"}) {
            const auto made = files.create(dir / name);
            ASSERT_FALSE(made) << name;
            EXPECT_EQ(made.error(), "can't create " + (dir / name).string() + ": File exists");
        }
    }
    // By now the ScratchFiles object is gone, so these checks also show that it did not remove the
    // names it had refused.
    EXPECT_TRUE(fs::is_symlink(dir / "link.db"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.db"));
    EXPECT_FALSE(fs::exists(sb.root() / "nowhere"));
    std::string content;
    std::ifstream(target) >> content;
    EXPECT_EQ(content, "precious");
    // `>>` reads one word, hence "not" out of "not ours". Were the file gone, content would still
    // hold "precious" and the check would fail.
    std::ifstream(dir / "planted.db") >> content;
    EXPECT_EQ(content, "not");
}

TEST(BenchCommand, ReportsItsFiguresAndLeavesNoFiles) {
    struct Case {
        const char* secs;
        std::string measuring;
        std::string samples;
    };
    const Case cases[] = {
        {"3", "Measuring for 3s...\n", "\nSamples taken:     3\n"},
        {"0", "Measuring for 2s...\n", "\nSamples taken:     2\n"},
    };
    for (const auto& c : cases) {
        Sandbox sb;
        const auto r = run_tw(sb, {"bench", "--secs", c.secs});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // rfind with position 0 can match only at the start, so this fixes how the output begins
        // and the order of its first lines.
        EXPECT_EQ(r.out.rfind(c.measuring + c.samples + "Work per sample:   ", 0), 0U) << r.out;
        EXPECT_NE(r.out.find(" ms average, "), std::string::npos);
        EXPECT_NE(r.out.find("\nCPU at 1 sample/s: about "), std::string::npos);
        EXPECT_NE(r.out.find("% of one core\nMemory:            about "), std::string::npos);
        EXPECT_TRUE(r.out.ends_with(" resident\n")) << r.out;
        EXPECT_EQ(r.out.find("about 0 KB resident"), std::string::npos) << r.out;
        EXPECT_TRUE(fs::is_empty(sb.tmp())) << c.secs;
    }
}

// Both children are started before either is waited for, so that the runs overlap in one temporary
// folder, where shared file names would collide.
TEST(BenchCommand, TwoRunsAtOnceUseTheirOwnFiles) {
    Sandbox sb;
    auto env = sb.env();
    auto a = tw::test::Child::spawn(tw::test::tw_exe(), {"bench", "--secs", "2"}, env_options(env));
    auto b = tw::test::Child::spawn(tw::test::tw_exe(), {"bench", "--secs", "2"}, env_options(env));
    ASSERT_TRUE(a && b);
    const auto ra = a->wait();
    const auto rb = b->wait();
    EXPECT_EQ(ra.exit_code, 0) << ra.err;
    EXPECT_EQ(rb.exit_code, 0) << rb.err;
    EXPECT_NE(ra.out.find("Samples taken:     2"), std::string::npos);
    EXPECT_NE(rb.out.find("Samples taken:     2"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(sb.tmp()));
}

TEST(BenchCommand, MissingTemporaryFolderIsAClearError) {
    Sandbox sb;
    const auto r = run_tw(sb, {"bench", "--secs", "0"}, env_options({{"TMPDIR", (sb.root() / "gone").string()}}));
    EXPECT_EQ(r.exit_code, 1);
    // Nothing on standard output: the folder is looked for before the "Measuring" line is printed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("tw: can't find the temporary folder: ", 0), 0U) << r.err;
}

// An empty TMPDIR is as good as none: the next variable names the folder.
TEST(BenchCommand, AnEmptyTmpdirCountsAsUnset) {
    Sandbox sb;
    const auto r = run_tw(
        sb, {"bench", "--secs", "0"},
        env_options({{"TMPDIR", ""}, {"TMP", sb.tmp().string()}, {"TEMP", std::nullopt}, {"TEMPDIR", std::nullopt}}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Samples taken:     2"), std::string::npos) << r.out;

    // A folder that does not exist, so that the path in the error tells which variable was used.
    const fs::path gone = sb.root() / "gone";
    const auto named = run_tw(
        sb, {"bench", "--secs", "0"},
        env_options({{"TMPDIR", ""}, {"TMP", gone.string()}, {"TEMP", std::nullopt}, {"TEMPDIR", std::nullopt}}));
    EXPECT_EQ(named.exit_code, 1);
    EXPECT_EQ(named.err.rfind("tw: can't find the temporary folder: " + gone.string() + ": ", 0), 0U) << named.err;
}

}  // namespace
