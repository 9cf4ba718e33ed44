// The sampler on the machine the tests run on.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tw/platform/system_info.h"
#include "tw/sampler.h"

namespace {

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

}  // namespace
