#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_tree.h"
#include "tw/platform/system_info.h"
#include "tw/sampler.h"

namespace {

using tw::test::FakeTree;
using tw::test::pid_io;
using tw::test::pid_stat;
using namespace std::chrono_literals;

const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

// /proc/stat for `cpus` processors with the given user and idle ticks of the whole machine.
std::string proc_stat(int cpus, unsigned long user, unsigned long idle) {
    std::string s = "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
    for (int i = 0; i < cpus; ++i) {
        s += "cpu" + std::to_string(i) + " " + std::to_string(user / cpus) + " 0 0 " + std::to_string(idle / cpus) +
             " 0 0 0 0 0 0\n";
    }
    return s + "intr 12345 0 0 0\nctxt 999\nbtime 1700000000\nprocesses 4000\n";
}

const char* meminfo = "MemTotal:        8000000 kB\nMemFree:         1000000 kB\nMemAvailable:    6000000 kB\n"
                      "Buffers:           10000 kB\nCached:          2000000 kB\nSwapCached:          0 kB\n"
                      "SwapTotal:       2000000 kB\nSwapFree:        1500000 kB\nCommitted_AS:   99000000 kB\n";

struct FakeMachine {
    FakeTree t;
    tw::test::ManualClock clock;

    FakeMachine() {
        t.write("/proc/stat", proc_stat(4, 100, 3900));
        t.write("/proc/meminfo", meminfo);
        const char* khz[] = {"2000000", "2500000", "3000000", "3500999"};
        for (int i = 0; i < 4; ++i) {
            t.write("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/cpufreq/scaling_cur_freq",
                    std::string(khz[i]) + "\n");
        }
    }
    // A single-threaded process without children, so its own io and the whole process's agree.
    void process(int pid, const std::string& comm, unsigned long ticks, unsigned long start, unsigned long rss,
                 std::optional<std::pair<unsigned long, unsigned long>> io) const {
        const std::string dir = "/proc/" + std::to_string(pid);
        t.write(dir + "/stat", pid_stat(pid, comm, ticks, 0, start, rss));
        for (const auto& file : {dir + "/io", dir + "/task/" + std::to_string(pid) + "/io"}) {
            if (io) {
                t.write(file, pid_io(io->first, io->second));
            } else {
                t.remove(file);
            }
        }
    }
    tw::SourceOptions options() { return {t.root(), clock.fn(), "libtw-no-such-nvml.so"}; }
};

const tw::ProcSample* find(const tw::Sample& s, const std::string& name) {
    auto it = std::find_if(s.procs.begin(), s.procs.end(), [&](const auto& p) { return p.name == name; });
    return it == s.procs.end() ? nullptr : &*it;
}

TEST(Sampler, MachineFiguresAndBusiestPrograms) {
    FakeMachine m;
    m.process(100, "spin", 1000, 500, 256, std::pair{0, 0});
    m.process(101, "writer", 10, 510, 64, std::pair{0, 1000});
    m.process(102, "big", 0, 520, 10000, std::pair{0, 0});
    m.process(103, "small", 1, 530, 8, std::pair{0, 0});
    tw::Sampler sampler(0, m.options());  // 0 is taken as 1
    EXPECT_EQ(sampler.top_n(), 1u);

    // One second later: 100 ticks per processor, of which the machine used 100 of 400, all of
    // them by "spin" on one processor.
    m.t.write("/proc/stat", proc_stat(4, 200, 4200));
    m.process(100, "spin", 1100, 500, 256, std::pair{0, 0});
    m.process(101, "writer", 10, 510, 64, std::pair{0, 3000});
    m.clock.t += 1s;
    const auto s = sampler.sample(1'700'000'123);

    EXPECT_EQ(s.ts, 1'700'000'123);
    EXPECT_FLOAT_EQ(s.cpu, 25.0f);
    EXPECT_EQ(s.mem_total, 8'000'000ULL * 1024);
    EXPECT_EQ(s.mem_used, 2'000'000ULL * 1024);  // total minus available
    EXPECT_EQ(s.swap_used, 500'000ULL * 1024);   // swap total minus swap free, not commit charge
    EXPECT_EQ(s.mhz, 2750u);                     // (2000 + 2500 + 3000 + 3500) / 4
    EXPECT_EQ(s.disk, 2000u);
    EXPECT_EQ(s.sensors, tw::SensorReading{});  // nothing of the kind on this machine

    ASSERT_EQ(s.procs.size(), 3u);  // the leaders of CPU, disk and memory; "small" is not kept
    const auto* spin = find(s, "spin");
    const auto* writer = find(s, "writer");
    const auto* big = find(s, "big");
    ASSERT_TRUE(spin && writer && big);
    EXPECT_FLOAT_EQ(spin->cpu, 25.0f);
    EXPECT_EQ(spin->mem, 256 * page);
    EXPECT_EQ(writer->disk, 2000u);
    EXPECT_EQ(big->mem, 10000 * page);
    EXPECT_EQ(big->n, 1u);
}

TEST(Sampler, TenMillisecondsCountAsFiftyAndTheSampleDiskCountsUnkeptPrograms) {
    FakeMachine m;
    m.process(100, "writer", 0, 500, 1, std::pair{0, 0});
    m.process(101, "reader", 0, 500, 1, std::pair{0, 0});
    m.process(102, "fat", 5, 500, 9999, std::pair{0, 0});
    tw::Sampler sampler(1, m.options());
    m.process(100, "writer", 0, 500, 1, std::pair{0, 1000});
    m.process(101, "reader", 0, 500, 1, std::pair{200, 0});
    m.clock.t += 10ms;
    const auto s = sampler.sample(1);
    ASSERT_TRUE(find(s, "writer"));
    EXPECT_EQ(find(s, "writer")->disk, 20000u);
    EXPECT_FALSE(find(s, "reader"));  // not kept with top 1, but counted in the machine's disk
    EXPECT_EQ(s.disk, 24000u);
}

TEST(Sampler, ProcessesAreKnownByPidAndStartTime) {
    FakeMachine m;
    m.process(200, "job", 300, 50, 10, std::pair{10000, 0});
    m.process(201, "steady", 100, 60, 10, std::pair{5000, 0});
    tw::Sampler sampler(5, m.options());

    // pid 200 ended and the pid went to a new process of the same name: it inherits nothing,
    // so all its counters since it started count. The other one counts its change only.
    m.t.write("/proc/stat", proc_stat(4, 200, 4200));
    m.process(200, "job", 40, 70, 10, std::pair{3000, 0});
    m.process(201, "steady", 120, 60, 10, std::pair{5500, 0});
    m.clock.t += 1s;
    auto s = sampler.sample(1);
    ASSERT_TRUE(find(s, "job") && find(s, "steady"));
    EXPECT_EQ(find(s, "job")->disk, 3000u);
    EXPECT_FLOAT_EQ(find(s, "job")->cpu, 10.0f);  // 40 ticks of 100 on one of 4 processors
    EXPECT_EQ(find(s, "steady")->disk, 500u);
    EXPECT_FLOAT_EQ(find(s, "steady")->cpu, 5.0f);
}

TEST(Sampler, ExitedProcessesLeaveAndUnreadableIoCountsZero) {
    FakeMachine m;
    m.process(300, "private", 0, 50, 100, std::nullopt);  // another user's: no io to read
    m.process(301, "brief", 0, 60, 50, std::pair{0, 0});
    tw::Sampler sampler(5, m.options());
    m.t.remove("/proc/301");
    m.clock.t += 1s;
    auto s = sampler.sample(1);
    ASSERT_EQ(s.procs.size(), 1u);
    EXPECT_EQ(s.procs[0].name, "private");
    EXPECT_EQ(s.procs[0].disk, 0u);
    EXPECT_EQ(s.procs[0].mem, 100 * page);
    EXPECT_EQ(s.disk, 0u);
}

// A process as the kernel keeps its I/O: every live thread's own count, and in the whole
// process's count also what its ended threads did and what the children it reaped did, whose
// page faults it counts too. Written bytes only; reads take the same road.
struct KernelIo {
    std::vector<unsigned long> threads;  // the first is the main thread's
    unsigned long ended = 0;
    unsigned long reaped = 0;
    unsigned long reaped_faults = 0;

    void write_to(const FakeTree& t, int pid, unsigned long start) const {
        const std::string dir = "/proc/" + std::to_string(pid);
        t.write(dir + "/stat", pid_stat(pid, "job", 0, 0, start, 10, 1, threads.size(), reaped_faults));
        unsigned long whole = ended + reaped;
        // Written in place, as kept descriptors read the kernel's files; ended threads' go.
        for (std::size_t i = 0; i < 4; ++i) {
            const std::string task = dir + "/task/" + std::to_string(pid + static_cast<int>(i));
            if (i >= threads.size()) {
                t.remove(task);
                continue;
            }
            t.write(task + "/io", pid_io(0, threads[i]));
            whole += threads[i];
        }
        t.write(dir + "/io", pid_io(0, whole));
    }
};

TEST(Sampler, EachProcessIsChargedWithItsOwnIoOnly) {
    constexpr unsigned long mb = 1'000'000;
    struct Step {
        KernelIo io;
        std::uint64_t want;  // the process's disk in the sample after it, one second on
        unsigned long start = 40;
    };
    struct Case {
        const char* what;
        std::optional<KernelIo> before;  // absent: not running when the sampler starts
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a shell reaps a writer it never saw",
         KernelIo{{0}},
         {{{{1 * mb}, 0, 400 * mb, 90}, 1 * mb}, {{{3 * mb}, 0, 400 * mb, 90}, 2 * mb}}},
        {"a shell reaps a subshell that had reaped the writer, then runs another",
         KernelIo{{0}},
         {{{{0}, 0, 200 * mb, 300}, 0}, {{{0}, 0, 400 * mb, 600}, 0}}},
        {"with threads and no child, the ended threads' work counts too",
         KernelIo{{0, 0, 0}},
         {{{{5 * mb, 0}, 20 * mb}, 25 * mb}, {{{6 * mb, 0}, 20 * mb}, 1 * mb}}},
        {"with threads, a reaped child is left out, its live threads measured once read",
         KernelIo{{0, 0}},
         {{{{5 * mb, 0}, 0, 400 * mb, 9}, 5 * mb},
          {{{7 * mb, 0}, 0, 500 * mb, 12}, 2 * mb},
          {{{8 * mb, 0}, 0, 500 * mb, 12}, 1 * mb}}},
        // The ended thread's last 20 MB and the child's are one sum in the kernel's count.
        {"a thread that ends while a child is reaped falls short, never takes in the child",
         KernelIo{{0, 0, 0}},
         {{{{0, 0, 10 * mb}, 0, 100 * mb, 5}, 10 * mb}, {{{0, 0}, 30 * mb, 200 * mb, 8}, 0}}},
        {"a shell that starts a thread",
         KernelIo{{0}, 0, 300 * mb, 40},
         {{{{1 * mb, 4 * mb}, 0, 300 * mb, 40}, 5 * mb}, {{{2 * mb, 4 * mb}, 0, 300 * mb, 40}, 1 * mb}}},
        {"a process that loses its threads",
         KernelIo{{0, 0}, 0, 300 * mb, 40},
         {{{{1 * mb}, 8 * mb, 300 * mb, 40}, 9 * mb}, {{{2 * mb}, 8 * mb, 300 * mb, 40}, 1 * mb}}},
        {"seen first with threads, never having reaped: everything since it started",
         std::nullopt,
         {{{{3 * mb, 4 * mb}, 5 * mb}, 12 * mb}}},
        {"seen first with threads, having reaped: its live threads' work",
         std::nullopt,
         {{{{3 * mb, 4 * mb}, 5 * mb, 100 * mb, 7}, 7 * mb}}},
        {"a new process under the same pid owes nothing", KernelIo{{0}, 0, 400 * mb, 90}, {{{{5 * mb}}, 5 * mb, 90}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMachine m;
        if (c.before) c.before->write_to(m.t, 200, 40);
        tw::Sampler sampler(5, m.options());
        std::int64_t ts = 1;
        for (const auto& step : c.steps) {
            step.io.write_to(m.t, 200, step.start);
            m.clock.t += 1s;
            const auto s = sampler.sample(ts++);
            const auto* job = find(s, "job");
            EXPECT_EQ(job ? job->disk : 0, step.want) << "sample " << ts - 1;
        }
    }
}

TEST(SystemInfo, ProcessTableFromStat) {
    FakeTree t;
    // comm may hold spaces and parentheses: the name runs to the last ")".
    t.write("/proc/7/stat", pid_stat(7, "a) (b c", 30, 12, 4242, 3, 1, 1, 50));
    t.write("/proc/7/task/7/io", pid_io(4096, 8192));
    t.write("/proc/7/io", pid_io(4096 + 1000, 8192 + 2000));      // with a reaped child's
    t.write("/proc/8/stat", "8 (broken");                         // unparsable: left out
    t.write("/proc/self/stat", pid_stat(7, "self", 0, 0, 1, 1));  // not a pid folder
    t.write("/proc/meminfo", "MemTotal: 100 kB\n");
    tw::platform::SystemInfo info(t.root());
    info.refresh_processes();
    const auto procs = info.processes();
    ASSERT_EQ(procs.size(), 1u);
    EXPECT_EQ(procs[0].pid, 7);
    EXPECT_EQ(procs[0].name, "a) (b c");
    EXPECT_EQ(procs[0].start_time, 4242u);
    EXPECT_EQ(procs[0].resident, 3 * page);
    EXPECT_EQ(procs[0].read_bytes, 4096u);
    EXPECT_EQ(procs[0].written_bytes, 8192u);
    EXPECT_EQ(procs[0].prev_read_bytes, 0u);

    EXPECT_EQ(tw::platform::process_resident_bytes(7, t.root()), 3 * page);
    EXPECT_FALSE(tw::platform::process_resident_bytes(9, t.root()));

    // Without MemAvailable the free memory stands in; without swap lines swap stays as it was.
    info.refresh_memory();
    EXPECT_EQ(info.total_memory(), 100u * 1024);
    EXPECT_EQ(info.available_memory(), 0u);
    EXPECT_EQ(info.swap_used(), 0u);
}

TEST(SystemInfo, ClockFromCpuinfoWithoutCpufreq) {
    FakeTree t;
    t.write("/proc/stat", proc_stat(2, 10, 10));
    t.write("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2596.146\ncache size\t: 1 KB\n\n"
                             "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 1200.999\n\n");
    tw::platform::SystemInfo info(t.root());
    info.refresh_processors();
    EXPECT_EQ(std::vector<std::uint32_t>(info.cpu_mhz().begin(), info.cpu_mhz().end()),
              (std::vector<std::uint32_t>{2596, 1200}));
    EXPECT_EQ(info.cpu_usage(), 0.0);  // no interval yet

    // The file is read again only every cpuinfo_every-th refresh; the figures stand in between.
    auto clocks = [&] { return std::vector<std::uint32_t>(info.cpu_mhz().begin(), info.cpu_mhz().end()); };
    t.write("/proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 800.000\n\nprocessor\t: 1\ncpu MHz\t\t: 900.000\n\n");
    for (std::uint32_t i = 1; i < tw::platform::cpuinfo_every; ++i) {
        info.refresh_processors();
        EXPECT_EQ(clocks(), (std::vector<std::uint32_t>{2596, 1200})) << i;
    }
    info.refresh_processors();
    EXPECT_EQ(clocks(), (std::vector<std::uint32_t>{800, 900}));
    // A processor that comes or goes is read at once.
    t.write("/proc/stat", proc_stat(3, 20, 20));
    t.write(
        "/proc/cpuinfo",
        "processor\t: 0\ncpu MHz\t\t: 700\n\nprocessor\t: 1\ncpu MHz\t\t: 701\n\nprocessor\t: 2\ncpu MHz\t\t: 702\n\n");
    info.refresh_processors();
    EXPECT_EQ(clocks(), (std::vector<std::uint32_t>{700, 701, 702}));

    FakeTree empty;
    tw::platform::SystemInfo none(empty.root());
    none.refresh_processors();
    none.refresh_memory();
    none.refresh_processes();
    EXPECT_TRUE(none.cpu_mhz().empty());
    EXPECT_EQ(none.total_memory(), 0u);
    EXPECT_TRUE(none.processes().empty());
}

TEST(SystemInfo, DescriptorBudgetKeepsStatFilesFirst) {
    const std::pair<std::uint64_t, std::size_t> budgets[] = {{0, 0}, {64, 0}, {100, 36}, {1024, 896}, {65536, 57344}};
    for (const auto& [soft, want] : budgets) EXPECT_EQ(tw::platform::kept_file_budget(soft), want) << soft;
    struct Case {
        std::size_t budget, processes, io;
    };
    const Case cases[] = {
        {896, 3000, 0},  // not even every stat fits: none for io
        {896, 700, 93},  // 700 + 87 + 16 for stat, the rest for io
        {896, 0, 880},   // nothing known yet
        {10, 0, 0},     {57344, 3000, 53953},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::platform::kept_io_budget(c.budget, c.processes), c.io) << c.processes;
}

// Refreshes the table of a fake machine of `processes` processes three times in a child whose
// descriptor limit is set to `soft` and `hard`, and reports what it kept and read.
struct LimitedRun {
    std::size_t stat_kept = 0, io_kept = 0;
    std::uint64_t soft_after = 0;
    std::uint64_t bytes_read = 0;  // read_bytes of every process, summed, in the last refresh
    std::size_t seen = 0;
};

LimitedRun run_limited(const FakeTree& t, int processes, rlim_t soft, rlim_t hard) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        struct rlimit lim {
            soft, hard
        };
        LimitedRun r;
        if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) {
            tw::platform::SystemInfo info(t.root());
            for (int round = 1; round <= 3; ++round) {
                for (int pid = 100; pid < 100 + processes; ++pid) {
                    t.write(fmt::format("/proc/{0}/task/{0}/io", pid),
                            pid_io(static_cast<unsigned long>(round * pid), 0));
                }
                info.refresh_processes();
            }
            for (const auto& p : info.processes()) r.bytes_read += p.read_bytes;
            r.seen = info.processes().size();
            for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
                std::error_code ec;
                const auto target = std::filesystem::read_symlink(e.path(), ec).string();
                if (target.starts_with(t.root()) && target.ends_with("/stat")) ++r.stat_kept;
                if (target.starts_with(t.root()) && target.ends_with("/io")) ++r.io_kept;
            }
            ::getrlimit(RLIMIT_NOFILE, &lim);
            r.soft_after = lim.rlim_cur;
        }
        (void)!::write(fds[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(fds[1]);
    LimitedRun r;
    const bool got = ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got) ADD_FAILURE() << "the child reported nothing";
    return r;
}

TEST(SystemInfo, ShortDescriptorLimitKeepsStatFilesFirstAndReadsTheSame) {
    FakeTree t;
    constexpr int processes = 300;
    for (int pid = 100; pid < 100 + processes; ++pid) {
        t.write("/proc/" + std::to_string(pid) + "/stat", pid_stat(pid, "p" + std::to_string(pid % 7), 5, 0, 10, 2));
    }
    std::uint64_t want_bytes = 0;
    for (int pid = 100; pid < 100 + processes; ++pid) want_bytes += 3u * static_cast<unsigned>(pid);

    struct Case {
        const char* what;
        rlim_t soft, hard;
        std::size_t stat_kept, io_kept_at_most, io_kept_at_least;
        rlim_t soft_after;
    };
    const Case cases[] = {
        // 192 descriptors: not every stat fits, so io keeps none.
        {"hard limit 256", 256, 256, 192, 0, 0, 256},
        // The soft limit rises to the hard one: 448, every stat and some io.
        {"soft 128 under a hard 512", 128, 512, processes, 448 - processes, 1, 512},
        {"room for everything", 1024, 1024, processes, processes, processes, 1024},
    };
    struct rlimit ours {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (ours.rlim_max != RLIM_INFINITY && ours.rlim_max < c.hard) {
            std::printf("skipped '%s': this process may not raise its hard limit to %ju\n", c.what,
                        static_cast<std::uintmax_t>(c.hard));
            continue;
        }
        const auto r = run_limited(t, processes, c.soft, c.hard);
        EXPECT_EQ(r.seen, static_cast<std::size_t>(processes));
        EXPECT_EQ(r.bytes_read, want_bytes);  // every process read, kept or not
        EXPECT_EQ(r.stat_kept, c.stat_kept);
        EXPECT_LE(r.io_kept, c.io_kept_at_most);
        EXPECT_GE(r.io_kept, c.io_kept_at_least);
        EXPECT_EQ(r.soft_after, c.soft_after);
    }
}

}  // namespace
