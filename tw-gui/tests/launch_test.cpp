// The window's command line and where it finds `tw`.

#include "launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_program.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tw::gui::LaunchOptions;
using tw::gui::MetricTab;
using tw::gui::parse_launch;
using tw::gui::View;

// Only handed to parse_launch as the fallback and compared as a path; this test never opens it.
const fs::path default_db = "/home/u/.local/share/tarnwick/tw.db";

// Each row pairs an argument list with the options expected from it. The last use of an option
// decides, even when its value is missing or unknown: `--view cpu --view nothing` ends with no
// view, and `--db /a.db --db` goes back to the default path. View names are matched with their
// case, while the explain text is kept exactly as typed, spaces included.
TEST(Launch, ArgumentRules) {
    struct Case {
        std::vector<std::string> args;
        LaunchOptions want;
    };
    const View cpu = View::metric(MetricTab::cpu);
    const View heat = View::metric(MetricTab::heat);
    // An option takes the next word as its value, whatever that word looks like. In `--view
    // --explain 10m` the view's value is `--explain`, which names no view, and `10m` is left as a
    // stray word, so neither option is set. In `--explain --db` the text to explain is `--db`
    // itself.
    const Case cases[] = {
        {{}, {default_db, std::nullopt, std::nullopt}},
        {{"--db", "/tmp/my db.db"}, {"/tmp/my db.db", std::nullopt, std::nullopt}},
        {{"--db", "rel/x.db"}, {"rel/x.db", std::nullopt, std::nullopt}},
        {{"--db", "/a.db", "--db"}, {default_db, std::nullopt, std::nullopt}},
        {{"--db"}, {default_db, std::nullopt, std::nullopt}},
        {{"--tab", "thermal"}, {default_db, std::nullopt, heat}},
        {{"--view", "heat"}, {default_db, std::nullopt, heat}},
        {{"--view", "Heat"}, {default_db, std::nullopt, std::nullopt}},
        {{"--view", "cpu", "--view", "nothing"}, {default_db, std::nullopt, std::nullopt}},
        {{"--view", "cpu", "--tab", "memory"}, {default_db, std::nullopt, View::metric(MetricTab::memory)}},
        {{"--view"}, {default_db, std::nullopt, std::nullopt}},
        {{"--view", "cpu", "--view"}, {default_db, std::nullopt, std::nullopt}},
        {{"--view", "--explain", "10m"}, {default_db, std::nullopt, std::nullopt}},
        {{"--explain", "10m", "--explain"}, {default_db, std::nullopt, std::nullopt}},
        {{"--explain", " 10M "}, {default_db, " 10M ", std::nullopt}},
        {{"--explain", "--db"}, {default_db, "--db", std::nullopt}},
        {{"--view=cpu", "--DB", "/x", "-v", "cpu", "stray"}, {default_db, std::nullopt, std::nullopt}},
        {{"--view", "cpu", "--explain", "90s", "--db", "/d.db"}, {"/d.db", "90s", cpu}},
        {{"--view", "disk"}, {default_db, std::nullopt, View::metric(MetricTab::disk)}},
        {{"--view", "gpu"}, {default_db, std::nullopt, View::metric(MetricTab::gpu)}},
        {{"--view", "timeline"}, {default_db, std::nullopt, View::home()}},
        {{"--view", "why"}, {default_db, std::nullopt, View::home()}},
        {{"--view", "home"}, {default_db, std::nullopt, View::home()}},
        {{"--view", "sensors"}, {default_db, std::nullopt, View::sensors()}},
        {{"--view", "about"}, {default_db, std::nullopt, View::about()}},
        // No name leads to the explanation page.
        {{"--view", "explain"}, {default_db, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        // Brackets keep word borders and spaces visible in a failure: the padded explain row
        // prints as `[--explain][ 10M ]`.
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        const LaunchOptions got = parse_launch(c.args, default_db);
        EXPECT_EQ(got.db_path, c.want.db_path) << label;
        EXPECT_EQ(got.explain_text, c.want.explain_text) << label;
        // Presence is compared on its own, so a view on one side only is reported here, and the
        // values below are dereferenced only when both exist.
        EXPECT_EQ(got.start_view.has_value(), c.want.start_view.has_value()) << label;
        if (got.start_view && c.want.start_view) {
            EXPECT_TRUE(*got.start_view == *c.want.start_view) << label;
        }
    }
}

// Two metric views are equal when their tabs are. For the other pages only the page counts, so a
// home view built with the gpu tab still equals View::home().
TEST(View, MetricViewsDifferByTabOnly) {
    EXPECT_TRUE(View::metric(MetricTab::cpu) == View::metric(MetricTab::cpu));
    EXPECT_FALSE(View::metric(MetricTab::cpu) == View::metric(MetricTab::disk));
    // The tab of a view that is not a metric page means nothing.
    EXPECT_TRUE((View{View::Page::home, MetricTab::gpu}) == View::home());
    EXPECT_FALSE(View::home() == View::explain());
}

// Folders in a scratch folder: the window's own folder and a few PATH folders.
class FindCli : public testing::Test {
protected:
    // The working folder moves into the scratch folder because an empty PATH element stands for
    // the current folder, and those cases need a `tw` they control there. old_cwd has to be read
    // before the move, or TearDown would have nowhere to return to.
    void SetUp() override {
        for (const char* d : {"app", "p1", "p2", "p3", "cwd"}) fs::create_directories(root / d);
        own_exe = root / "app" / "tw-gui";
        file(own_exe);
        old_cwd = fs::current_path();
        fs::current_path(root / "cwd");
    }
    // The working folder belongs to the whole process, so a test that left it changed would affect
    // the next ones. This runs before the fixture's members are destroyed, so the process has left
    // the scratch folder before `dir` goes.
    void TearDown() override { fs::current_path(old_cwd); }

    // Writes an executable script, replacing a file already there; the parent folder must exist.
    // The temporary stream is closed at the end of its own statement, so the file is complete
    // before its mode is set.
    static void file(const fs::path& p) {
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), 0755);
    }
    // Joins folders under root with colons, and an empty name gives an empty element: {"p1", "",
    // "p2"} becomes `<root>/p1::<root>/p2`. A flag marks the first element, since testing whether
    // `s` is empty would lose the colon after a leading empty name.
    std::string path_of(std::initializer_list<const char*> dirs) const {
        std::string s;
        bool first = true;
        for (const char* d : dirs) {
            if (!first) s += ":";
            first = false;
            if (*d) s += (root / d).string();
        }
        return s;
    }

    // Must stay declared before root, which is initialised from it.
    tw::test::TempDir dir{"tw-gui-find"};
    fs::path root = dir.path();
    fs::path own_exe;
    fs::path old_cwd;
};

// Both places hold a usable `tw`, so only the order of the search can decide the result.
TEST_F(FindCli, BesideTheWindowBeatsPath) {
    file(root / "app" / "tw");
    file(root / "p1" / "tw");
    EXPECT_EQ(tw::gui::find_cli_program(own_exe, path_of({"p1"})), root / "app" / "tw");
}

// `path` tells an unset PATH (nullopt) from an empty one (an empty string). The first leaves no
// folder to search, while the second counts as one empty element and finds the `tw` in the current
// folder.
TEST_F(FindCli, SearchesPathInOrderAndSkipsFolders) {
    struct Case {
        const char* what;
        std::vector<fs::path> make_files;
        std::vector<fs::path> make_dirs;
        std::optional<std::string> path;
        std::optional<fs::path> want;
    };
    // A match through an empty element is returned as the relative path `tw`, not as a path under
    // root/cwd. With p1, an empty element and p2, p1 holds nothing and the current folder answers
    // before p2 is reached, although p2 has a `tw` too.
    const Case cases[] = {
        {"nothing anywhere", {}, {}, path_of({"p1", "p2"}), std::nullopt},
        {"no PATH at all", {root / "p1" / "tw"}, {}, std::nullopt, std::nullopt},
        {"first PATH folder that has it",
         {root / "p2" / "tw", root / "p3" / "tw"},
         {},
         path_of({"p1", "p2", "p3"}),
         root / "p2" / "tw"},
        {"a folder named tw beside the window is skipped",
         {root / "p1" / "tw"},
         {root / "app" / "tw"},
         path_of({"p1"}),
         root / "p1" / "tw"},
        {"a folder named tw on PATH is skipped",
         {root / "p2" / "tw"},
         {root / "p1" / "tw"},
         path_of({"p1", "p2"}),
         root / "p2" / "tw"},
        {"an empty element is the current folder",
         {root / "cwd" / "tw", root / "p2" / "tw"},
         {},
         path_of({"p1", "", "p2"}),
         fs::path("tw")},
        {"a leading empty element", {root / "cwd" / "tw"}, {}, ":" + (root / "p1").string(), fs::path("tw")},
        {"a trailing empty element", {root / "cwd" / "tw"}, {}, (root / "p1").string() + ":", fs::path("tw")},
        {"an empty PATH is one empty element", {root / "cwd" / "tw"}, {}, std::string(), fs::path("tw")},
        {"a missing folder does not stop the search",
         {root / "p2" / "tw"},
         {},
         (root / "gone").string() + ":" + (root / "p2").string(),
         root / "p2" / "tw"},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left, be it a file or a folder. Otherwise p1/tw from the
        // second case would win in the third, which expects p2/tw. The window's own file in app
        // stays.
        for (const char* d : {"app", "p1", "p2", "p3", "cwd"}) {
            std::error_code ec;
            fs::remove_all(root / d / "tw", ec);
        }
        for (const auto& f : c.make_files) file(f);
        for (const auto& d : c.make_dirs) fs::create_directories(d);
        EXPECT_EQ(tw::gui::find_cli_program(own_exe, c.path), c.want) << c.what;
    }
}

// A link counts as a match if its target exists, and the answer is the link's own path, not that
// of the target.
TEST_F(FindCli, FollowsLinksAndWorksWithoutAnOwnPath) {
    file(root / "p1" / "real-tw");
    fs::create_symlink(root / "p1" / "real-tw", root / "app" / "tw");
    EXPECT_EQ(tw::gui::find_cli_program(own_exe, std::nullopt), root / "app" / "tw");

    fs::remove(root / "p1" / "real-tw");  // now a dangling link: it does not count
    file(root / "p2" / "tw");
    // The broken link still lies beside the window, so this shows that the search passes over it
    // and goes on to PATH.
    EXPECT_EQ(tw::gui::find_cli_program(own_exe, path_of({"p2"})), root / "p2" / "tw");
    // Without a path of its own the window has no folder to look in first, and PATH alone decides.
    EXPECT_EQ(tw::gui::find_cli_program(std::nullopt, path_of({"p2"})), root / "p2" / "tw");
}

}  // namespace
