// Priority changes of `tw fix` on real processes that these tests start: every thread lowered to
// nice 10 and set back, only for this user's processes, never where it could not be undone, and
// what the system refused kept to undo later. The ordinary user's cases run as a user of their
// own (made here when the tests run as root).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "fix_apply.h"
#include "fix_priority.h"
#include "fix_test_support.h"
#include "tw/platform/system_info.h"

namespace {

namespace fs = std::filesystem;
using tw::fix::Priority;
using tw::test::Child;
using tw::test::OrdinaryUser;
using tw::test::thread_nices;

const fs::path helper = TW_FIX_HELPER;
const std::string helper_name = "tw-fix-helper";
constexpr int normal = tw::fix::normal_nice;

// Counts the entries of /proc/PID/task, where Linux keeps one folder per thread. A process that
// has already gone gives an error and so 0, which callers see as "not the three threads yet".
std::size_t thread_count(pid_t pid) {
    std::error_code ec;
    auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(it, fs::directory_iterator{}));
}

// The helper with its three threads, started as `cmd` says when given (as another user).
Child three_threads(std::optional<OrdinaryUser::Command> cmd = std::nullopt) {
    const fs::path exe = cmd ? cmd->exe : helper;
    const std::vector<std::string> args = cmd ? cmd->args : std::vector<std::string>{"threads"};
    tw::test::RunOptions opts;
    opts.timeout = std::chrono::minutes(5);
    auto c = Child::spawn(exe, args, opts);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    // Running the helper itself, not the wrapper that starts it, with all its threads.
    tw::test::wait_for_name(c->pid(), helper_name);
    for (int i = 0; i < 100 && thread_count(c->pid()) != 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(thread_count(c->pid()), 3u);
    return std::move(*c);
}

std::vector<tw::fix::PidNice> offered(std::uint32_t pid, const std::string& name) {
    tw::platform::SystemInfo system;
    system.refresh_processes();
    std::vector<tw::fix::PidNice> out;
    for (const auto& p : tw::fix::scan_priority(system.processes(), name).lowerable) {
        if (p.first == pid) out.push_back(p);
    }
    return out;
}

std::string said(const tw::fix::Undone& u) { return u.said ? *u.said : "error: " + u.said.error(); }

// Asks about nice -20, the strongest priority there is, for this very process. The tests that
// lower a child directly depend on it: lowering is open to everyone, but setting back to nice 0
// needs the right to raise.
bool may_raise_priorities() { return tw::fix::can_raise_to(static_cast<std::uint32_t>(::getpid()), -20); }

const tw::fix::Levers levers{};

TEST(FixPriority, NiceLimitOfAProcess) {
    struct rlimit own {};
    ASSERT_EQ(::getrlimit(RLIMIT_NICE, &own), 0);
    EXPECT_EQ(tw::fix::nice_limit(static_cast<std::uint32_t>(::getpid())), own.rlim_cur);
    EXPECT_EQ(tw::fix::nice_limit(0x7ffffff0u), std::nullopt);
    EXPECT_EQ(tw::fix::limit_to_raise_to(0), 20u);
    EXPECT_EQ(tw::fix::limit_to_raise_to(-20), 40u);
    EXPECT_EQ(tw::fix::limit_to_raise_to(19), 1u);
}

TEST(FixPriority, EveryThreadLoweredAndSetBack) {
    if (!may_raise_priorities()) GTEST_SKIP() << "this process may not raise priorities (no CAP_SYS_NICE)";
    Child child = three_threads();
    const auto pid = static_cast<std::uint32_t>(child.pid());
    ASSERT_EQ(thread_nices(child.pid()), (std::vector<int>{0, 0, 0}));

    // Offered by any letter case of its name, with the class it has now.
    EXPECT_EQ(offered(pid, "TW-Fix-Helper"), (std::vector<tw::fix::PidNice>{{pid, normal}}));
    EXPECT_TRUE(offered(pid, "tw-fix-helpe").empty());

    const Priority action{helper_name, {{pid, normal}}};
    ASSERT_TRUE(tw::fix::apply(action, levers));
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{10, 10, 10}));
    // Already lowered: no longer at normal, so not offered again.
    EXPECT_TRUE(offered(pid, helper_name).empty());

    const auto undone = tw::fix::undo(action, levers);
    EXPECT_EQ(said(undone), "restored the priority of 1 of 1 tw-fix-helper process(es)");
    EXPECT_FALSE(undone.left);
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{0, 0, 0}));
}

TEST(FixPriority, ExitedOrReplacedProcessesCountAsExited) {
    if (!may_raise_priorities()) GTEST_SKIP() << "this process may not raise priorities (no CAP_SYS_NICE)";
    Child child = three_threads();
    auto other = Child::spawn("/bin/sleep", {"60"});
    ASSERT_TRUE(other);
    auto gone = Child::spawn("/bin/true", {});
    ASSERT_TRUE(gone);
    const auto gone_pid = static_cast<std::uint32_t>(gone->pid());
    gone->wait();
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const auto sleep_pid = static_cast<std::uint32_t>(other->pid());
    tw::test::wait_for_name(other->pid(), "sleep");

    // Only the helper is lowered: the other pids are recorded, but one has ended and one runs
    // another program.
    const Priority action{helper_name, {{gone_pid, normal}, {pid, normal}, {sleep_pid, normal}}};
    ASSERT_TRUE(tw::fix::apply(action, levers));
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{10, 10, 10}));
    EXPECT_EQ(thread_nices(other->pid()), (std::vector<int>{0}));

    struct Case {
        Priority action;
        std::string message;
    };
    const Case cases[] = {
        {action, "restored the priority of 1 of 3 tw-fix-helper process(es); the rest have exited"},
        {Priority{helper_name, {{gone_pid, normal}}},
         "restored the priority of 0 of 1 tw-fix-helper process(es); the rest have exited"},
        {Priority{helper_name, {}}, "restored the priority of 0 of 0 tw-fix-helper process(es)"},
    };
    for (const auto& c : cases) {
        const auto r = tw::fix::undo(c.action, levers);
        EXPECT_EQ(said(r), c.message);
        EXPECT_FALSE(r.left) << "nothing left of processes that are gone";
    }
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(thread_nices(other->pid()), (std::vector<int>{0}));

    // Nothing to lower at all is a failure, with the wording of this system.
    for (const Priority& none : {Priority{helper_name, {{gone_pid, normal}, {sleep_pid, normal}}},
                                 Priority{helper_name, {}}, Priority{helper_name, {{pid, -5}}}}) {
        const auto r = tw::fix::apply(none, levers);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the system refused every process");
    }
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(thread_nices(other->pid()), (std::vector<int>{0}));
}

// Runs the helper as `user` to lower or undo `pid`, with that RLIMIT_NICE and capability.
tw::test::RunResult helper_as(const OrdinaryUser& user, const std::string& mode, pid_t pid, int nice_limit,
                              bool sys_nice = false) {
    const auto cmd = user.command(helper, {mode, std::to_string(pid), helper_name}, nice_limit, sys_nice);
    return tw::test::run(cmd.exe, cmd.args);
}

bool may_set_nice_limit(int limit) {
    return tw::test::run("/usr/bin/prlimit", {fmt::format("--nice={0}:{0}", limit), "/bin/true"}).exit_code == 0;
}

TEST(FixPriority, OrdinaryUserWithoutLeaveToRaiseChangesNothing) {
    auto user = OrdinaryUser::get();
    if (!user) GTEST_SKIP() << user.error();
    Child child = three_threads(user->command(helper, {"threads"}, 0));
    const auto r = helper_as(*user, "lower", child.pid(), 0);
    EXPECT_EQ(r.out, "offered 0\nrefused: the system refused every process\n") << r.err;
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{0, 0, 0}));
}

TEST(FixPriority, OrdinaryUserWithLeaveToRaiseCanUndo) {
    auto user = OrdinaryUser::get();
    if (!user) GTEST_SKIP() << user.error();
    struct Case {
        const char* what;
        int nice_limit;
        bool sys_nice;
    };
    // RLIMIT_NICE 20 lets a process be raised back to nice 0; so does CAP_SYS_NICE.
    const Case cases[] = {{"RLIMIT_NICE 20", 20, false}, {"CAP_SYS_NICE", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.nice_limit > 0 && !may_set_nice_limit(c.nice_limit)) {
            std::printf("skipped %s: RLIMIT_NICE can't be raised here (no CAP_SYS_RESOURCE)\n", c.what);
            continue;
        }
        if (c.sys_nice && !user->made()) {
            std::printf("skipped %s: only a user made as root can be given it\n", c.what);
            continue;
        }
        Child child = three_threads(user->command(helper, {"threads"}, c.nice_limit));
        auto r = helper_as(*user, "lower", child.pid(), c.nice_limit, c.sys_nice);
        EXPECT_EQ(r.out, "offered 1\napplied\n") << r.err;
        EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{10, 10, 10}));
        r = helper_as(*user, "undo", child.pid(), c.nice_limit, c.sys_nice);
        EXPECT_EQ(r.out, "restored the priority of 1 of 1 tw-fix-helper process(es)\nleft 0\n") << r.err;
        EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{0, 0, 0}));
    }
}

TEST(FixPriority, AnotherUsersProcessIsNeverChanged) {
    if (::getuid() != 0) GTEST_SKIP() << "starting processes as another user needs root";
    auto user = OrdinaryUser::get();
    if (!user) GTEST_SKIP() << user.error();
    // Root could renice it; tw still changes only processes of its own user.
    Child child = three_threads(user->command(helper, {"threads"}, 0));
    const auto pid = static_cast<std::uint32_t>(child.pid());
    EXPECT_TRUE(offered(pid, helper_name).empty());
    const auto r = tw::fix::apply(Priority{helper_name, {{pid, normal}}}, levers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the system refused every process");
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{0, 0, 0}));
}

TEST(FixPriority, KernelThreadsAreNobodysToChange) {
    // kthreadd (pid 2) is owned by root, yet no user's process, also when tw runs as root. Only
    // looked at: a test never changes a process it did not start.
    const std::string comm = tw::test::read_file("/proc/2/comm");
    if (comm != "kthreadd\n") GTEST_SKIP() << "no kernel thread daemon visible here";
    tw::platform::SystemInfo system;
    system.refresh_processes();
    const auto scan = tw::fix::scan_priority(system.processes(), "kthreadd");
    EXPECT_TRUE(scan.lowerable.empty());
    EXPECT_EQ(scan.stuck, 0u);
}

TEST(FixPriority, RefusalIsNotCountedAsExitedAndStaysToUndo) {
    auto user = OrdinaryUser::get();
    if (!user) GTEST_SKIP() << user.error();
    // Started at nice 10 by its own user, who may not raise it: setting it back is refused.
    auto cmd = user->command(helper, {"threads"}, 0);
    cmd.args.insert(cmd.args.end() - 2, {"/usr/bin/nice", "-n", "10"});
    Child child = three_threads(cmd);
    ASSERT_EQ(thread_nices(child.pid()), (std::vector<int>{10, 10, 10}));
    const auto r = helper_as(*user, "undo", child.pid(), 0);
    EXPECT_EQ(r.out, "restored the priority of 0 of 1 tw-fix-helper process(es); the system refused the rest\nleft 1\n")
        << r.err;
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{10, 10, 10}));
}

}  // namespace
