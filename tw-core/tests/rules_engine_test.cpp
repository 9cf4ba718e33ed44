// The engine: window aggregates, per-program averages, paging values, ranking, clock text.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "tw/rules.h"
#include "window_builder.h"

namespace {

using namespace twtest;
using tw::Confidence;
using tw::Finding;
using tw::ProgramAverage;
using tw::rules::WindowAggregates;

// The numbers expected in these tests depend on the default thresholds, so changing a default can
// shift scores, flags and the list of findings here.
const tw::RuleThresholds defaults = tw::RuleThresholds::defaults();

// The time zone is state of the whole process and one of the tests changes it, so UTC is set again
// before each test and clock texts do not depend on the machine or on test order.
class Rules : public testing::Test {
protected:
    void SetUp() override { use_utc(); }
};

TEST_F(Rules, EmptyWindowGivesNoFindings) {
    EXPECT_TRUE(tw::rules::explain({}, 4000, defaults).empty());
    // With no samples there is nothing to divide by; the result is still a valid aggregate with a
    // count of 0.
    EXPECT_EQ(tw::rules::window_aggregates({}, defaults).n, 0u);
}

TEST_F(Rules, QuietWindowGivesNoFindings) {
    // The sensors are given harmless values instead of being left unset. A window without readings
    // could be quiet merely because rules are skipped for lack of data; here they have data and
    // must still stay silent. A throttle value of 0 is a reading that says "no reason", which is
    // not the same as no reading.
    const auto w = Window(240).cpu(5).mhz(3000).program("bash", 1, 0, 10 * mib).each([](Sample& s) {
        s.sensors.ac = true;
        s.sensors.temp = 45;
        s.sensors.pgo = 0;
        s.sensors.dlat = 1;
        s.sensors.dq = 0.1f;
        s.sensors.dbusy = 5;
        s.sensors.gpu = 3;
        s.sensors.gtemp = 40;
        s.sensors.gthr = tw::GpuThrottleBits{0};
    });
    EXPECT_TRUE(tw::rules::explain(w, 3000, defaults).empty());
}

TEST_F(Rules, WindowAggregates) {
    struct Case {
        const char* name;
        Window w;
        // Each row brings its own check, so it looks at just the fields it is about and the rest
        // may take any value.
        std::function<void(const WindowAggregates&)> check;
    };
    // CPU values 42 and 43 average 42.5, which prints as 42 because a half goes to the even
    // number. Shares are taken over samples that have a reading: 8 on battery out of 10 known
    // counts although the window has 12 samples, and 8/12 would be less than the 7/10 that fails.
    // Likewise 2 of 4 known saver samples are enough in a window of 9, while 1 of 4 is not.
    const Case cases[] = {
        {"one sample is its own aggregate", Window(1).cpu(42).mem_pct(50).swap(gib).each([](Sample& s) {
             s.sensors.pgo = 1000;
             s.sensors.temp = 70;
             s.sensors.batt = 40;
         }),
         [](const WindowAggregates& a) {
             EXPECT_FLOAT_EQ(a.avg_cpu, 42);
             EXPECT_FLOAT_EQ(a.avg_mem_pct, 50);
             EXPECT_DOUBLE_EQ(a.avg_swap, static_cast<double>(gib));
             // One sample cannot form a run of five, so the raw reading is taken as the peak.
             EXPECT_EQ(a.peak_paging, 1000.0f);
             EXPECT_TRUE(a.paging_high);
             EXPECT_EQ(a.avg_temp, 70.0f);
             EXPECT_EQ(a.avg_batt, 40.0f);
         }},
        {"the CPU line rounds a half to even",
         Window(2).each([](Sample& s, std::size_t i) { s.cpu = i == 0 ? 42 : 43; }),
         [](const WindowAggregates& a) { EXPECT_EQ(a.whole_cpu_line, "whole machine averaged 42% CPU"); }},
        {"absent sensors stay absent", Window(5),
         [](const WindowAggregates& a) {
             EXPECT_FALSE(a.avg_temp);
             EXPECT_FALSE(a.avg_batt);
             // Without any reading the peak is absent rather than 0, so "not known" can be told
             // from "no paging".
             EXPECT_FALSE(a.paging_known);
             EXPECT_FALSE(a.peak_paging);
             EXPECT_FALSE(a.paging_high);
             EXPECT_FALSE(a.on_battery);
             EXPECT_FALSE(a.saver_on);
         }},
        {"one temperature among many samples is the mean", Window(10).at(7, [](Sample& s) { s.sensors.temp = 91; }),
         [](const WindowAggregates& a) { EXPECT_EQ(a.avg_temp, 91.0f); }},
        {"8 of 10 known samples on battery",
         Window(12).range(0, 10, [](Sample& s, std::size_t i) { s.sensors.ac = i >= 8; }),
         [](const WindowAggregates& a) { EXPECT_TRUE(a.on_battery); }},
        {"7 of 10 known samples on battery", Window(10).each([](Sample& s, std::size_t i) { s.sensors.ac = i >= 7; }),
         [](const WindowAggregates& a) { EXPECT_FALSE(a.on_battery); }},
        {"Battery Saver on in 2 of 4 known samples",
         Window(9).range(0, 4, [](Sample& s, std::size_t i) { s.sensors.saver = i < 2; }),
         [](const WindowAggregates& a) { EXPECT_TRUE(a.saver_on); }},
        {"Battery Saver on in 1 of 4 known samples",
         Window(4).each([](Sample& s, std::size_t i) { s.sensors.saver = i < 1; }),
         [](const WindowAggregates& a) { EXPECT_FALSE(a.saver_on); }},
        {"battery mean over the samples that report it",
         Window(4).at(0, [](Sample& s) { s.sensors.batt = 10; }).at(3, [](Sample& s) { s.sensors.batt = 15; }),
         [](const WindowAggregates& a) { EXPECT_EQ(a.avg_batt, 12.5f); }},
        {"a sample without total memory counts as 0 %",
         Window(2).mem_pct(50).at(1,
                                  [](Sample& s) {
                                      // Such a sample stays in the mean as 0 %, giving (50 + 0) /
                                      // 2 = 25, and its zero total must not be used as a divisor.
                                      s.mem_total = 0;
                                      s.mem_used = 0;
                                  }),
         [](const WindowAggregates& a) { EXPECT_FLOAT_EQ(a.avg_mem_pct, 25); }},
        {"one paging spike in runs 1 s apart counts as its 5-sample mean",
         Window(10).each([](Sample& s, std::size_t i) { s.sensors.pgo = i == 4 ? 1000 : 0; }),
         [](const WindowAggregates& a) {
             // The best run of five that includes the spike gives 1000 / 5 = 200. Five samples 1 s
             // apart span 4 s. At 2 s they span 8 s, which still qualifies, but at 3 s they span
             // 12 s, so no run exists and the single peak of 1000 is used.
             EXPECT_EQ(a.peak_paging, 200.0f);
             EXPECT_TRUE(a.paging_high);
         }},
        {"samples 3 s apart form no run, so the single peak counts",
         Window(10, 3).each([](Sample& s, std::size_t i) { s.sensors.pgo = i == 4 ? 1000 : 0; }),
         [](const WindowAggregates& a) { EXPECT_EQ(a.peak_paging, 1000.0f); }},
        {"a run with one sample lacking pgo does not count", Window(5).each([](Sample& s, std::size_t i) {
             // With five samples there is only one possible run, and the gap at index 2 spoils it.
             // The peak then falls back to the highest single reading, 150.
             if (i != 2) s.sensors.pgo = 150;
         }),
         [](const WindowAggregates& a) {
             EXPECT_EQ(a.peak_paging, 150.0f);
             EXPECT_FALSE(a.paging_high);
         }},
        {"runs up to 8 s apart count",
         Window(5, 2).each([](Sample& s, std::size_t i) { s.sensors.pgo = i == 0 ? 1000 : 0; }),
         [](const WindowAggregates& a) { EXPECT_EQ(a.peak_paging, 200.0f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = tw::rules::window_aggregates(c.w, defaults);
        // The count covers all samples of the window, including those that lack some or all sensor
        // readings.
        EXPECT_EQ(a.n, c.w.samples().size());
        c.check(a);
    }
}

// Sorting frees the test from the order in which the averages are returned. Comparison is by byte,
// so the capital letter puts "Code" ahead of "burst".
std::vector<ProgramAverage> by_name(std::vector<ProgramAverage> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return v;
}

TEST_F(Rules, AggregatePrograms) {
    auto w = Window(10).program("steady", 10, 2 * mib, 100 * mib);
    // These programs are present in only some samples, while "steady" is in all ten. Averages are
    // taken over the whole window, so a short burst weighs little even if it was strong.
    w.range(0, 3, [](Sample& s) { s.procs.push_back(prog("burst", 50, 0, 0, 1)); })
        .at(4, [](Sample& s) { s.procs.push_back(prog("code", 20, 0, 0, 3)); })
        .at(6, [](Sample& s) { s.procs.push_back(prog("code", 20, 0, 0, 5)); })
        .at(7, [](Sample& s) { s.procs.push_back(prog("Code", 5, 0, 0, 1)); });

    const auto got = by_name(tw::rules::aggregate_programs(w));
    ASSERT_EQ(got.size(), 4u);
    // Names match byte for byte: "Code" and "code" are two programs.
    EXPECT_EQ(got[0].name, "Code");
    // 5 % in one sample out of ten gives 5 / 10 = 0.5.
    EXPECT_FLOAT_EQ(got[0].cpu, 0.5f);
    EXPECT_EQ(got[1].name, "burst");
    EXPECT_FLOAT_EQ(got[1].cpu, 15);  // in 3 of 10 samples at 50 %
    EXPECT_EQ(got[1].label(), "burst");
    EXPECT_EQ(got[2].name, "code");
    // The samples show 3 and then 5 processes. The result is 5, neither the mean of 4 nor the sum
    // of 8.
    EXPECT_EQ(got[2].n, 5u);
    EXPECT_EQ(got[2].label(), "code (5 processes)");
    // Two samples at 20 % in a window of ten give 40 / 10 = 4.
    EXPECT_FLOAT_EQ(got[2].cpu, 4);
    EXPECT_EQ(got[3].name, "steady");
    EXPECT_DOUBLE_EQ(got[3].disk, 2.0 * mib);
    EXPECT_DOUBLE_EQ(got[3].mem, 100.0 * mib);
    EXPECT_FLOAT_EQ(got[3].cpu, 10);

    EXPECT_TRUE(tw::rules::aggregate_programs({}).empty());
    // The label names a count only above one, so both 0 and 1 give the bare program name.
    EXPECT_EQ((ProgramAverage{.name = "x", .n = 2}).label(), "x (2 processes)");
    EXPECT_EQ((ProgramAverage{.name = "x", .n = 0}).label(), "x");
}

TEST_F(Rules, PagingValues) {
    // An empty window gives an empty list, which is a valid answer; the missing value is kept for
    // windows with a gap.
    EXPECT_EQ(tw::rules::paging_values({}), std::vector<float>{});
    const auto all = Window(3).each([](Sample& s, std::size_t i) { s.sensors.pgo = static_cast<float>(i * 10); });
    EXPECT_EQ(tw::rules::paging_values(all), (std::vector<float>{0, 10, 20}));
    auto gap = all;
    // One absent reading makes the whole result absent. Skipping it would pull the neighbours
    // together as if they were consecutive samples.
    gap.at(1, [](Sample& s) { s.sensors.pgo.reset(); });
    EXPECT_EQ(tw::rules::paging_values(gap), std::nullopt);
}

TEST_F(Rules, GpuReasonFlags) {
    // Sample 2 has no reading and is left out, so four samples give three flags. The value 0 is a
    // reading and gives false.
    const auto w = Window(4)
                       .at(0, [](Sample& s) { s.sensors.gthr = tw::GpuThrottleBits{1}; })
                       .at(1, [](Sample& s) { s.sensors.gthr = tw::GpuThrottleBits{6}; })
                       .at(3, [](Sample& s) { s.sensors.gthr = tw::GpuThrottleBits{0}; });
    EXPECT_EQ(tw::rules::gpu_reason_flags(w, 1), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(tw::rules::gpu_reason_flags(w, 2), (std::vector<bool>{false, true, false}));
    // 6 is 4 + 2, so the second sample answers to mask 2 and to mask 4, but not to mask 1.
    EXPECT_EQ(tw::rules::gpu_reason_flags(w, 4), (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(tw::rules::gpu_reason_flags(Window(3), 1).empty());
}

TEST_F(Rules, RankingByScoreKeepsRuleOrderForEqualScores) {
    struct Case {
        const char* name;
        Window w;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        // Hog at 40 % (step 1) and memory at 90 % (step 3) both score 76.
        {"hog before memory",
         Window(10).cpu(50).mem_pct(90).program("a", 40),
         {"a was using a large share of the CPU", "Memory pressure, the machine was short on RAM"}},
        // At 95 % memory scores 77 and outranks the hog.
        {"higher score first",
         Window(10).cpu(50).mem_pct(95).program("a", 40),
         {"Memory pressure, the machine was short on RAM", "a was using a large share of the CPU"}},
        // GPU throttle (step 7) and heavy disk at 70 MiB/s on a busy disk (step 8) both score 57.
        {"GPU before disk",
         Window(10).disk(70 * mib).each([](Sample& s) {
             s.sensors.gpu = 80;
             s.sensors.gthr = tw::GpuThrottleBits{2};
             s.sensors.dbusy = 100;
         }),
         {"GPU limited by its power budget", "Heavy disk activity"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The full list is compared, so a changed order fails, and so does an extra or a missing
        // finding.
        EXPECT_EQ(titles(tw::rules::explain(c.w, 0, defaults)), c.titles);
    }
}

TEST_F(Rules, ExtremeTimeStampsDoNotOverflow) {
    std::vector<Sample> s(12);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The first six stamps start at the smallest value, the other six end exactly at the
        // largest: index 6 gives max - 5 and index 11 gives max. Subtracting across the middle
        // would overflow a signed 64-bit number, which is undefined behaviour in C++.
        s[i].ts = i < 6 ? std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(i)
                        : std::numeric_limits<std::int64_t>::max() - 11 + static_cast<std::int64_t>(i);
        // Each half holds six samples in a row with every reading far up, so runs inside one half
        // are enough to produce the findings and none has to cross the gap.
        s[i].cpu = 100;
        s[i].mem_total = 100;
        s[i].mem_used = 99;
        s[i].sensors.pgo = 500;
        s[i].sensors.dlat = 500;
    }
    const auto got = tw::rules::explain(s, 0, defaults);
    // The gap across the middle saturates; runs across it never qualify.
    EXPECT_EQ(titles(got),
              (std::vector<std::string>{"Memory pressure, the machine was short on RAM",
                                        "CPU was saturated by many programs at once", "The disk was slow to respond"}));
}

TEST_F(Rules, ClockText) {
    EXPECT_EQ(tw::rules::clock_text(t0), "22:13:20");
    EXPECT_EQ(tw::rules::clock_text(0), "00:00:00");
    // A stamp too far out to be turned into a calendar time is shown as its plain number instead
    // of failing.
    EXPECT_EQ(tw::rules::clock_text(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
    EXPECT_EQ(tw::rules::clock_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    // "EST5" means five hours behind UTC, so 22:13:20 becomes 17:13:20. Changing the variable is
    // not enough by itself; tzset makes the C library read it again.
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(tw::rules::clock_text(t0), "17:13:20");
    // Puts the process back to UTC, since the change above would otherwise outlive this test.
    use_utc();
}

TEST_F(Rules, ConfidenceWords) {
    EXPECT_EQ(tw::confidence_text(Confidence::low), "low");
    EXPECT_EQ(tw::confidence_text(Confidence::medium), "medium");
    EXPECT_EQ(tw::confidence_text(Confidence::high), "high");
    // The order of the enumerators carries meaning: levels can be compared directly, so reordering
    // them would break such comparisons without a compile error.
    EXPECT_LT(Confidence::low, Confidence::medium);
    EXPECT_LT(Confidence::medium, Confidence::high);
}

}  // namespace
