/*
 * Checks which folders the program derives from environment values for its data, database,
 * installation and temporary files, along with its release file names and the path of the running
 * executable. The table tests hand the values over in a struct and leave the process environment
 * alone. The test of the default paths sets real variables through ScopedEnv, whose destructor
 * puts the previous state back.
 */
#include "tw/paths.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tw/version.h"

namespace {

using tw::DataDirEnv;

TEST(DataDir, FollowsTheEnvironment) {
    const std::nullopt_t unset = std::nullopt;
    struct Case {
        std::optional<std::string> localappdata, xdg_data_home, home;
        const char* want;
    };
    // The first usable value wins: LOCALAPPDATA whenever it is set, even if empty, then an
    // absolute XDG_DATA_HOME, then a non-empty HOME, and last the working folder.
    const Case cases[] = {
        {"/l", "/x", "/h", "/l/tarnwick"},
        {"/l/", unset, unset, "/l/tarnwick"},
        {"", "/x", "/h", "tarnwick"},  // set but empty: relative to the working folder
        {"rel", unset, unset, "rel/tarnwick"},
        {unset, "/x", "/h", "/x/tarnwick"},
        {unset, "x", "/h", "/h/.local/share/tarnwick"},  // a relative XDG_DATA_HOME is ignored
        {unset, "", "/h", "/h/.local/share/tarnwick"},
        {unset, unset, "/h", "/h/.local/share/tarnwick"},
        {unset, unset, "", "./tarnwick"},
        {unset, unset, unset, "./tarnwick"},
        {unset, "x", unset, "./tarnwick"},
    };
    for (const auto& c : cases) {
        const DataDirEnv env{c.localappdata, c.xdg_data_home, c.home};
        EXPECT_EQ(tw::data_dir(env).string(), c.want)
            << c.localappdata.value_or("<unset>") << " " << c.xdg_data_home.value_or("<unset>") << " "
            << c.home.value_or("<unset>");
    }
}

// Sets or removes a variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string, since the pointer from getenv may no longer hold
        // it after setenv or unsetenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable did not exist, which is restored by removing it; a variable set to
    // "" is put back as "".
    std::optional<std::string> old_;
};

TEST(DataDir, DefaultDatabaseAndInstallFolderComeFromTheProcessEnvironment) {
    ScopedEnv l("LOCALAPPDATA", nullptr);
    ScopedEnv x("XDG_DATA_HOME", "/srv/data");
    ScopedEnv h("HOME", "/home/u");
    EXPECT_EQ(tw::default_db_path().string(), "/srv/data/tarnwick/tw.db");
    EXPECT_EQ(tw::install_dir().string(), "/srv/data/tarnwick/bin");
    // Being set is enough for LOCALAPPDATA to beat XDG_DATA_HOME. l2 is destroyed first and
    // removes the variable again, then l restores the value from before the test.
    ScopedEnv l2("LOCALAPPDATA", "");
    EXPECT_EQ(tw::default_db_path().string(), "tarnwick/tw.db");
}

TEST(ProgramNames, ReleaseArchiveCarriesTheVersion) {
    // The version is spelled out in the expected name, so this line has to change with
    // tw::version.
    EXPECT_EQ(tw::release_archive_name(tw::version), "tw-v0.5.1-linux-x86_64.zip");
    EXPECT_EQ(tw::program_names.cli_kept, std::string(tw::program_names.cli) + ".old");
    EXPECT_EQ(tw::program_names.gui_kept, std::string(tw::program_names.gui) + ".old");
}

TEST(OwnExecutable, IsThisTestProgram) {
    const auto exe = tw::own_executable();
    ASSERT_TRUE(exe) << exe.error();
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe"));
}

TEST(TempDir, AnEmptyValueCountsAsUnset) {
    const std::nullopt_t unset = std::nullopt;
    struct Case {
        std::optional<std::string> tmpdir, tmp, temp, tempdir;
        const char* want;
    };
    // Unlike LOCALAPPDATA above, an empty value is passed over here: "" then "/b" gives /b. A
    // relative value is taken as it is.
    const Case cases[] = {
        {"/a", "/b", "/c", "/d", "/a"},
        {"", "/b", "/c", "/d", "/b"},
        {unset, "/b", "/c", "/d", "/b"},
        {"", "", "/c", "/d", "/c"},
        {"", "", "", "/d", "/d"},
        {"", "", "", "", "/tmp"},
        {unset, unset, unset, unset, "/tmp"},
        {"rel", unset, unset, unset, "rel"},
    };
    for (const auto& c : cases) {
        const tw::TempDirEnv env{c.tmpdir, c.tmp, c.temp, c.tempdir};
        EXPECT_EQ(tw::temp_dir(env).string(), c.want) << c.want;
    }
}

}  // namespace
