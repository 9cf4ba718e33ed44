// The `tw fix` command from the first watch to the recorded batch, and its undo: answers from an
// injected input stream, the watches given by the test, start-at-login entries in temporary XDG
// folders as the changes, and the history file in a temporary folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fix.h"
#include "fix_autostart.h"
#include "fix_history.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tw::fix::Measure;
using tw::test::read_file;
using tw::test::TempDir;
using tw::test::write_bytes;

constexpr std::int64_t now = 1718000000;
const std::string entry_text = "[Desktop Entry]\nType=Application\nExec=x\n";
const std::string proposed = "\nProposed changes (none need administrator rights; `tw fix --undo` reverses them):\n";
const std::string closing =
    "\nThe numbers depend on what you were doing in those two windows. Lowering priority shifts CPU\n"
    "toward your other programs; it doesn't make the busy program use less. Memory priority frees\n"
    "nothing by itself: it decides who gets paged out first when memory runs short, so the effect is\n"
    "your active app staying fast, not a bigger free-memory number. Power plan changes show\n"
    "up in CPU speed. Start-at-login changes take effect next time you sign in.\n";

std::string dont_start(const std::string& name) {
    return "Don't start \"" + name + "\" at login (you can turn it back on)";
}

std::string question(const std::string& text) { return "\nApply: " + text + "? [y/N] "; }

// No program here reaches the 15% that would make it a candidate, so the start-at-login entries
// are the only proposals.
Measure watch(float cpu, float mem, std::optional<float> freq, std::vector<std::pair<std::string, float>> top) {
    Measure m;
    m.cpu_pct = cpu;
    m.mem_pct = mem;
    m.freq_pct = freq;
    m.top = std::move(top);
    for (const auto& [name, share] : m.top) m.top_mem.emplace_back(name, share * 10.0);
    return m;
}

struct Scene {
    TempDir dir;
    fs::path db = dir.path() / "data" / "tw.db";
    fs::path user = dir.path() / "config" / "autostart";
    fs::path sys = dir.path() / "xdg" / "autostart";
    std::vector<Measure> watches{watch(50, 60.6f, 40, {{"fixflow-a", 12}, {"fixflow-b", 9}, {"fixflow-c", 1}}),
                                 watch(40, 60, 45, {{"fixflow-a", 10}, {"fixflow-c", 2}})};
    std::size_t measured = 0;
    std::function<void()> before_second_watch;
    std::vector<std::chrono::seconds> pauses;

    Scene() {
        fs::create_directories(db.parent_path());
        fs::create_directories(user);
        fs::create_directories(sys);
    }

    tw::fix::AutostartDirs dirs() const {
        return tw::fix::AutostartDirs::from({.xdg_config_home = (dir.path() / "config").string(),
                                             .xdg_config_dirs = (dir.path() / "xdg").string(),
                                             .home = (dir.path() / "home").string()});
    }
    void add_entry(const std::string& name) { write_bytes(sys / name, entry_text); }
    bool entry_off(const std::string& name) const {
        return read_file(user / name).find("Hidden=true") != std::string::npos;
    }

    struct Outcome {
        std::expected<void, std::string> result;
        std::string out;
    };
    Outcome run(bool undo, bool yes, bool dry_run, std::vector<std::string> only, const std::string& input,
                const fs::path& db_path) {
        tw::fix::Machine machine{
            .levers = tw::fix::Levers{dirs(), (dir.path() / "no-tools").string()},
            .measure =
                [this] {
                    if (measured == 1 && before_second_watch) before_second_watch();
                    return watches.at(std::min(measured++, watches.size() - 1));
                },
            .pause = [this](std::chrono::seconds s) { pauses.push_back(s); },
            .now = [] { return now; },
        };
        std::istringstream in(input);
        std::ostringstream out;
        const tw::cli::command::Fix c{.undo = undo, .yes = yes, .dry_run = dry_run, .only = std::move(only)};
        auto r = tw::fix::run(db_path, c, machine, in, out);
        return {std::move(r), out.str()};
    }
    Outcome run(bool undo, bool yes, bool dry_run, std::vector<std::string> only, const std::string& input = "") {
        return run(undo, yes, dry_run, std::move(only), input, db);
    }
    fs::path history() const { return db.parent_path() / "fixes.json"; }
};

TEST(FixFlow, AcceptedChangeIsMeasuredAgainAndRecorded) {
    Scene s;
    s.add_entry("a.desktop");
    // The batch is in the history before the second watch, without it.
    std::vector<tw::fix::Batch> during;
    s.before_second_watch = [&] { during = tw::fix::load_batches(s.db); };

    const auto r = s.run(false, false, false, {"startup"}, "y\n");
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.out, "Watching the machine for 8 seconds...\n" + proposed + "  1. " + dont_start("a.desktop") + "\n" +
                         question(dont_start("a.desktop")) +
                         "\nApplied 1 change(s). Measuring again for 8 seconds...\n"
                         "\nBefore -> after:\n"
                         "  whole machine CPU: 50% -> 40%\n"
                         "  memory in use: 61% -> 60%\n"
                         "  CPU speed: 40% -> 45% of rated maximum\n"
                         "  fixflow-a: 12% -> 10% of the CPU\n"
                         "  fixflow-b: 9% -> 0% of the CPU\n" +
                         closing);
    EXPECT_TRUE(s.entry_off("a.desktop"));
    EXPECT_EQ(s.measured, 2u);
    EXPECT_EQ(s.pauses, (std::vector<std::chrono::seconds>{std::chrono::seconds(2)}));

    const std::vector<tw::fix::Action> actions{tw::fix::Startup{"a.desktop"}};
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0], (tw::fix::Batch{now, actions, s.watches[0], std::nullopt}));
    EXPECT_EQ(tw::fix::load_batches(s.db), (std::vector<tw::fix::Batch>{{now, actions, s.watches[0], s.watches[1]}}));
}

TEST(FixFlow, AnswersFromTheInput) {
    struct Case {
        std::string input;
        bool accepted;
    };
    const Case cases[] = {
        {"y\n", true},     {"Y\n", true},   {" yes \n", true},  {"YES\n", true},         {"\tyes\r\n", true},
        {"yes", true},     {"ye\n", false}, {"\n", false},      {"yes please\n", false}, {"n\n", false},
        {"yess\n", false}, {"", false},     {"y\xff\n", false}, {"\xff\n", false},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(tw::fix::ask("Do it", in, out), c.accepted) << '"' << c.input << '"';
        EXPECT_EQ(out.str(), "\nApply: Do it? [y/N] ");
    }
    // One line per question; after the end of input every question is answered no.
    std::istringstream in("n\n y\n");
    std::ostringstream out;
    EXPECT_FALSE(tw::fix::ask("1", in, out));
    EXPECT_TRUE(tw::fix::ask("2", in, out));
    EXPECT_FALSE(tw::fix::ask("3", in, out));
    EXPECT_FALSE(tw::fix::ask("4", in, out));
}

TEST(FixFlow, OnlyTheAcceptedChangesAreMade) {
    Scene s;
    s.add_entry("a.desktop");
    s.add_entry("b.desktop");
    const auto r = s.run(false, false, false, {"startup"}, "no\nyes\n");
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_FALSE(s.entry_off("a.desktop"));
    EXPECT_TRUE(s.entry_off("b.desktop"));
    const auto batches = tw::fix::load_batches(s.db);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].actions, (std::vector<tw::fix::Action>{tw::fix::Startup{"b.desktop"}}));
}

TEST(FixFlow, EndOfInputDeclinesEverything) {
    Scene s;
    s.add_entry("a.desktop");
    s.add_entry("b.desktop");
    const auto r = s.run(false, false, false, {"startup"}, "");
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.out, "Watching the machine for 8 seconds...\n" + proposed + "  1. " + dont_start("a.desktop") +
                         "\n  2. " + dont_start("b.desktop") + "\n" + question(dont_start("a.desktop")) +
                         question(dont_start("b.desktop")) + "Nothing was changed.\n");
    EXPECT_EQ(s.measured, 1u);
    EXPECT_TRUE(s.pauses.empty());
    EXPECT_FALSE(fs::exists(s.history()));
    EXPECT_FALSE(fs::exists(s.user / "a.desktop"));
}

TEST(FixFlow, DryRunListsAndChangesNothing) {
    Scene s;
    s.add_entry("a.desktop");
    const auto r = s.run(false, true, true, {"startup"}, "y\n");
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.out, "Watching the machine for 8 seconds...\n" + proposed + "  1. " + dont_start("a.desktop") +
                         "\n\nDry run: nothing was changed.\n");
    EXPECT_EQ(s.measured, 1u);
    EXPECT_FALSE(fs::exists(s.history()));
    EXPECT_FALSE(fs::exists(s.user / "a.desktop"));
}

TEST(FixFlow, NothingToPropose) {
    const std::string nothing =
        "Watching the machine for 8 seconds...\n"
        "Nothing worth changing right now: no program is hogging the CPU, no big background program while memory "
        "is short, and the power plan is fine.\n"
        "Tip: `tw fix --only startup` lists start-at-login entries you can turn off.\n";
    struct Case {
        const char* what;
        std::vector<std::string> only;
    };
    const Case cases[] = {
        {"a word that is not a kind", {"cpu"}},
        {"start-at-login entries are only offered when named", {}},
        {"no candidate of the named kind", {"priority", "power"}},
    };
    for (const auto& c : cases) {
        Scene s;
        s.add_entry("a.desktop");
        const auto r = s.run(false, false, false, c.only, "y\n");
        ASSERT_TRUE(r.result) << c.what;
        EXPECT_EQ(r.out, nothing) << c.what;
        EXPECT_FALSE(fs::exists(s.history())) << c.what;
    }
}

TEST(FixFlow, AFailedChangeIsReportedAndLeftOut) {
    Scene s;
    s.add_entry("a.desktop");
    // The user's b.desktop is a link, which turning it off refuses to replace.
    write_bytes(s.dir.path() / "elsewhere.desktop", entry_text);
    fs::create_symlink(s.dir.path() / "elsewhere.desktop", s.user / "b.desktop");
    s.add_entry("c.desktop");

    const auto r = s.run(false, true, false, {"startup"});
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.out.find("Apply:"), std::string::npos) << "--yes asks nothing";
    const auto failed = r.out.find("\n  couldn't apply that: ");
    ASSERT_NE(failed, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("couldn't apply that", failed + 4), std::string::npos);
    EXPECT_NE(r.out.find("b.desktop is not a plain file; left it as it is\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nApplied 2 change(s). Measuring again for 8 seconds...\n"), std::string::npos) << r.out;
    const auto batches = tw::fix::load_batches(s.db);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].actions,
              (std::vector<tw::fix::Action>{tw::fix::Startup{"a.desktop"}, tw::fix::Startup{"c.desktop"}}));
    EXPECT_TRUE(fs::is_symlink(s.user / "b.desktop"));
}

TEST(FixFlow, ComparisonShowsWhatBothWatchesHave) {
    Scene s;
    s.add_entry("a.desktop");
    // No memory figure and no clock share in the first watch; its one program is gone in the second.
    s.watches = {watch(30, 0, std::nullopt, {{"fixflow-only", 14.5f}}), watch(20.5f, 50, 45, {})};
    const auto r = s.run(false, true, false, {"startup"});
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_NE(r.out.find("\nBefore -> after:\n"
                         "  whole machine CPU: 30% -> 20%\n"
                         "  fixflow-only: 14% -> 0% of the CPU\n"
                         "\nThe numbers depend"),
              std::string::npos)
        << r.out;
}

TEST(FixFlow, FailedSaveEndsTheCommandAfterTheChange) {
    Scene s;
    s.add_entry("a.desktop");
    const fs::path db = s.dir.path() / "missing" / "tw.db";
    const auto r = s.run(false, true, false, {"startup"}, "", db);
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().starts_with("can't write " + (db.parent_path() / "fixes.json").string() + ": "))
        << r.result.error();
    EXPECT_NE(r.out.find("\nBefore -> after:\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with(closing));
    EXPECT_TRUE(s.entry_off("a.desktop"));
}

TEST(FixFlow, UndoReversesTheNewestBatchLastChangeFirst) {
    Scene s;
    {
        const auto r = s.run(true, false, false, {});
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r.out, "Nothing to undo.\n");
        EXPECT_FALSE(fs::exists(s.history()));
    }

    s.add_entry("a.desktop");
    ASSERT_TRUE(tw::fix::disable_autostart(s.dirs(), "a.desktop"));
    const tw::fix::Batch older{now - 60, {tw::fix::Startup{"z.desktop"}}, s.watches[0], s.watches[1]};
    const tw::fix::Batch newest{
        now,
        {tw::fix::Priority{"fixflow-gone", {{0x7ffffff0u, 0x20}}},
         tw::fix::MemPriority{"fixflow-gone", {{0x7ffffff0u, 5}}}, tw::fix::Startup{"a.desktop"}},
        s.watches[0],
        std::nullopt};
    ASSERT_TRUE(tw::fix::save_batches(s.db, std::vector<tw::fix::Batch>{older, newest}));

    const auto r = s.run(true, false, false, {});
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.out, "  \"a.desktop\" will start at login again\n"
                     "  couldn't undo one change: memory priority isn't available on this system\n"
                     "  restored the priority of 0 of 1 fixflow-gone process(es); the rest have exited\n"
                     "Undone.\n");
    EXPECT_FALSE(fs::exists(s.user / "a.desktop"));
    EXPECT_EQ(tw::fix::load_batches(s.db), (std::vector<tw::fix::Batch>{older}));
    EXPECT_EQ(s.measured, 0u);
}

}  // namespace
