// The load workers on the built `tw`: exit statuses, the memory they really hold, the scratch
// file that nobody else can see or redirect, and stopping them from the self-test.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "selftest_worker.h"
#include "temp_dir.h"

namespace st = tw::selftest;
namespace fs = std::filesystem;
using tw::test::read_file;

namespace {

// 64 bits wide, so that products such as 3 * 1024 * MiB do not overflow an int.
constexpr std::uint64_t MiB = 1ULL << 20;

// Points TMPDIR at a private folder for the test (and the workers it starts), then restores it.
struct PrivateTmp {
    fs::path dir;
    std::optional<std::string> old;
    PrivateTmp() {
        // mkdtemp writes the final name over the X's, hence a mutable string. The parent folder
        // has to be looked up before TMPDIR changes, because temp_directory_path reads that
        // variable.
        std::string tmpl = (fs::temp_directory_path() / "tw-worker-test-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        // Copied into a string, since setenv may invalidate the pointer from getenv. An empty
        // optional records that TMPDIR was not set, and the destructor then unsets it rather than
        // leaving it blank.
        if (const char* t = std::getenv("TMPDIR")) old = t;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~PrivateTmp() {
        if (old) ::setenv("TMPDIR", old->c_str(), 1);
        else ::unsetenv("TMPDIR");
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        return names;
    }
};

// The number after "key:" in /proc/<pid>/<file>, or -1.
long long proc_field(pid_t pid, const char* file, const std::string& key) {
    // The key must start the line, so "write_bytes" does not match "cancelled_write_bytes". stoll
    // skips the padding and stops at the unit: "VmRSS:   65536 kB" gives 65536.
    std::istringstream in(read_file(fs::path("/proc") / std::to_string(pid) / file));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
    return -1;
}

long long rss_kb(pid_t pid) { return proc_field(pid, "status", "VmRSS"); }

// The path a descriptor of a process points to, for those that name a scratch file.
std::vector<std::string> scratch_links(pid_t pid) {
    // Stays empty when the process has no readable fd folder, which lets callers poll until the
    // file is open.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        // A descriptor can close between listing and reading. The link then reads as an empty
        // path, which does not match.
        std::error_code lec;
        const auto target = fs::read_symlink(e.path(), lec).string();
        if (target.find("tw-selftest-") != std::string::npos) out.push_back(target);
    }
    return out;
}

// Polls every 20 ms on the steady clock, which clock changes do not affect. The condition is tried
// once more after the deadline, so it runs at least once even with a limit of zero.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

// Signal 0 only tests whether the pid exists. A zombie still does, so ESRCH means the process has
// ended and has also been waited for.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(SelftestWorker, EndsOnItsOwnWithStatusZero) {
    tw::test::Sandbox sb;
    for (const char* kind : {"cpu", "mem", "disk"}) {
        const auto r = tw::test::run_tw(sb, {"selftest-worker", kind, "--secs", "0"});
        EXPECT_EQ(r.exit_code, 0) << kind << ": " << r.err;
        EXPECT_EQ(r.out, "") << kind;
        EXPECT_EQ(r.err, "") << kind;
    }
    EXPECT_TRUE(fs::is_empty(sb.tmp())) << "the disk worker leaves nothing behind";
}

TEST(SelftestWorker, UnknownKindsFail) {
    tw::test::Sandbox sb;
    // Near misses: wrong case, a trailing space and an empty name, so a kind has to match exactly.
    // The message repeats it unchanged between quotes.
    for (const char* kind : {"CPU", "disk ", "Mem", ""}) {
        const auto r = tw::test::run_tw(sb, {"selftest-worker", kind, "--secs", "0"});
        EXPECT_EQ(r.exit_code, 1) << kind;
        EXPECT_EQ(r.err, std::string("tw: unknown worker kind '") + kind + "'\n");
    }
}

TEST(SelftestWorker, MemHoldsWholeBlocks) {
    struct Case {
        std::uint64_t mb;
        long want_mib;
    };
    // Blocks are 64 MiB and partial ones are dropped, but at least one is held: 100 gives one
    // block, 0 also gives one, and 192 gives three. For 100 the resident size must reach 65536 kB
    // yet stay below 131072 kB, which a worker rounding up to two blocks would exceed.
    for (const Case c : {Case{100, 64}, Case{0, 64}, Case{192, 192}}) {
        std::vector<st::Worker> ws;
        st::start_workers(tw::test::tw_exe(), {{st::WorkerKind::mem, 1, c.mb}}, 20, ws);
        ASSERT_EQ(ws.size(), 1u);
        // Kept apart because stop_workers empties the list, and the pid is still needed for the
        // reaped check.
        const pid_t pid = ws[0].pid;
        const long want_kb = c.want_mib * 1024;
        EXPECT_TRUE(eventually([&] { return rss_kb(pid) >= want_kb; }))
            << "--mb " << c.mb << ": resident " << rss_kb(pid) << " kB";
        // Nothing beyond the whole blocks (the program itself is far below one block).
        EXPECT_LT(rss_kb(pid), want_kb + 64 * 1024) << "--mb " << c.mb;
        // Set before the blocks are allocated; a sanitizer build is resident beyond a block
        // already before that, so wait for it rather than read it once.
        const fs::path oom = fs::path("/proc") / std::to_string(pid) / "oom_score_adj";
        EXPECT_TRUE(eventually([&] { return read_file(oom) == "1000\n"; })) << read_file(oom);
        st::stop_workers(ws);
        EXPECT_TRUE(ws.empty());
        EXPECT_TRUE(reaped(pid));
    }
}

TEST(SelftestWorker, CpuWorkerIsNamedTwAndStopsWhenKilled) {
    std::vector<st::Worker> ws;
    st::start_workers(tw::test::tw_exe(), {{st::WorkerKind::cpu, 2, 0}}, 30, ws);
    ASSERT_EQ(ws.size(), 2u);
    for (const auto& w : ws) {
        EXPECT_TRUE(eventually([&] { return read_file(fs::path("/proc") / std::to_string(w.pid) / "comm") == "tw\n"; }))
            << "the cpu_hog check relies on the workers being named tw";
        // Its standard streams are the null device.
        for (int fd = 0; fd <= 2; ++fd) {
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(w.pid) / "fd" / std::to_string(fd), ec),
                      "/dev/null");
        }
    }
    const auto pids = std::vector<pid_t>{ws[0].pid, ws[1].pid};
    const auto t0 = std::chrono::steady_clock::now();
    st::stop_workers(ws);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    for (pid_t p : pids) EXPECT_TRUE(reaped(p));
    st::stop_workers(ws);  // an empty list does nothing
}

// The nice value of a process, field 19 of /proc/<pid>/stat.
int nice_of(pid_t pid) {
    const auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // The command name sits in parentheses and may itself contain spaces or a parenthesis, so
    // counting starts after the last one. Skipping ") " lands on field 3, the state letter.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // The reading happens in the condition. Field 3 is read at i = 3 and field 19 at i = 19, so
    // the nice value is what remains in field.
    for (int i = 3; i <= 19 && rest >> field; ++i) {
    }
    return std::stoi(field);
}

TEST(SelftestWorker, LoadRunsAtNormalPriority) {
    errno = 0;
    const int before = ::getpriority(PRIO_PROCESS, 0);
    // Raised before the start because a child inherits the nice value; a worker left as it was
    // would show -5 instead of 0. The old value is restored before the first assertion, so a
    // failure cannot leave later tests at the raised priority.
    if (::setpriority(PRIO_PROCESS, 0, -5) != 0) GTEST_SKIP() << "may not raise the priority here";
    std::vector<st::Worker> ws;
    st::start_workers(tw::test::tw_exe(), {{st::WorkerKind::cpu, 1, 0}}, 30, ws);
    ::setpriority(PRIO_PROCESS, 0, before);
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_TRUE(eventually([&] { return nice_of(ws[0].pid) == 0; })) << nice_of(ws[0].pid);
    st::stop_workers(ws);
}

TEST(SelftestWorker, StoppingAnEndedWorkerStillReapsIt) {
    std::vector<st::Worker> ws;
    // A duration of 0 lets the worker exit on its own, before stop_workers is called.
    st::start_workers(tw::test::tw_exe(), {{st::WorkerKind::cpu, 1, 0}}, 0, ws);
    ASSERT_EQ(ws.size(), 1u);
    const pid_t pid = ws[0].pid;
    // Ended but not reaped: a zombie.
    EXPECT_TRUE(eventually([&] {
        const auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
        const auto close = stat.rfind(')');
        // The state letter comes two characters after the last parenthesis. The size check keeps
        // an empty or short read from indexing past the end.
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
    }));
    st::stop_workers(ws);
    EXPECT_TRUE(reaped(pid));
}

TEST(SelftestWorker, DiskScratchFileIsInvisibleAndGoesWithAKilledWorker) {
    PrivateTmp tmp;
    std::vector<st::Worker> ws;
    st::start_workers(tw::test::tw_exe(), {{st::WorkerKind::disk, 2, 0}}, 30, ws);
    ASSERT_EQ(ws.size(), 2u);
    std::vector<std::string> files;
    for (const auto& w : ws) {
        ASSERT_TRUE(eventually([&] { return !scratch_links(w.pid).empty(); }));
        const auto links = scratch_links(w.pid);
        ASSERT_EQ(links.size(), 1u);
        // Named after its own pid, in the temporary folder, and already unlinked.
        EXPECT_EQ(links[0], (tmp.dir / ("tw-selftest-" + std::to_string(w.pid) + ".tmp")).string() + " (deleted)");
        files.push_back(links[0]);
        EXPECT_TRUE(eventually([&] { return proc_field(w.pid, "io", "write_bytes") > 0; })) << "the worker writes";
    }
    EXPECT_NE(files[0], files[1]);
    EXPECT_TRUE(tmp.entries().empty());
    const auto pids = std::vector<pid_t>{ws[0].pid, ws[1].pid};
    st::stop_workers(ws);
    for (pid_t p : pids) EXPECT_TRUE(reaped(p));
    EXPECT_TRUE(tmp.entries().empty()) << "a killed disk worker leaves no scratch file";
}

TEST(SelftestWorker, DiskWorkerRefusesANearlyFullDisk) {
    struct Case {
        std::uint64_t free;
        std::optional<std::uint64_t> limit;
    };
    // Below 256 MiB free the call fails; from there the limit is half the free space, capped at
    // 2048 MiB. So 3072 MiB gives 1536, 4096 MiB just reaches the cap, and the largest 64-bit
    // value stays at it. One byte short of 256 MiB is refused and reported as 255 MB, because the
    // division rounds down.
    const Case cases[] = {
        {0, std::nullopt},
        {256 * MiB - 1, std::nullopt},
        {256 * MiB, 128 * MiB},
        {3 * 1024 * MiB, 1536 * MiB},
        {4 * 1024 * MiB, 2048 * MiB},
        {~0ULL, 2048 * MiB},
    };
    for (const auto& c : cases) {
        const auto r = st::disk_rewind_limit(c.free, "/scratch");
        if (c.limit) {
            EXPECT_EQ(r, *c.limit) << c.free;
        } else {
            ASSERT_FALSE(r) << c.free;
            EXPECT_EQ(r.error(), "not enough free space in /scratch for the disk test: " +
                                     std::to_string(c.free / MiB) + " MB free, 256 MB needed");
        }
    }
}

TEST(SelftestWorker, ScratchFileNeverFollowsAPlantedLink) {
    PrivateTmp tmp;
    const auto victim = tmp.dir / "victim";
    std::ofstream(victim) << "precious";
    const auto path = st::scratch_path(4242);
    EXPECT_EQ(path, tmp.dir / "tw-selftest-4242.tmp");
    // The link occupies the exact path the scratch file will use, so an open that followed it
    // would put "junk" into victim.
    fs::create_symlink(victim, path);

    auto fd = st::open_scratch(path);
    ASSERT_TRUE(fd) << fd.error();
    EXPECT_EQ(::write(*fd, "junk", 4), 4);
    struct stat sb {};
    ASSERT_EQ(::fstat(*fd, &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(sb.st_nlink, 0u) << "unlinked right after opening";
    ::close(*fd);
    EXPECT_EQ(read_file(victim), "precious");
    // The planted link is gone as well, and the scratch file left no name of its own.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"victim"});
}

TEST(SelftestWorker, CommandLine) {
    // The arguments are kind, seconds and megabytes, in that order. The size is passed even when
    // it is 0, and for a disk worker too.
    EXPECT_EQ(st::worker_args(st::WorkerKind::mem, 15, 6656),
              (std::vector<std::string>{"selftest-worker", "mem", "--secs", "15", "--mb", "6656"}));
    EXPECT_EQ(st::worker_args(st::WorkerKind::disk, 7, 0),
              (std::vector<std::string>{"selftest-worker", "disk", "--secs", "7", "--mb", "0"}));
}

}  // namespace
