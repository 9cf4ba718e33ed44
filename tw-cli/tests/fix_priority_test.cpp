// Priority changes of `tw fix` on real processes that these tests start: every thread lowered to
// nice 10 and set back, only for this user's processes, and never where it could not be undone.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "fix_apply.h"
#include "fix_priority.h"
#include "fix_wording.h"
#include "tw/platform/system_info.h"

namespace {

namespace fs = std::filesystem;
using tw::fix::Priority;
using tw::test::Child;
using tw::test::thread_nices;

const fs::path helper = TW_FIX_HELPER;
const std::string helper_name = "tw-fix-helper";
constexpr std::uint32_t normal = tw::fix::normal_priority_class;
constexpr std::uint32_t below_normal = tw::fix::below_normal_priority_class;
constexpr const char* setpriv = "/usr/bin/setpriv";
constexpr const char* prlimit = "/usr/bin/prlimit";

std::size_t thread_count(pid_t pid) {
    std::error_code ec;
    auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(it, fs::directory_iterator{}));
}

// The helper with its three threads, started through `wrap` (e.g. prlimit and setpriv) when given.
Child three_threads(std::vector<std::string> wrap = {}) {
    fs::path exe = helper;
    std::vector<std::string> args{"threads"};
    if (!wrap.empty()) {
        exe = wrap.front();
        wrap.erase(wrap.begin());
        wrap.push_back(helper.string());
        wrap.push_back("threads");
        args = wrap;
    }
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

std::vector<tw::fix::PidValue> offered(std::uint32_t pid, const std::string& name) {
    tw::platform::SystemInfo system;
    system.refresh_processes();
    std::vector<tw::fix::PidValue> out;
    for (const auto& p : tw::fix::read_priority(system.processes(), name)) {
        if (p.first == pid) out.push_back(p);
    }
    return out;
}

bool may_raise_priorities() { return tw::fix::can_raise_to(static_cast<std::uint32_t>(::getpid()), -20); }

const tw::fix::Levers levers{};

TEST(FixPriority, ClassTable) {
    struct Case {
        std::uint32_t priority_class;
        int nice;
    };
    const Case cases[] = {{0x40, 19}, {0x4000, 10}, {0x20, 0}, {0x8000, -5}, {0x80, -10}, {0x100, -20}};
    for (const auto& c : cases) {
        EXPECT_EQ(tw::fix::nice_of_class(c.priority_class), c.nice);
        EXPECT_EQ(tw::fix::class_of_nice(c.nice), c.priority_class);
    }
    EXPECT_EQ(tw::fix::nice_of_class(0), std::nullopt);
    EXPECT_EQ(tw::fix::nice_of_class(5), std::nullopt);
    EXPECT_EQ(tw::fix::class_of_nice(5), std::nullopt);
}

TEST(FixPriority, EveryThreadLoweredAndSetBack) {
    if (!may_raise_priorities()) GTEST_SKIP() << "this process may not raise priorities (no CAP_SYS_NICE)";
    Child child = three_threads();
    const auto pid = static_cast<std::uint32_t>(child.pid());
    ASSERT_EQ(thread_nices(child.pid()), (std::vector<int>{0, 0, 0}));

    // Offered by any letter case of its name, with the class it has now.
    EXPECT_EQ(offered(pid, "TW-Fix-Helper"), (std::vector<tw::fix::PidValue>{{pid, normal}}));
    EXPECT_TRUE(offered(pid, "tw-fix-helpe").empty());

    const Priority action{helper_name, {{pid, normal}}};
    ASSERT_TRUE(tw::fix::apply(action, levers));
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{10, 10, 10}));
    // Already lowered: no longer at normal, so not offered as normal again.
    EXPECT_EQ(offered(pid, helper_name), (std::vector<tw::fix::PidValue>{{pid, below_normal}}));

    const auto undone = tw::fix::undo(action, levers);
    ASSERT_TRUE(undone);
    EXPECT_EQ(*undone, "restored the priority of 1 of 1 tw-fix-helper process(es)");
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
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.message);
    }
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(thread_nices(other->pid()), (std::vector<int>{0}));

    // Nothing to lower at all is a failure, with the wording of this system.
    for (const Priority& none : {Priority{helper_name, {{gone_pid, normal}, {sleep_pid, normal}}},
                                 Priority{helper_name, {}}, Priority{helper_name, {{pid, 0x8000}}}}) {
        const auto r = tw::fix::apply(none, levers);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the system refused every process");
    }
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(thread_nices(other->pid()), (std::vector<int>{0}));
}

bool have_user_tools() { return fs::exists(setpriv) && fs::exists(prlimit); }

std::vector<std::string> as_nobody(int nice_limit) {
    return {prlimit,         fmt::format("--nice={0}:{0}", nice_limit), setpriv, "--reuid=65534", "--regid=65534",
            "--clear-groups"};
}

tw::test::RunResult helper_as_nobody(const std::string& mode, pid_t pid) {
    auto cmd = as_nobody(0);
    cmd.push_back(helper.string());
    cmd.push_back(mode);
    cmd.push_back(std::to_string(pid));
    cmd.push_back(helper_name);
    const fs::path exe = cmd.front();
    cmd.erase(cmd.begin());
    return tw::test::run(exe, cmd);
}

TEST(FixPriority, OrdinaryUserWithoutLeaveToRaiseChangesNothing) {
    if (!have_user_tools()) GTEST_SKIP() << "setpriv and prlimit (util-linux) are needed";
    if (::getuid() != 0) GTEST_SKIP() << "starting processes as another user needs root";
    Child child = three_threads(as_nobody(0));
    const auto r = helper_as_nobody("lower", child.pid());
    EXPECT_EQ(r.out, "offered 0\nrefused: the system refused every process\n") << r.err;
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{0, 0, 0}));
}

TEST(FixPriority, OrdinaryUserWithANiceLimitCanUndo) {
    if (!have_user_tools()) GTEST_SKIP() << "setpriv and prlimit (util-linux) are needed";
    if (::getuid() != 0) GTEST_SKIP() << "starting processes as another user needs root";
    if (tw::test::run(prlimit, {"--nice=20:20", "/bin/true"}).exit_code != 0) {
        GTEST_SKIP() << "RLIMIT_NICE can't be raised here (no CAP_SYS_RESOURCE)";
    }
    // RLIMIT_NICE 20 lets the process be raised back to nice 0.
    Child child = three_threads(as_nobody(20));
    auto r = helper_as_nobody("lower", child.pid());
    EXPECT_EQ(r.out, "offered 1\napplied\n") << r.err;
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{10, 10, 10}));
    r = helper_as_nobody("undo", child.pid());
    EXPECT_EQ(r.out, "restored the priority of 1 of 1 tw-fix-helper process(es)\n") << r.err;
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{0, 0, 0}));
}

TEST(FixPriority, AnotherUsersProcessIsNeverChanged) {
    if (!have_user_tools()) GTEST_SKIP() << "setpriv and prlimit (util-linux) are needed";
    if (::getuid() != 0) GTEST_SKIP() << "starting processes as another user needs root";
    // Root could renice it; tw still changes only processes of its own user.
    Child child = three_threads(as_nobody(0));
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
    EXPECT_TRUE(tw::fix::read_priority(system.processes(), "kthreadd").empty());
}

TEST(FixPriority, RefusalIsNotCountedAsExited) {
    if (!have_user_tools()) GTEST_SKIP() << "setpriv and prlimit (util-linux) are needed";
    if (::getuid() != 0) GTEST_SKIP() << "starting processes as another user needs root";
    // Started at nice 10 by its own user, who may not raise it: setting it back is refused.
    auto wrap = as_nobody(0);
    wrap.insert(wrap.begin(), {"/usr/bin/nice", "-n", "10"});
    Child child = three_threads(wrap);
    ASSERT_EQ(thread_nices(child.pid()), (std::vector<int>{10, 10, 10}));
    const auto r = helper_as_nobody("undo", child.pid());
    EXPECT_EQ(r.out, "restored the priority of 0 of 1 tw-fix-helper process(es); the system refused the rest\n")
        << r.err;
    EXPECT_EQ(thread_nices(child.pid()), (std::vector<int>{10, 10, 10}));
}

TEST(FixMemoryPriority, NeverOfferedAndCannotBeUndone) {
    tw::platform::SystemInfo system;
    system.refresh_processes();
    EXPECT_TRUE(tw::fix::read_memory_priority(system.processes(), "tw-cli-tests").empty());
    const tw::fix::MemPriority action{"tw-cli-tests", {{static_cast<std::uint32_t>(::getpid()), 5}}};
    const auto applied = tw::fix::apply(action, levers);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "memory priority isn't available on this system");
    const auto undone = tw::fix::undo(action, levers);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error(), "memory priority isn't available on this system");
}

TEST(FixWording, WindowsTextsAndTheirWordingHere) {
    struct Case {
        tw::fix::Wording id;
        std::string_view windows;
        std::string_view here;
    };
    const Case cases[] = {
        {tw::fix::Wording::refused_every_process, "Windows refused every process", "the system refused every process"},
        {tw::fix::Wording::couldnt_run_power_tool, "couldn't run powercfg: {}", "couldn't run powerprofilesctl: {}"},
        {tw::fix::Wording::page_out_first,
         "Let Windows page out {} first: it holds {:.1} GB in the background while memory is {:.0}% full, so the app "
         "you're using keeps its RAM",
         "Let the system page out {} first: it holds {:.1f} GB in the background while memory is {:.0f}% full, so the "
         "app you're using keeps its RAM"},
    };
    ASSERT_EQ(std::size(cases), tw::fix::reworded.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(tw::fix::reworded[i].id, cases[i].id);
        EXPECT_EQ(tw::fix::reworded[i].windows, cases[i].windows);
        EXPECT_EQ(tw::fix::reworded[i].here, cases[i].here);
        EXPECT_EQ(tw::fix::text(cases[i].id), cases[i].here);
    }
}

}  // namespace
