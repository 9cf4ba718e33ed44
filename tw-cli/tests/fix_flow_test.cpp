// The `tw fix` command from the first watch to the recorded batch, and its undo: answers from an
// injected input stream, the watches given by the test, start-at-login entries in temporary XDG
// folders and a stand-in powerprofilesctl as the changes, and the history file in a temporary
// folder.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child.h"
#include "e2e.h"
#include "fix.h"
#include "fix_autostart.h"
#include "fix_history.h"
#include "fix_priority.h"
#include "fix_test_support.h"
#include "temp_dir.h"
#include "tw/text.h"

namespace {

namespace fs = std::filesystem;
using tw::fix::Batch;
using tw::fix::Measure;
using tw::test::read_file;
using tw::test::TempDir;
using tw::test::write_bytes;

// The clock every run sees, so a recorded batch can be compared whole, time included. Tests that
// need an earlier batch stamp it now - 60.
constexpr std::int64_t now = 1718000000;
const std::string entry_text = "[Desktop Entry]\nType=Application\nExec=x\n";
// Starts with a newline because the "Watching..." line has already ended; the blank line between
// the two comes from here.
const std::string proposed = "\nProposed changes (none need administrator rights; `tw fix --undo` reverses them):\n";
const std::string closing =
    "\nThe numbers depend on what you were doing in those two windows. Lowering priority shifts CPU\n"
    "toward your other programs; it doesn't make the busy program use less. Power plan changes show\n"
    "up in CPU speed. Start-at-login changes take effect next time you sign in.\n";

// The wording for an entry without a Name key, as in entry_text: its file name stands in quotes.
// An entry with a Name is shown as "Name" (file name) instead, which NamesReachTheTerminalCleaned
// covers.
std::string dont_start(const std::string& name) {
    return "Don't start \"" + name + "\" at login (you can turn it back on)";
}

// The prompt ends without a newline, since at a terminal the user's Enter supplies it. The
// injected input isn't echoed, so in the captured text whatever is printed next follows "[y/N] "
// directly.
std::string question(const std::string& text) { return "\nApply: " + text + "? [y/N] "; }

// No program here reaches the 15% that would make it a candidate, so the start-at-login entries
// are the only proposals.
Measure watch(float cpu, float mem, std::optional<float> freq, std::vector<std::pair<std::string, float>> top) {
    Measure m;
    m.cpu_pct = cpu;
    m.mem_pct = mem;
    m.freq_pct = freq;
    m.top = std::move(top);
    // Reads m.top, not top, which was moved from on the line before. Each program gets a memory
    // figure of ten times its CPU share, so 12 gives 120, and a batch read back from the history
    // has non-trivial data to compare in both lists.
    for (const auto& [name, share] : m.top) m.top_mem.emplace_back(name, share * 10.0);
    return m;
}

// One temporary machine per test: its folders, the watches it will report and a record of what the
// run asked for. dir has to stay the first member, because the paths below are built from it
// during initialisation and because members are destroyed in reverse, which leaves the folder
// standing until the rest are gone.
struct Scene {
    TempDir dir;
    fs::path db = dir.path() / "data" / "tw.db";
    fs::path user = dir.path() / "config" / "autostart";
    fs::path sys = dir.path() / "xdg" / "autostart";
    // Nothing creates this folder, so powerprofilesctl is not found and no power plan is proposed,
    // whatever the host has installed. A test that wants the tool sets this to its FakePowerTool's
    // search path before calling run.
    std::string search_path = (dir.path() / "no-tools").string();
    // Chosen to reach the rounding and the gaps in the comparison: 60.6 prints as 61%, fixflow-b
    // is absent from the second watch and prints as 0%, and the small fixflow-c gets no line at
    // all.
    std::vector<Measure> watches{watch(50, 60.6f, 40, {{"fixflow-a", 12}, {"fixflow-b", 9}, {"fixflow-c", 1}}),
                                 watch(40, 60, 45, {{"fixflow-a", 10}, {"fixflow-c", 2}})};
    // Both the number of watches taken and the index of the next one to hand out; tests read it to
    // prove that a second watch did or didn't happen.
    std::size_t measured = 0;
    // Runs after the change is made and before the second watch returns, the one moment when a
    // test can look at the state in between.
    std::function<void()> before_second_watch;
    // Pauses are noted here instead of slept, so the tests take no real time over them.
    std::vector<std::chrono::seconds> pauses;

    // The data folder is made here, so a run on db can save its history straight away. Tests about
    // a missing or unusable data folder pass their own path to run instead.
    Scene() {
        fs::create_directories(db.parent_path());
        fs::create_directories(user);
        fs::create_directories(sys);
    }

    // Built afresh on each call, so a change to search_path takes effect at the next run. The
    // config paths are the parents of user and sys, as the autostart part of the path is added by
    // the code under test.
    tw::fix::AutostartDirs dirs() const {
        return tw::fix::AutostartDirs::from({.xdg_config_home = (dir.path() / "config").string(),
                                             .xdg_config_dirs = (dir.path() / "xdg").string(),
                                             .home = (dir.path() / "home").string(),
                                             .xdg_current_desktop = "GNOME",
                                             .path = search_path});
    }
    // Entries go into the system folder, while turning one off writes a file of the same name into
    // the user folder. That is why tests look for s.user / name to see whether a change was made,
    // and expect it gone after an undo.
    void add_entry(const std::string& name, const std::string& text = entry_text) { write_bytes(sys / name, text); }
    // Also asked about entries that have no file in the user folder, where the expected answer is
    // false.
    bool entry_off(const std::string& name) const {
        return read_file(user / name).find("Hidden=true") != std::string::npos;
    }

    // Keeps the printed text beside the result, so a failed run's output can be checked too.
    struct Outcome {
        std::expected<void, std::string> result;
        std::string out;
    };
    // Every run goes through here. The machine is put together from the scene's current state and
    // lives for this call alone, so the lambdas may hold this.
    Outcome run(bool undo, bool yes, bool dry_run, std::vector<std::string> only, const std::string& input,
                const fs::path& db_path) {
        tw::fix::Machine machine{
            .levers = tw::fix::Levers{dirs(), search_path},
            .measure =
                [this] {
                    // measured is still 1 here, meaning that one watch is finished and the second
                    // has just been asked for.
                    if (measured == 1 && before_second_watch) before_second_watch();
                    // The old value of measured picks the watch: 0, then 1. Any further call gets
                    // the last one again, since min(2, 2 - 1) is 1. A test that replaces watches
                    // must leave at least one in it, or at() throws.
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
    // Runs on the scene's own history. The default input is empty, which is enough with yes set,
    // as nothing is asked then; without it, each question would meet the end of input and count as
    // no.
    Outcome run(bool undo, bool yes, bool dry_run, std::vector<std::string> only, const std::string& input = "") {
        return run(undo, yes, dry_run, std::move(only), input, db);
    }
    Outcome undo() { return run(true, false, false, {}); }
    fs::path history() const { return db.parent_path() / "fixes.json"; }
    // value() throws if the history can't be loaded, which fails the calling test rather than
    // passing as an empty list.
    std::vector<Batch> batches() const { return tw::fix::load_batches(db).value(); }
};

TEST(FixFlow, AcceptedChangeIsMeasuredAgainAndRecorded) {
    Scene s;
    s.add_entry("a.desktop");
    // The batch is in the history before the second watch, without it.
    std::vector<Batch> during;
    // The record must exist this early so that a run stopped during the second watch can still be
    // undone. during takes a copy, because the same batch is completed afterwards.
    s.before_second_watch = [&] { during = s.batches(); };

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
    // One pause of two seconds goes with the applied change. EndOfInputDeclinesEverything checks
    // that there is none when nothing was applied.
    EXPECT_EQ(s.pauses, (std::vector<std::chrono::seconds>{std::chrono::seconds(2)}));

    const std::vector<tw::fix::Action> actions{tw::fix::Startup{"a.desktop"}};
    ASSERT_EQ(during.size(), 1u);
    // The second watch is still missing from the batch here; the line below expects the same
    // single batch with it filled in, not a second one added.
    EXPECT_EQ(during[0], (Batch{now, actions, s.watches[0], std::nullopt}));
    EXPECT_EQ(s.batches(), (std::vector<Batch>{{now, actions, s.watches[0], s.watches[1]}}));
}

TEST(FixFlow, AnswersFromTheInput) {
    struct Case {
        std::string input;
        bool accepted;
    };
    // The whole line counts, after trimming blanks, tabs and a carriage return and ignoring case,
    // so "yes please" and "yess" are no. A last line without a newline is still an answer. The
    // \xff cases make sure that an invalid byte isn't dropped, which would turn "y\xff" into a
    // yes.
    const Case cases[] = {
        {"y\n", true},     {"Y\n", true},   {" yes \n", true},  {"YES\n", true},         {"\tyes\r\n", true},
        {"yes", true},     {"ye\n", false}, {"\n", false},      {"yes please\n", false}, {"n\n", false},
        {"yess\n", false}, {"", false},     {"y\xff\n", false}, {"\xff\n", false},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(tw::fix::ask("Do it", in, out), c.accepted) << '"' << c.input << '"';
        // The prompt is expected for the empty input as well: it is written before the answer is
        // read.
        EXPECT_EQ(out.str(), "\nApply: Do it? [y/N] ");
    }
    // One line per question; after the end of input every question is answered no.
    std::istringstream in("n\n y\n");
    std::ostringstream out;
    EXPECT_FALSE(tw::fix::ask("1", in, out));
    EXPECT_TRUE(tw::fix::ask("2", in, out));
    // Both lines are used up by now. Asking twice more shows that the end of input stays a no and
    // doesn't bring back the earlier yes.
    EXPECT_FALSE(tw::fix::ask("3", in, out));
    EXPECT_FALSE(tw::fix::ask("4", in, out));
}

TEST(FixFlow, OnlyTheAcceptedChangesAreMade) {
    Scene s;
    s.add_entry("a.desktop");
    s.add_entry("b.desktop");
    // Answers are matched to questions in the order of the list, so "no" goes to a.desktop and
    // "yes" to b.desktop.
    const auto r = s.run(false, false, false, {"startup"}, "no\nyes\n");
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_FALSE(s.entry_off("a.desktop"));
    EXPECT_TRUE(s.entry_off("b.desktop"));
    const auto batches = s.batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].actions, (std::vector<tw::fix::Action>{tw::fix::Startup{"b.desktop"}}));
}

TEST(FixFlow, EndOfInputDeclinesEverything) {
    Scene s;
    s.add_entry("a.desktop");
    s.add_entry("b.desktop");
    const auto r = s.run(false, false, false, {"startup"}, "");
    ASSERT_TRUE(r.result) << r.result.error();
    // Both questions appear although the input was over at the first: the end of input answers
    // each question and doesn't cut the list short.
    EXPECT_EQ(r.out, "Watching the machine for 8 seconds...\n" + proposed + "  1. " + dont_start("a.desktop") +
                         "\n  2. " + dont_start("b.desktop") + "\n" + question(dont_start("a.desktop")) +
                         question(dont_start("b.desktop")) + "Nothing was changed.\n");
    EXPECT_EQ(s.measured, 1u);
    EXPECT_TRUE(s.pauses.empty());
    // With no change there is nothing to undo, so not even an empty history file may appear.
    EXPECT_FALSE(fs::exists(s.history()));
    EXPECT_FALSE(fs::exists(s.user / "a.desktop"));
}

TEST(FixFlow, DryRunListsAndChangesNothing) {
    Scene s;
    s.add_entry("a.desktop");
    // yes and a "y" in the input are both given to show that dry_run wins over them. The expected
    // text has no question in it.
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
        "Nothing worth changing right now: no program is hogging the CPU, and the power plan is fine.\n"
        "Tip: `tw fix --only startup` lists start-at-login entries you can turn off.\n";
    struct Case {
        const char* what;
        std::vector<std::string> only;
    };
    // An unknown kind is not an error: it matches no proposal, and the run succeeds with the tip.
    // The last case names real kinds, but no program here is busy enough and no power tool can be
    // found.
    const Case cases[] = {
        {"a word that is not a kind", {"cpu"}},
        {"memory priority is not a kind here", {"memory"}},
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
    // This entry exists in the user folder alone and is still proposed, as reading follows the
    // link. It sorts between the other two, so c.desktop shows that a failure doesn't stop the
    // changes after it.
    fs::create_symlink(s.dir.path() / "elsewhere.desktop", s.user / "b.desktop");
    s.add_entry("c.desktop");

    const auto r = s.run(false, true, false, {"startup"});
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.out.find("Apply:"), std::string::npos) << "--yes asks nothing";
    const auto failed = r.out.find("\n  couldn't apply that: ");
    ASSERT_NE(failed, std::string::npos) << r.out;
    // The text starts three characters after failed, past the newline and two spaces, so searching
    // from failed + 4 skips the first message and finds only a second one.
    EXPECT_EQ(r.out.find("couldn't apply that", failed + 4), std::string::npos);
    EXPECT_NE(r.out.find("b.desktop is not a plain file; left it as it is\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nApplied 2 change(s). Measuring again for 8 seconds...\n"), std::string::npos) << r.out;
    const auto batches = s.batches();
    ASSERT_EQ(batches.size(), 1u);
    // The failed change must stay out of the history, or a later undo would try to reverse
    // something that was never done.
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
    // One unbroken search text, from the heading to the closing words, so an extra line in between
    // would make it fail.
    EXPECT_NE(r.out.find("\nBefore -> after:\n"
                         "  whole machine CPU: 30% -> 20%\n"
                         "  fixflow-only: 14% -> 0% of the CPU\n"
                         "\nThe numbers depend"),
              std::string::npos)
        << r.out;
}

TEST(FixFlow, AMissingDataFolderIsMadeBeforeTheChange) {
    Scene s;
    s.add_entry("a.desktop");
    // Two levels are missing, so creating just the last folder would not be enough.
    const fs::path db = s.dir.path() / "new" / "tarnwick" / "tw.db";
    const auto r = s.run(false, true, false, {"startup"}, "", db);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_TRUE(s.entry_off("a.desktop"));
    const auto batches = tw::fix::load_batches(db);
    ASSERT_TRUE(batches);
    ASSERT_EQ(batches->size(), 1u);
    EXPECT_EQ((*batches)[0].actions, (std::vector<tw::fix::Action>{tw::fix::Startup{"a.desktop"}}));

    // The undo has to be given the same path; the scene's own db has no history.
    const auto u = s.run(true, false, false, {}, "", db);
    ASSERT_TRUE(u.result) << u.result.error();
    EXPECT_EQ(u.out, "  \"a.desktop\" will start at login again\nUndone.\n");
    EXPECT_FALSE(fs::exists(s.user / "a.desktop"));
}

TEST(FixFlow, NothingIsChangedWhenItsUndoCannotBeSaved) {
    Scene s;
    s.add_entry("a.desktop");
    s.add_entry("b.desktop");
    // The data folder cannot be made: a file stands where it would be.
    write_bytes(s.dir.path() / "blocked", "");
    const fs::path db = s.dir.path() / "blocked" / "tw.db";
    const auto r = s.run(false, true, false, {"startup"}, "", db);
    ASSERT_FALSE(r.result);
    // 20 is ENOTDIR on Linux, which the system reports when a parent in the path is a file. The
    // message names the history file, not the database.
    EXPECT_EQ(r.result.error(), fmt::format("can't write {}: Not a directory (os error 20); nothing was changed",
                                            (db.parent_path() / "fixes.json").string()));
    // The history is written before the first change, so neither entry may be touched, not just
    // the second.
    EXPECT_FALSE(fs::exists(s.user / "a.desktop"));
    EXPECT_FALSE(fs::exists(s.user / "b.desktop"));
    EXPECT_EQ(r.out.find("Applied"), std::string::npos) << r.out;
    EXPECT_EQ(s.measured, 1u);
}

TEST(FixFlow, FullDiskChangesNothingAndTheOlderBatchStaysTheOneToUndo) {
    Scene s;
    // Declared after the scene, so it is destroyed first, while the folder it is mounted in still
    // exists. Mounting needs rights that a test run may lack, hence the skip.
    tw::test::SmallDisk disk(s.dir.path() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "can't mount a small tmpfs here: " << tw::errno_text(disk.error());
    const fs::path db = s.dir.path() / "disk" / "tw.db";
    s.add_entry("older.desktop");
    s.add_entry("a.desktop");
    // Sets up by hand what an earlier run would have left: the entry turned off and its batch
    // saved. Both must come before fill(), which leaves no room for them.
    ASSERT_TRUE(tw::fix::disable_autostart(s.dirs(), "older.desktop"));
    const Batch older{now - 60, {tw::fix::Startup{"older.desktop"}}, s.watches[0], s.watches[1]};
    ASSERT_TRUE(tw::fix::save_batches(db, std::vector<Batch>{older}));
    const std::string before = read_file(s.dir.path() / "disk" / "fixes.json");
    disk.fill();

    // The autostart folders lie outside the small disk, so the change itself would succeed. What
    // stops the run is that its undo can't be stored.
    const auto r = s.run(false, true, false, {"startup"}, "", db);
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().ends_with(": No space left on device (os error 28); nothing was changed"))
        << r.result.error();
    EXPECT_FALSE(fs::exists(s.user / "a.desktop"));
    // Compares the bytes, as a failed save must not shorten or replace the history already there.
    EXPECT_EQ(read_file(s.dir.path() / "disk" / "fixes.json"), before);

    // --undo reverses the older batch, which is the newest one that was made.
    const auto u = s.run(true, false, false, {}, "", db);
    // The disk is still full, yet the entry is turned back on; the expected text has no closing
    // "Undone." line.
    EXPECT_EQ(u.out, "  \"older.desktop\" will start at login again\n");
    EXPECT_FALSE(s.entry_off("older.desktop"));
}

TEST(FixFlow, UndoReversesTheNewestBatchLastChangeFirst) {
    Scene s;
    {
        const auto r = s.undo();
        ASSERT_TRUE(r.result);
        EXPECT_EQ(r.out, "Nothing to undo.\n");
        EXPECT_FALSE(fs::exists(s.history()));
    }

    s.add_entry("a.desktop");
    s.add_entry("b.desktop");
    ASSERT_TRUE(tw::fix::disable_autostart(s.dirs(), "a.desktop"));
    ASSERT_TRUE(tw::fix::disable_autostart(s.dirs(), "b.desktop"));
    // z.desktop doesn't exist, so if the undo went on to this batch, a "couldn't undo" line would
    // show up in the output.
    const Batch older{now - 60, {tw::fix::Startup{"z.desktop"}}, s.watches[0], s.watches[1]};
    // The pid 0x7ffffff0 is 2147483632, far above the highest that Linux hands out, so the process
    // surely counts as exited: 0 of 1 restored, and no failure. The missing second watch shows
    // that a batch left half recorded can be undone.
    const Batch newest{now,
                       {tw::fix::Startup{"b.desktop"}, tw::fix::Priority{"fixflow-gone", {{0x7ffffff0u, 0}}},
                        tw::fix::Startup{"a.desktop"}},
                       s.watches[0],
                       std::nullopt};
    ASSERT_TRUE(tw::fix::save_batches(s.db, std::vector<Batch>{older, newest}));

    const auto r = s.undo();
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.out, "  \"a.desktop\" will start at login again\n"
                     "  restored the priority of 0 of 1 fixflow-gone process(es); the rest have exited\n"
                     "  \"b.desktop\" will start at login again\n"
                     "Undone.\n");
    EXPECT_FALSE(fs::exists(s.user / "a.desktop"));
    EXPECT_FALSE(fs::exists(s.user / "b.desktop"));
    EXPECT_EQ(s.batches(), (std::vector<Batch>{older}));
    EXPECT_EQ(s.measured, 0u);
}

TEST(FixFlow, WhatTheSystemRefusedStaysToUndo) {
    Scene s;
    tw::test::FakePowerTool tool("balanced");
    s.add_entry("a.desktop");
    ASSERT_TRUE(tw::fix::disable_autostart(s.dirs(), "a.desktop"));
    // The profile can't be switched back while powerprofilesctl is not found.
    const Batch older{now - 60, {tw::fix::Startup{"z.desktop"}}, s.watches[0], s.watches[1]};
    // The profile to return to comes first: undoing this goes back to power-saver. As the undo
    // works from the last change to the first, gone.desktop is tried first and the power plan
    // last.
    const Batch newest{now,
                       {tw::fix::PowerPlan{"power-saver", "balanced"}, tw::fix::Startup{"a.desktop"},
                        tw::fix::Startup{"gone.desktop"}},
                       s.watches[0],
                       s.watches[1]};
    ASSERT_TRUE(tw::fix::save_batches(s.db, std::vector<Batch>{older, newest}));

    const auto r = s.undo();
    ASSERT_FALSE(r.result);
    // Two changes print "couldn't undo", but the count is 1: a missing entry can never be turned
    // back on, so keeping it would make every later undo fail.
    EXPECT_EQ(r.result.error(),
              fmt::format("1 change(s) could not be undone and stay in {} for another `tw fix --undo`",
                          s.history().string()));
    EXPECT_EQ(r.out, "  couldn't undo one change: there is no autostart entry gone.desktop\n"
                     "  \"a.desktop\" will start at login again\n"
                     "  couldn't undo one change: couldn't run powerprofilesctl: No such file or directory (os error "
                     "2)\n");
    // Only the refused change stays, in the newest batch; an entry that is gone is not tried again.
    Batch left = newest;
    // The copy keeps the time and both watches of the batch; the list of changes is all that
    // shrinks.
    left.actions = {tw::fix::PowerPlan{"power-saver", "balanced"}};
    EXPECT_EQ(s.batches(), (std::vector<Batch>{older, left}));

    // Once the tool is there, the next undo finishes it.
    s.search_path = tool.search_path();
    const auto again = s.undo();
    ASSERT_TRUE(again.result) << again.result.error();
    EXPECT_EQ(again.out, "  switched back to power-saver\nUndone.\n");
    EXPECT_EQ(tool.profile(), "power-saver");
    EXPECT_EQ(s.batches(), (std::vector<Batch>{older}));
}

TEST(FixFlow, AHistoryThatCannotBeReadIsSaidAndKeptAside) {
    Scene s;
    const fs::path first = s.history().string() + ".unreadable";
    const fs::path second = s.history().string() + ".unreadable.2";
    struct Case {
        const char* what;
        std::string text;
        std::string why;
        fs::path kept;
    };
    // The order matters, since both cases share one scene: the second needs the first one's kept
    // file in place to be pushed on to ".unreadable.2". Its text has a raw control byte inside a
    // string, which JSON doesn't allow.
    const Case cases[] = {
        {"cut short", "[{\"ts\": 1718000000, \"actions\": [{\"kind\": \"Startup\", \"name\"",
         "it is cut short or damaged", first},
        {"damaged, with the first one kept",
         "[{\"ts\": 1718000000, \"actions\": [{\"kind\": \"Startup\", \"na\x01me\"}]", "it is cut short or damaged",
         second},
    };
    for (const auto& c : cases) {
        write_bytes(s.history(), c.text);
        const auto r = s.undo();
        ASSERT_FALSE(r.result) << c.what;
        EXPECT_EQ(r.result.error(), fmt::format("{} can't be read as a fix history: {}; kept it as {}, and nothing was "
                                                "undone",
                                                s.history().string(), c.why, c.kept.string()))
            << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(read_file(c.kept), c.text) << c.what;
        // The file is moved aside, not copied, so the next run doesn't stumble over it again.
        EXPECT_FALSE(fs::exists(s.history())) << c.what;
    }
    // Checked after the loop to show that keeping the second file didn't overwrite the first.
    EXPECT_EQ(read_file(first), cases[0].text);

    // The next run finds no history, and a change starts a new one beside the kept ones.
    EXPECT_EQ(s.undo().out, "Nothing to undo.\n");
    write_bytes(s.history(), "not a history");
    s.add_entry("a.desktop");
    // Unlike an undo, which has nothing to work with and fails, a run that makes a change reports
    // the unreadable history and carries on with a new one.
    const auto r = s.run(false, true, false, {"startup"});
    ASSERT_TRUE(r.result) << r.result.error();
    const std::string third = s.history().string() + ".unreadable.3";
    EXPECT_NE(r.out.find(fmt::format("\n{} can't be read as a fix history: it is cut short or damaged; kept it as {} "
                                     "and started a new one\n",
                                     s.history().string(), third)),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(third), "not a history");
    EXPECT_EQ(s.batches().size(), 1u);
}

TEST(FixFlow, NamesReachTheTerminalCleaned) {
    Scene s;
    // An entry's name and file name, and a program's name in the history, hold terminal escapes.
    s.add_entry("esc\x1b[2J.desktop", "[Desktop Entry]\nName=Sync\x1b]0;owned\x07 app\nExec=x\n");
    const auto r = s.run(false, false, true, {"startup"});
    ASSERT_TRUE(r.result) << r.result.error();
    // Each control byte becomes U+FFFD, the bytes EF BF BD, while the printable rest such as
    // "]0;owned" stays. Without its escape byte it is plain text to a terminal.
    EXPECT_NE(
        r.out.find("  1. Don't start \"Sync\xEF\xBF\xBD]0;owned\xEF\xBF\xBD app\" (esc\xEF\xBF\xBD[2J.desktop) at "
                   "login (you can turn it back on)\n"),
        std::string::npos)
        << r.out;

    // A priority change with no processes reads "0 of 0" and leaves out the words about the rest
    // having exited. The entry that doesn't exist isn't kept for another try, so the undo still
    // ends with "Undone."
    const Batch b{
        now, {tw::fix::Priority{"evil\x1b[31m", {}}, tw::fix::Startup{"x\x1b[1m.desktop"}}, s.watches[0], std::nullopt};
    ASSERT_TRUE(tw::fix::save_batches(s.db, std::vector<Batch>{b}));
    const auto u = s.undo();
    EXPECT_EQ(u.out, "  couldn't undo one change: there is no autostart entry x\xEF\xBF\xBD[1m.desktop\n"
                     "  restored the priority of 0 of 0 evil\xEF\xBF\xBD[31m process(es)\n"
                     "Undone.\n");
    for (const std::string& out : {r.out, u.out}) EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// A history as today's build wrote it, before nice values and profile names: its changes undo.
TEST(FixFlow, UndoReversesABatchInTheFormEarlierVersionsWrote) {
    // Undoing takes threads from nice 10 back to 0, which Linux refuses to an ordinary process
    // unless its limits allow it.
    if (!tw::fix::can_raise_to(static_cast<std::uint32_t>(::getpid()), 0)) {
        GTEST_SKIP() << "this process may not raise priorities (no CAP_SYS_NICE)";
    }
    Scene s;
    tw::test::FakePowerTool tool("balanced");
    s.search_path = tool.search_path();
    s.add_entry("app.desktop", "[Desktop Entry]\nType=Application\nName=App\nExec=app --tray\n");
    ASSERT_TRUE(tw::fix::disable_autostart(s.dirs(), "app.desktop"));
    // The two processes of that history, lowered as it says: copies of the helper, under a name
    // of this test's own in place of the one the history has.
    std::string history = tw::test::history_written_before();
    // 8 is the length of "burner" with its quotes. The replacement has no quote right before
    // burner, so the search can't match it again and the loop ends.
    for (auto at = history.find("\"burner\""); at != std::string::npos; at = history.find("\"burner\"", at)) {
        history.replace(at, 8, "\"fixflow-burner\"");
    }
    std::vector<tw::test::NamedChild> burners;
    // With room for both, adding the second child doesn't move the first.
    burners.reserve(2);
    for (const char* pid : {"29077", "29078"}) {
        // Both copies have the same file name, so each needs a folder of its own.
        const fs::path dir = s.dir.path() / pid;
        fs::create_directories(dir);
        burners.emplace_back(dir, "fixflow-burner", TW_FIX_HELPER, std::vector<std::string>{"threads"});
        ASSERT_GT(burners.back().pid(), 0);
        // The recorded pid, five digits long, gives way to that of the live child, so the undo
        // acts on processes this test started.
        history.replace(history.find(pid), 5, std::to_string(burners.back().pid()));
    }
    for (auto& b : burners) {
        // Waits up to 100 times 20 ms, two seconds in all, for the helper to have its three
        // threads. Lowering them sooner could miss one that hadn't started yet.
        for (int i = 0; i < 100 && tw::test::thread_nices(b.pid()).size() != 3; ++i) ::usleep(20'000);
        for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(b.pid()) / "task")) {
            // On Linux a nice value belongs to a thread, so each id under task is lowered
            // separately; using the pid alone would change just the main thread.
            ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(t.path().filename().string())), 10), 0);
        }
    }
    write_bytes(s.history(), history);
    const auto r = s.undo();
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.out, "  \"app.desktop\" will start at login again\n"
                     "  switched back to power-saver\n"
                     "  restored the priority of 2 of 2 fixflow-burner process(es)\n"
                     "Undone.\n");
    // All three threads must be back at 0, which an undo that handled only the main thread would
    // miss.
    for (auto& b : burners) EXPECT_EQ(tw::test::thread_nices(b.pid()), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(tool.profile(), "power-saver");
    EXPECT_FALSE(fs::exists(s.user / "app.desktop"));
    // Undoing the last batch leaves an empty list in the file and doesn't delete it.
    EXPECT_EQ(read_file(s.history()), "[]");
}

}  // namespace
