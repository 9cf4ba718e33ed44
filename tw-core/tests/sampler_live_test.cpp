// The sampler on the machine the tests run on.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

void write_synced(const std::filesystem::path& file, std::size_t bytes) {
    std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
}

// This process, with a second thread, reaps a child that wrote 20 MB: the kernel adds the 20 MB
// to this process's count, and none of it is charged here. Then a thread of its own writes 4 MB
// and ends: that counts, though only the whole process's count still holds it.
TEST(SamplerLive, AProcessWithThreadsIsChargedWithItsOwnWritesOnly) {
    tw::test::TempDir tmp;
    std::atomic<bool> done{false};
    std::thread idle([&] {
        while (!done) std::this_thread::sleep_for(5ms);
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& t;
        ~Join() {
            done = true;
            t.join();
        }
    } join{done, idle};

    const auto whole_written = [] {
        const auto io = tw::test::read_file(fmt::format("/proc/{}/io", ::getpid()));
        return std::stoull(io.substr(io.find("\nwrite_bytes: ") + 14));
    };
    const pid_t self = ::getpid();
    tw::platform::SystemInfo info;
    info.refresh_processes();
    constexpr std::uint64_t mb = 1ULL << 20;

    const auto before = whole_written();
    auto r = tw::process::run("/bin/sh", {"-c", "dd if=/dev/zero of=\"$0\" bs=1M count=20 conv=fsync 2>/dev/null",
                                          (tmp.path() / "child").string()});
    ASSERT_TRUE(r && r->exit_code == 0);
    if (whole_written() < before + 20 * mb) {
        GTEST_SKIP() << "the temporary folder's file system does not count written bytes";
    }
    info.refresh_processes();
    const auto* me = process_of(info, self);
    ASSERT_TRUE(me);
    EXPECT_LT(me->written_bytes - me->prev_written_bytes, 1 * mb) << "the child's 20 MB";

    std::thread([&] { write_synced(tmp.path() / "thread", 4 * mb); }).join();
    info.refresh_processes();
    me = process_of(info, self);
    ASSERT_TRUE(me);
    EXPECT_GE(me->written_bytes - me->prev_written_bytes, 4 * mb) << "the ended thread's";
    EXPECT_LT(me->written_bytes - me->prev_written_bytes, 5 * mb);
}

}  // namespace
