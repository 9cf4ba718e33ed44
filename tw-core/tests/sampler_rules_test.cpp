/*
 * Checks the arithmetic behind a sample on values made by hand, so no process table or real clock
 * is involved. Processes are grouped into programs by name, the programs are cut down to the
 * leaders in CPU, disk and memory, and small helpers work out elapsed seconds and the average
 * clock speed. The first two tests are tables whose rows share no state and name themselves when
 * they fail.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tw/sampler.h"

namespace {

using tw::ProcSample;
using tw::platform::ProcessInfo;
using namespace std::chrono_literals;

// The previous counters default to 0, so a row that gives only rd and wr describes a process whose
// whole count falls in this interval.
ProcessInfo proc(std::string name, double cpu, std::uint64_t mem, std::uint64_t rd = 0, std::uint64_t wr = 0,
                 std::uint64_t prev_rd = 0, std::uint64_t prev_wr = 0) {
    ProcessInfo p;
    p.name = std::move(name);
    p.cpu = cpu;
    p.resident = mem;
    p.read_bytes = rd;
    p.written_bytes = wr;
    p.prev_read_bytes = prev_rd;
    p.prev_written_bytes = prev_wr;
    return p;
}

// Sorts its own copy, so the rows don't depend on the order grouping returns. "Code" sorts before
// "code", and expected lists must be written that way.
std::vector<ProcSample> by_name(std::vector<ProcSample> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return v;
}

// CPU is summed and divided by the processor count, taken as at least 1. Disk is the growth of
// both counters per second, each counter judged alone: for "db" reads fell from 900 to 100 and add
// 0, while writes rose from 1000 to 5000, which gives 4000. For "new", 7000 + 3000 over 2 s gives
// 5000.
TEST(GroupPrograms, NamesCountsAndSums) {
    struct Case {
        const char* what;
        std::vector<ProcessInfo> procs;
        std::size_t cpus;
        double seconds;
        std::vector<ProcSample> want;  // by name
        // Total over all programs, kept apart from the list because programs dropped later must
        // still count in the machine's disk figure.
        std::uint64_t want_disk;
    };
    const Case cases[] = {
        {"no processes", {}, 4, 1.0, {}, 0},
        {"two processes of one name add up",
         {proc("chrome", 50, 1000, 300, 100), proc("chrome", 30, 500, 50, 50)},
         1,
         1.0,
         {{"chrome", 2, 80.0f, 500, 1500}},
         500},
        {"names differing only in case are two programs",
         {proc("Code", 10, 10), proc("code", 20, 20)},
         1,
         1.0,
         {{"Code", 1, 10.0f, 0, 10}, {"code", 1, 20.0f, 0, 20}},
         0},
        {"one full processor of four is 25", {proc("spin", 100, 4096)}, 4, 1.0, {{"spin", 1, 25.0f, 0, 4096}}, 0},
        {"no processor list divides by one", {proc("spin", 100, 1)}, 0, 1.0, {{"spin", 1, 100.0f, 0, 1}}, 0},
        {"a counter that went down adds nothing, the other still counts",
         {proc("db", 0, 1, 100, 5000, 900, 1000)},
         1,
         1.0,
         {{"db", 1, 0.0f, 4000, 1}},
         4000},
        {"a process seen for the first time counts all it transferred",
         {proc("new", 0, 1, 7000, 3000)},
         1,
         2.0,
         {{"new", 1, 0.0f, 5000, 1}},
         5000},
        {"bytes over 0.05 s are multiplied by 20",
         {proc("w", 0, 1, 1000, 0)},
         1,
         0.05,
         {{"w", 1, 0.0f, 20000, 1}},
         20000},
        {"negative CPU is raised to 0", {proc("odd", -5, 1)}, 1, 1.0, {{"odd", 1, 0.0f, 0, 1}}, 0},
        {"invalid UTF-8 is replaced, and names that convert alike are one program",
         {proc("a\xff", 1, 1), proc("a\xfe", 1, 1)},
         1,
         1.0,
         {{"a\xEF\xBF\xBD", 2, 2.0f, 0, 2}},
         0},
        {"a terminal escape in a name is neutralised",
         {proc("x\x1b]0;pwned\x07", 1, 1)},
         1,
         1.0,
         {{"x\xEF\xBF\xBD]0;pwned\xEF\xBF\xBD", 1, 1.0f, 0, 1}},
         0},
    };
    for (const auto& c : cases) {
        auto got = tw::sampler::group_programs(c.procs, c.cpus, c.seconds);
        EXPECT_EQ(by_name(got.list), c.want) << c.what;
        EXPECT_EQ(got.disk, c.want_disk) << c.what;
    }
}

// Takes disk before memory, as ProcSample does, whereas proc() takes memory straight after CPU.
ProcSample prog(std::string name, float cpu, std::uint64_t disk, std::uint64_t mem) {
    return {std::move(name), 1, cpu, disk, mem};
}

std::vector<std::string> names(const std::vector<ProcSample>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.name);
    return out;
}

// A program stays if it is among the first top_n of a category with a value above 0. In the top 2
// row CPU picks a and b, disk picks none, and memory ranks d ahead of c; the result still lists c
// first, so it does not follow the order of picking.
TEST(KeepBusiest, TopOfEachCategory) {
    struct Case {
        const char* what;
        std::vector<ProcSample> programs;
        std::size_t top_n;
        std::vector<std::string> want;  // in list order
    };
    const Case cases[] = {
        {"empty", {}, 3, {}},
        {"top 1 without disk activity keeps the CPU and the memory leader, none for disk",
         {prog("idle", 0, 0, 10), prog("busy", 90, 0, 100), prog("fat", 1, 0, 9000)},
         1,
         {"busy", "fat"}},
        {"one program leading every category is kept once", {prog("a", 1, 1, 1), prog("all", 50, 50, 50)}, 1, {"all"}},
        {"three categories keep at most three programs for top 1",
         {prog("c", 9, 0, 1), prog("d", 0, 9, 1), prog("m", 0, 0, 9), prog("x", 1, 1, 2)},
         1,
         {"c", "d", "m"}},
        {"a top larger than the list keeps every program with some value",
         {prog("zero", 0, 0, 0), prog("a", 1, 0, 0), prog("b", 0, 1, 0), prog("c", 0, 0, 1)},
         10,
         {"a", "b", "c"}},
        // Memory ties stay in the order the disk sort left, which kept the CPU order: "second"
        // leads CPU, so it also wins the memory tie and "first" is not kept.
        {"ties keep the order the previous sort left",
         {prog("first", 1, 0, 5), prog("second", 2, 0, 5)},
         1,
         {"second"}},
        {"top 2 keeps the first two of CPU and of memory",
         {prog("a", 4, 0, 1), prog("b", 3, 0, 2), prog("c", 2, 0, 3), prog("d", 1, 0, 4)},
         2,
         {"a", "b", "c", "d"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(tw::sampler::keep_busiest(c.programs, c.top_n)), c.want) << c.what;
    }
}

TEST(SamplerArithmetic, ElapsedTimeAndClock) {
    using tw::sampler::elapsed_seconds;
    // The arguments are the previous time, then the present one. Shorter intervals are raised to
    // 0.05 s, so a rate is never multiplied by more than 20 or divided by zero.
    EXPECT_DOUBLE_EQ(elapsed_seconds(1s, 1s + 10ms), 0.05);
    EXPECT_DOUBLE_EQ(elapsed_seconds(2s, 1s), 0.05);  // clock read earlier than the last sample
    EXPECT_DOUBLE_EQ(elapsed_seconds(1s, 2500ms), 1.5);
    EXPECT_DOUBLE_EQ(elapsed_seconds(0s, 3s + 7ns), 3.000000007);

    using tw::sampler::average_mhz;
    EXPECT_EQ(average_mhz({}), 0u);
    const std::uint32_t two[] = {2000, 3001};
    // 5001 / 2 is cut to 2500, not rounded up.
    EXPECT_EQ(average_mhz(two), 2500u);
    // The sum, 8,000,000,000, does not fit in 32 bits, so it has to be built in a wider type.
    const std::uint32_t high[] = {4'000'000'000u, 4'000'000'000u};
    EXPECT_EQ(average_mhz(high), 4'000'000'000u);  // summed without overflow
}

}  // namespace
