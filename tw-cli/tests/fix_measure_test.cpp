// The watch `tw fix` takes of the machine: the averages over the samples, and one real watch.

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fix_measure.h"

namespace {

using tw::Sample;
using tw::fix::Measure;

constexpr std::uint64_t mib = 1048576;

// `mem` is in bytes. It defaults to 0, and a program without memory still gets an entry of 0 in
// the memory list, so the CPU-only cases below expect one.
tw::ProcSample prog(std::string name, float cpu, std::uint64_t mem = 0) {
    tw::ProcSample p;
    p.name = std::move(name);
    p.cpu = cpu;
    p.mem = mem;
    return p;
}

Sample sample(float cpu, std::uint64_t used, std::uint64_t total, std::optional<float> fpct,
              std::vector<tw::ProcSample> procs = {}) {
    Sample s;
    s.cpu = cpu;
    s.mem_used = used;
    s.mem_total = total;
    s.sensors.fpct = fpct;
    s.procs = std::move(procs);
    return s;
}

// Eighths are exact in binary floating point, so the expected averages can be written as plain
// literals such as 43.75.
std::vector<Sample> eight(const Sample& s) { return std::vector<Sample>(8, s); }

TEST(FixSummarise, AveragesOverEverySample) {
    struct Case {
        const char* what;
        std::vector<Sample> samples;
        Measure expected;
    };
    // Samples where a program is missing count as 0 for it: (40 + 40) / 8 = 10, not the 40 it used
    // while present.
    std::vector<Sample> in_two = eight(sample(10, 50, 100, std::nullopt));
    in_two[2].procs = {prog("a.exe", 40)};
    in_two[5].procs = {prog("a.exe", 40)};

    // Unlike CPU and memory, this reading is averaged over the samples that have it: (50 + 60 +
    // 70) / 3 = 60, where dividing by 8 would give 22.5.
    std::vector<Sample> fpct_three = eight(sample(0, 0, 100, std::nullopt));
    fpct_three[1].sensors.fpct = 50;
    fpct_three[4].sensors.fpct = 60;
    fpct_three[7].sensors.fpct = 70;

    // Seven samples at 50% and one adding 0 give 350 / 8 = 43.75. Leaving the zero-total sample
    // out of the count would give 50.
    std::vector<Sample> zero_total = eight(sample(0, 50, 100, std::nullopt));
    zero_total[3].mem_total = 0;

    // b, c and a each average 20 / 8 = 2.5 and 4 / 8 = 0.5 MiB. They must come out in the order
    // they were first seen, which is deliberately not alphabetical.
    std::vector<Sample> ties = eight(sample(0, 0, 100, std::nullopt));
    ties[0].procs = {prog("late-big", 0, 0), prog("b", 20, 4 * mib)};
    ties[1].procs = {prog("c", 20, 4 * mib), prog("late-big", 0, 0)};
    ties[2].procs = {prog("a", 20, 4 * mib)};
    ties[7].procs = {prog("late-big", 80, 64 * mib)};

    // The first entry of a name wins within a sample: 8 stays 8, while adding both would give 88
    // and keeping the last 80.
    std::vector<Sample> twice =
        eight(sample(0, 0, 100, std::nullopt, {prog("dup", 8, 8 * mib), prog("dup", 80, 80 * mib)}));

    // The two lists are ordered independently: by CPU app (16) leads, while by memory both hold 0
    // and App keeps its earlier place.
    std::vector<Sample> cases_of_letters = eight(sample(0, 0, 100, std::nullopt, {prog("App", 8), prog("app", 16)}));

    const Case cases[] = {
        {"a program in 2 of 8 samples at 40 gets 10", in_two, {10, 50, std::nullopt, {{"a.exe", 10}}, {{"a.exe", 0}}}},
        {"2 GiB in every sample is 2048 MiB",
         eight(sample(100, 3, 4, 100.0f, {prog("big", 12.5f, 2048 * mib)})),
         {100, 75, 100.0f, {{"big", 12.5f}}, {{"big", 2048.0}}}},
        {"fpct in 3 samples: their mean", fpct_three, {0, 0, 60.0f, {}, {}}},
        {"no fpct at all: absent", eight(sample(0, 0, 100, std::nullopt)), {0, 0, std::nullopt, {}, {}}},
        {"a total of 0 adds 0 but still divides by 8", zero_total, {0, 43.75f, std::nullopt, {}, {}}},
        {"equal averages keep their first appearance",
         ties,
         {0,
          0,
          std::nullopt,
          {{"late-big", 10}, {"b", 2.5f}, {"c", 2.5f}, {"a", 2.5f}},
          {{"late-big", 8.0}, {"b", 0.5}, {"c", 0.5}, {"a", 0.5}}}},
        {"a name twice in one sample counts once", twice, {0, 0, std::nullopt, {{"dup", 8}}, {{"dup", 8.0}}}},
        {"names differing in case are two programs",
         cases_of_letters,
         {0, 0, std::nullopt, {{"app", 16}, {"App", 8}}, {{"App", 0}, {"app", 0}}}},
        {"no samples", {}, {}},
    };
    // For no samples the expected value is a default Measure, so an average computed as 0 / 0
    // would fail here, since NaN equals nothing.
    for (const auto& c : cases) EXPECT_EQ(tw::fix::summarise(c.samples), c.expected) << c.what;
}

TEST(FixSummarise, SortsByTheTotalOrderOfFloats) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto m = tw::fix::summarise(eight(
        sample(0, 0, 100, std::nullopt, {prog("neg", -8), prog("nan", nan), prog("zero", 0), prog("inf", INFINITY)})));
    // Only the names are compared, because a NaN share is unequal even to itself.
    std::vector<std::string> order;
    for (const auto& [name, share] : m.top) order.push_back(name);
    // A positive NaN sorts above infinity; nothing is dropped.
    EXPECT_EQ(order, (std::vector<std::string>{"nan", "inf", "zero", "neg"}));
}

// One real watch of this machine while a thread of this test keeps a processor busy.
TEST(FixMeasure, WatchesTheLiveMachine) {
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        // `volatile` keeps the counting from being optimised away, so the thread really uses CPU.
        volatile std::uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) n = n + 1;
    });
    const Measure m = tw::fix::measure();
    stop = true;
    // Joined before the first ASSERT: an early return with the thread still joinable would
    // terminate the whole test program.
    busy.join();

    EXPECT_GE(m.cpu_pct, 0.0f);
    EXPECT_LE(m.cpu_pct, 100.0f);
    EXPECT_GT(m.mem_pct, 0.0f);
    EXPECT_LT(m.mem_pct, 100.0f);
    // The two lists are sorted by different values, so their names are compared as sets. The size
    // check then shows that no name repeats in `top`.
    std::set<std::string> cpu_names, mem_names;
    for (const auto& [name, share] : m.top) cpu_names.insert(name);
    for (const auto& [name, mib_held] : m.top_mem) mem_names.insert(name);
    EXPECT_EQ(cpu_names, mem_names);
    EXPECT_EQ(cpu_names.size(), m.top.size()) << "one entry per name";
    // The busy thread makes this program one of the CPU users, holding some memory.
    const auto own = std::find_if(m.top.begin(), m.top.end(), [](const auto& e) { return e.first == "tw-cli-tests"; });
    ASSERT_NE(own, m.top.end());
    EXPECT_GT(own->second, 0.0f);
    const auto own_mem =
        std::find_if(m.top_mem.begin(), m.top_mem.end(), [](const auto& e) { return e.first == "tw-cli-tests"; });
    ASSERT_NE(own_mem, m.top_mem.end());
    EXPECT_GT(own_mem->second, 1.0);
    // Comparing with `>` checks for descending order and accepts equal neighbours.
    EXPECT_TRUE(
        std::is_sorted(m.top.begin(), m.top.end(), [](const auto& a, const auto& b) { return a.second > b.second; }));
}

}  // namespace
