/*
 * Checks how blame turns a list of samples into time-weighted totals and one row per program, and
 * how shares turns rows into percentages. Small builders make samples with just the fields that
 * matter. A table of cases then pins the weighting, heat, battery and memory rules, and separate
 * tests cover row order, name ownership and shares.
 */
#include "tw/blame.h"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tw::ProcSample;
using tw::Sample;

constexpr std::uint64_t mib = 1048576;

// Memory is given in MiB and stored in bytes, which lets the tables expect mem_mb in the same
// small numbers.
ProcSample prog(const char* name, float cpu, std::uint64_t mem_mib = 0) {
    ProcSample p;
    p.name = name;
    p.cpu = cpu;
    p.mem = mem_mib * mib;
    return p;
}

// Both readings start out absent, which the tests treat as different from a low temperature or
// from running on battery.
struct Env {
    std::optional<float> temp;
    std::optional<bool> ac;
};

Sample at(std::int64_t ts, float cpu, std::vector<ProcSample> procs = {}, Env env = {}) {
    Sample s;
    s.ts = ts;
    s.cpu = cpu;
    s.sensors.temp = env.temp;
    s.sensors.ac = env.ac;
    s.procs = std::move(procs);
    return s;
}

struct RowWant {
    double cpu_s, hot_s, battery_cpu_s, mem_mb;
};

// rows is keyed by name, so the table leaves the order of rows to a separate check.
struct Case {
    const char* what;
    std::vector<Sample> samples;
    double covered_s, cpu_s, hot_s, battery_cpu_s;
    std::map<std::string, RowWant> rows;
};

TEST(Blame, EdgeCases) {
    // Timestamps at both ends of the range, whose plain difference would not fit in 64 bits.
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    const Env hot{80.0f, std::nullopt};
    // A sample weighs the seconds until the next one, held to 0..60, and the last weighs 1.
    // Samples at 100, 40 and 50 weigh 0, 10 and 1, so 11 s are covered, and 50 % CPU over them is
    // 5.5 CPU seconds. Hot time is split by a program's CPU over the largest of the machine's CPU,
    // the programs' sum and 1: 30 of 50 over 10 s gives 6, while 30 and 10 on a machine showing 20
    // divide by 40 and give 7.5 and 2.5. In the memory case, program a averages 100 MiB over 10 s
    // and 200 over 30 s, so 175.
    const Case cases[] = {
        {"nothing recorded", {}, 0, 0, 0, 0, {}},
        {"one sample weighs 1", {at(100, 40, {prog("a", 30, 512)})}, 1, 0.4, 0, 0, {{"a", {0.3, 0, 0, 512}}}},
        {"gaps above 60 s weigh 60, the last sample 1", {at(0, 50), at(300, 50)}, 61, 30.5, 0, 0, {}},
        {"a gap of 59 s weighs 59", {at(0, 100), at(59, 0)}, 60, 59, 0, 0, {}},
        {"equal times weigh 0 but still give rows",
         {at(100, 90, {prog("early", 50, 800)}), at(100, 10, {prog("late", 10, 100)})},
         1,
         0.1,
         0,
         0,
         {{"early", {0, 0, 0, 0}}, {"late", {0.1, 0, 0, 100}}}},
        {"times out of order weigh 0", {at(100, 50), at(40, 50), at(50, 50)}, 11, 5.5, 0, 0, {}},
        {"gaps beyond the 64-bit range do not overflow", {at(lo, 100), at(hi, 100), at(lo, 100)}, 61, 61, 0, 0, {}},
        {"80.0 C is hot, 79.9 C and no reading are not",
         {at(0, 0, {}, {80.0f, {}}), at(10, 0, {}, {79.9f, {}}), at(20, 0), at(30, 0, {}, {85.0f, {}})},
         31,
         0,
         11,
         0,
         {}},
        {"only a known battery state counts",
         {at(0, 50, {prog("a", 20)}, {{}, false}), at(10, 50, {prog("a", 20)}, {{}, true}),
          at(20, 50, {prog("a", 20)})},
         21,
         10.5,
         0,
         5,
         {{"a", {4.2, 0, 2, 0}}}},
        {"hot time follows the share of the CPU in use",
         {at(0, 50, {prog("a", 30), prog("b", 10)}, hot), at(10, 0)},
         11,
         5,
         10,
         0,
         {{"a", {3, 6, 0, 0}}, {"b", {1, 2, 0, 0}}}},
        {"programs above the machine's CPU share the whole hot time",
         {at(0, 20, {prog("a", 30), prog("b", 10)}, hot), at(10, 0)},
         11,
         2,
         10,
         0,
         {{"a", {3, 7.5, 0, 0}}, {"b", {1, 2.5, 0, 0}}}},
        {"an idle hot sample divides by at least 1",
         {at(0, 0.5f, {prog("a", 0.5f)}, hot), at(10, 0)},
         11,
         0.05,
         10,
         0,
         {{"a", {0.05, 5, 0, 0}}}},
        {"memory is averaged over the listed time",
         {at(0, 0, {prog("a", 0, 100)}), at(10, 0, {prog("b", 0, 50)}), at(40, 0, {prog("a", 0, 200)}), at(70, 0)},
         71,
         0,
         0,
         0,
         {{"a", {0, 0, 0, 175}}, {"b", {0, 0, 0, 50}}}},
        {"names are matched case and all",
         {at(0, 50, {prog("Chrome", 10), prog("chrome", 20)}), at(10, 50, {prog("chrome", 20)})},
         11,
         5.5,
         0,
         0,
         {{"Chrome", {1, 0, 0, 0}}, {"chrome", {2.2, 0, 0, 0}}}},
    };
    for (const auto& c : cases) {
        const auto r = tw::blame::blame(c.samples);
        EXPECT_DOUBLE_EQ(r.covered_s, c.covered_s) << c.what;
        // CPU seconds are sums of scaled percentages and carry rounding, so they get a tolerance,
        // unlike the sums of whole seconds around them.
        EXPECT_NEAR(r.cpu_s, c.cpu_s, 1e-9) << c.what;
        EXPECT_DOUBLE_EQ(r.hot_s, c.hot_s) << c.what;
        EXPECT_NEAR(r.battery_cpu_s, c.battery_cpu_s, 1e-9) << c.what;
        // Finds a missing row, which the loop below, driven by the report, would not notice.
        ASSERT_EQ(r.rows.size(), c.rows.size()) << c.what;
        double rows_hot = 0;
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            const auto& row = r.rows[i];
            if (i > 0) {
                EXPECT_GE(r.rows[i - 1].cpu_s, row.cpu_s) << c.what << ": rows by cpu_s";
            }
            rows_hot += row.hot_s;
            const auto want = c.rows.find(row.name);
            ASSERT_NE(want, c.rows.end()) << c.what << ": unexpected row " << row.name;
            EXPECT_NEAR(row.cpu_s, want->second.cpu_s, 1e-6) << c.what << ": " << row.name;
            EXPECT_NEAR(row.hot_s, want->second.hot_s, 1e-6) << c.what << ": " << row.name;
            EXPECT_NEAR(row.battery_cpu_s, want->second.battery_cpu_s, 1e-6) << c.what << ": " << row.name;
            EXPECT_NEAR(row.mem_mb, want->second.mem_mb, 1e-9) << c.what << ": " << row.name;
        }
        // Programs may be blamed for less than the hot time, as with 8 of 10 s in the 30 and 10 of
        // 50 case, but not for more.
        EXPECT_LE(rows_hot, r.hot_s + 1e-9) << c.what << ": programs blamed for more heat than there was";
    }
}

TEST(Blame, RowsComeOutByCpuAndOwnTheirNames) {
    tw::BlameReport r;
    {
        std::vector<Sample> window;
        for (int i = 0; i < 100; ++i) {
            // The programs are listed neither by CPU nor by name, so the order expected below can
            // only come from sorting by CPU.
            window.push_back(at(i, 50, {prog("low", 1), prog("high", 30), prog("mid", 10)}));
        }
        r = tw::blame::blame(window);
    }  // the samples are gone; the report still holds the names
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[0].name, "high");
    EXPECT_EQ(r.rows[1].name, "mid");
    EXPECT_EQ(r.rows[2].name, "low");
}

TEST(Blame, SharesAreAverageCpuOverTheTotal) {
    // Over 3600 s, 36 CPU seconds are 1 % and 7200 are 200 %, so a share is not capped at 100. The
    // largest row is last and stays last: shares keeps the order it is given.
    const std::vector<tw::BlameRow> rows = {{"a", 36, 0, 0, 0}, {"b", 0, 0, 0, 0}, {"c", 7200, 0, 0, 0}};
    const auto s = tw::blame::shares(rows, 3600);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].name, "a");
    EXPECT_DOUBLE_EQ(s[0].percent, 1);
    EXPECT_DOUBLE_EQ(s[1].percent, 0);
    EXPECT_DOUBLE_EQ(s[2].percent, 200);
    EXPECT_TRUE(tw::blame::shares({}, 1).empty());
}

}  // namespace
