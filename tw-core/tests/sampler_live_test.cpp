// The sampler on the machine the tests run on.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tw/process.h"

#include "tw/platform/system_info.h"
#include "tw/sampler.h"

namespace {

using namespace std::chrono_literals;

std::uint64_t mem_total_from_meminfo() {
    std::ifstream f("/proc/meminfo");
    std::string key, unit;
    std::uint64_t kib = 0;
    while (f >> key >> kib >> unit) {
        if (key == "MemTotal:") return kib * 1024;
    }
    return 0;
}

// Mean of the "cpu MHz" lines of /proc/cpuinfo, 0 when there are none.
double cpuinfo_mean_mhz() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    double sum = 0;
    int n = 0;
    while (std::getline(f, line)) {
        if (line.starts_with("cpu MHz")) {
            sum += std::stod(line.substr(line.find(':') + 1));
            ++n;
        }
    }
    return n > 0 ? sum / n : 0;
}

TEST(SamplerLive, TwoSamplesOneSecondApart) {
    constexpr std::size_t top_n = 5;
    tw::Sampler sampler(top_n);
    (void)sampler.sample(1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto s = sampler.sample(2);

    EXPECT_EQ(s.ts, 2);
    EXPECT_EQ(s.mem_total, mem_total_from_meminfo());
    EXPECT_GT(s.mem_used, 0u);
    EXPECT_LE(s.mem_used, s.mem_total);
    EXPECT_GE(s.cpu, 0.0f);
    EXPECT_LE(s.cpu, 100.0f);
    EXPECT_GT(s.mhz, 0u);
    // Without cpufreq the clock comes from /proc/cpuinfo, which the kernel hands out about a
    // page at a time: every processor must be in the average, not only the first page's.
    if (!std::filesystem::exists("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) {
        const double mean = cpuinfo_mean_mhz();
        if (mean > 0) {
            EXPECT_GT(s.mhz, 0.75 * mean);
            EXPECT_LT(s.mhz, 1.25 * mean);
        }
    }

    ASSERT_FALSE(s.procs.empty());
    EXPECT_LE(s.procs.size(), 3 * top_n);
    std::set<std::string> names;
    for (const auto& p : s.procs) {
        EXPECT_TRUE(names.insert(p.name).second) << "duplicate " << p.name;
        EXPECT_GE(p.n, 1u);
        EXPECT_GE(p.cpu, 0.0f);
        EXPECT_TRUE(p.cpu > 0 || p.disk > 0 || p.mem > 0) << p.name;
    }

    // This test's own process holds memory, so its resident size reads.
    const auto own = tw::platform::process_resident_bytes(static_cast<int>(::getpid()));
    ASSERT_TRUE(own);
    EXPECT_GT(*own, 0u);
}

const tw::platform::ProcessInfo* process_of(const tw::platform::SystemInfo& info, pid_t pid) {
    for (const auto& p : info.processes()) {
        if (p.pid == pid) return &p;
    }
    return nullptr;
}

// Real processes: a shell whose child has written 20 MB (through a grandchild, dd) and then
// waits; once the shell reaps it, the shell's own counters hold the child's 20 MB, and none of
// it is charged to the shell.
TEST(SamplerLive, AReapedChildsWritesStayWithTheChild) {
    tw::test::TempDir tmp;
    const std::filesystem::path file = tmp.path() / "written";
    const std::filesystem::path go = tmp.path() / "go";
    const std::filesystem::path done = tmp.path() / "done";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(done.c_str(), 0600), 0);
    auto shell = tw::process::start(
        "/bin/sh",
        {"-c",
         "sh -c 'dd if=/dev/zero of=\"$0\" bs=1M count=20 conv=fsync 2>/dev/null; read x < \"$1\"' \"$0\" \"$1\"; "
         "read y < \"$2\"",
         file.string(), go.string(), done.string()},
        {.own_process_group = true});
    ASSERT_TRUE(shell);
    const pid_t outer = shell->pid();

    tw::platform::SystemInfo info;
    pid_t child = 0;
    constexpr std::uint64_t written = 20ULL << 20;
    for (int i = 0; i < 500; ++i) {
        info.refresh_processes();
        const auto kids = tw::test::read_file(fmt::format("/proc/{}/task/{}/children", outer, outer));
        child = kids.empty() ? 0 : std::stoi(kids);
        const auto* c = child ? process_of(info, child) : nullptr;
        if (c && c->written_bytes >= written) break;
        std::this_thread::sleep_for(20ms);
    }
    const auto* c = child ? process_of(info, child) : nullptr;
    ASSERT_TRUE(c) << "the child shell";
    if (c->written_bytes < written) GTEST_SKIP() << "the temporary folder's file system does not count written bytes";
    info.refresh_processes();  // the child's writes are behind us now

    {
        std::ofstream(go) << "\n";  // the child reads, ends and is reaped
    }
    for (int i = 0; i < 500 && ::kill(child, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    info.refresh_processes();
    const auto* sh = process_of(info, outer);
    ASSERT_TRUE(sh);
    EXPECT_GE(sh->written_bytes, written) << "the kernel gave the shell its child's writes";
    EXPECT_LT(sh->written_bytes - sh->prev_written_bytes, 1ULL << 20) << "none of them is charged to it";
    { std::ofstream(done) << "\n"; }
    (void)shell->wait();
}

}  // namespace
