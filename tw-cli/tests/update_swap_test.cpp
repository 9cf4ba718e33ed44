// Replacing a program file step by step: a child process doing the swap is killed after each
// step, and whatever it left must hold a program under the target's name that the start-up
// clean-up and the next swap can finish from.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "e2e.h"
#include "temp_dir.h"
#include "update_leftovers.h"
#include "update_stage.h"

namespace {

namespace fs = std::filesystem;
using tw::test::read_file;
using tw::test::write_bytes;
using tw::update::SwapStep;

constexpr SwapStep steps[] = {SwapStep::created, SwapStep::written, SwapStep::kept, SwapStep::replaced};

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Runs the swap in a child that kills itself (SIGKILL) once `stop` is done; true when it died so.
bool swap_killed_after(const fs::path& target, const fs::path& kept, const std::string& bytes, SwapStep stop) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        (void)tw::update::swap_in(target, kept, bytes, [stop](SwapStep step) {
            if (step == stop) ::raise(SIGKILL);
        });
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(UpdateSwap, AKillAfterAnyStepLeavesTheProgramThatRunsAndTheNextStartCleansUp) {
    const std::string old_tw = read_file(tw::test::tw_exe());
    const std::string new_tw = read_file(TW_NEXT_EXE);
    for (const SwapStep stop : steps) {
        SCOPED_TRACE(static_cast<int>(stop));
        tw::test::Sandbox sb;
        const fs::path bin = sb.root() / "bin";
        fs::create_directories(bin);
        const fs::path program = bin / "tw";
        write_bytes(program, old_tw);
        fs::permissions(program, fs::perms::owner_all);
        ASSERT_TRUE(swap_killed_after(program, bin / "tw.old", new_tw, stop));

        // The program runs, old or new, and its start clears what the dead swap left: a kept copy
        // stays only while it is the very file that runs.
        const auto version = tw::test::run_tw(sb, program, {"--version"});
        EXPECT_EQ(version.exit_code, 0) << version.err;
        EXPECT_EQ(version.out, stop == SwapStep::replaced ? "tw 0.6.0\n" : "tw 0.5.1\n");
        std::set<std::string> want = {"tw"};
        if (stop == SwapStep::kept) want.insert("tw.old");
        EXPECT_EQ(names_in(bin), want);

        // The next swap goes through.
        const auto again = tw::update::swap_in(program, bin / "tw.old", new_tw);
        ASSERT_TRUE(again) << again.error().error;
        EXPECT_EQ(read_file(program), new_tw);
        EXPECT_EQ(names_in(bin), (std::set<std::string>{"tw", "tw.old"}));
    }
}

TEST(UpdateSwap, TheWindowIsThereAfterAKillAtAnyStep) {
    for (const SwapStep stop : steps) {
        SCOPED_TRACE(static_cast<int>(stop));
        tw::test::TempDir dir("tw-swap");
        const fs::path gui = dir.path() / "tw-gui";
        write_bytes(gui, "old window\n");
        ASSERT_TRUE(swap_killed_after(gui, dir.path() / "tw-gui.old", "new window\n", stop));
        EXPECT_EQ(read_file(gui), stop == SwapStep::replaced ? "new window\n" : "old window\n");
        if (stop == SwapStep::kept || stop == SwapStep::replaced) {
            EXPECT_EQ(read_file(dir.path() / "tw-gui.old"), "old window\n");
        }

        tw::update::remove_leftovers_in(dir.path(), "/proc");
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"tw-gui"}));
    }
}

TEST(UpdateSwap, StepsComeInOrderAndAFailureLeavesTheTargetAsItWas) {
    tw::test::TempDir dir("tw-swap");
    const fs::path target = dir.path() / "tw-gui";
    const fs::path kept = dir.path() / "tw-gui.old";
    write_bytes(target, "old\n");
    write_bytes(kept, "older\n");
    std::vector<SwapStep> seen;
    ASSERT_TRUE(tw::update::swap_in(target, kept, "new\n", [&](SwapStep s) { seen.push_back(s); }));
    EXPECT_EQ(seen, std::vector<SwapStep>(std::begin(steps), std::end(steps)));
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(read_file(kept), "old\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));

    // The kept name taken by a folder: the old file can't be kept, so nothing is replaced.
    fs::remove(kept);
    fs::create_directories(kept / "in use");
    const auto blocked = tw::update::swap_in(target, kept, "newer\n");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().step, SwapStep::kept);
    EXPECT_EQ(blocked.error().error, EISDIR);
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"tw-gui", "tw-gui.old"}));
    EXPECT_TRUE(fs::exists(kept / "in use"));
}

}  // namespace
