#include "tw/memory.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tw::MemoryPoint;
using tw::memory::find_growth;
using tw::memory::median;

constexpr std::int64_t t0 = 1'700'000'000;

// Six equal slices over exactly `span` seconds from `start`: slice k holds its values at evenly
// spaced times inside it; slice 0 starts at `start` and slice 5 ends at start + span.
std::vector<MemoryPoint> sliced(const std::array<std::vector<double>, 6>& slices, std::int64_t span = 3600,
                                std::int64_t start = t0) {
    std::vector<MemoryPoint> out;
    const double w = static_cast<double>(span) / 6;
    for (std::size_t k = 0; k < 6; ++k) {
        const auto c = static_cast<double>(slices[k].size());
        for (std::size_t j = 0; j < slices[k].size(); ++j) {
            const double at = k < 5 ? static_cast<double>(k) * w + static_cast<double>(j) * w / c
                                    : static_cast<double>(span) - static_cast<double>(slices[k].size() - 1 - j) * w / c;
            out.push_back({start + static_cast<std::int64_t>(at), slices[k][j]});
        }
    }
    return out;
}

// Four values around each median, out of order, so the median rule picks exactly m.
std::array<std::vector<double>, 6> around(const std::array<double, 6>& medians) {
    std::array<std::vector<double>, 6> s;
    for (std::size_t k = 0; k < 6; ++k) {
        const double m = medians[k];
        s[k] = {m + 5, m - 10, m, m - 5};
    }
    return s;
}

std::vector<MemoryPoint> flat(std::int64_t from, std::int64_t step, int count, double value) {
    std::vector<MemoryPoint> out;
    for (int i = 0; i < count; ++i) out.push_back({from + i * step, value});
    return out;
}

std::vector<MemoryPoint> join(std::vector<MemoryPoint> a, const std::vector<MemoryPoint>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(MemoryMedian, UpperMiddleUnderTotalOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> values;
        double want;
    };
    const Case cases[] = {
        {{100, 200}, 200},
        {{100, 200, 300}, 200},
        {{300, 100, 200}, 200},
        {{42}, 42},
        {{4, 3, 2, 1}, 3},
        {{nan, 2, 1}, 2},  // NaN sorts above every number
    };
    for (const auto& c : cases) {
        std::vector<MemoryPoint> p;
        for (double v : c.values) p.push_back({0, v});
        EXPECT_EQ(median(p), c.want) << c.values.size() << " values";
    }
    // -0 sorts below +0, so the upper middle of the two is +0.
    const std::vector<MemoryPoint> zeros = {{0, 0.0}, {0, -0.0}};
    EXPECT_FALSE(std::signbit(median(zeros)));
    EXPECT_TRUE(std::isnan(median({})));
}

TEST(MemoryGrowth, EdgeCases) {
    const auto rising = around({400, 520, 640, 760, 880, 1000});

    auto twenty_three = sliced(rising, 7200);
    twenty_three.erase(twenty_three.begin() + 10);

    // ~2000 MiB for 20 minutes, a fall to 300 that lasts, then a climb to 1000.
    const auto after_restart = sliced(around({300, 440, 580, 720, 860, 1000}), 3600, t0 + 1260);
    const auto restarted = join(flat(t0, 60, 20, 2000), after_restart);

    // One point far below its neighbour, the program back at its level right after.
    auto dipped = sliced(rising);
    dipped.insert(dipped.begin() + 10, MemoryPoint{dipped[9].ts + 1, 50});

    auto thin_slice = sliced({{{400, 400, 400, 400, 400}, {500, 500, 500, 500, 500}, {600},
                                {700, 700, 700, 700, 700}, {800, 800, 800, 800, 800}, {1000, 1000, 1000, 1000, 1000}}});

    struct Want {
        std::int64_t from_ts, to_ts;
        double start, end;
    };
    struct Case {
        const char* what;
        std::vector<MemoryPoint> points;
        std::optional<Want> want;
    };
    const Case cases[] = {
        {"24 points over 3600 s, rising 400 to 1000", sliced(rising), Want{t0, t0 + 3600, 400, 1000}},
        {"23 points over two hours", twenty_three, std::nullopt},
        {"24 points over 3599 s", sliced(rising, 3599), std::nullopt},
        {"a slice with one point", thin_slice, std::nullopt},
        {"a rise of exactly 500 MiB at 1.5 times", sliced(around({1000, 1100, 1200, 1300, 1400, 1500})),
         Want{t0, t0 + 3600, 1000, 1500}},
        {"a rise of 499 MiB", sliced(around({400, 500, 600, 700, 800, 899})), std::nullopt},
        {"550 MiB more but under 1.5 times", sliced(around({1200, 1300, 1400, 1500, 1600, 1750})), std::nullopt},
        {"a slice at exactly 0.95 of the one before", sliced(around({400, 380, 600, 800, 900, 1000})),
         Want{t0, t0 + 3600, 400, 1000}},
        {"a slice at 0.94 of the one before", sliced(around({400, 376, 600, 800, 900, 1000})), std::nullopt},
        {"a lasting fall: examined from the first low point", restarted,
         Want{t0 + 1260, t0 + 1260 + 3600, 300, 1000}},
        {"a single dip is no restart", dipped, Want{t0, t0 + 3600, 400, 1000}},
        {"no points", {}, std::nullopt},
        {"one point", {{t0, 5000}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = find_growth("leaky.exe", c.points);
        if (!c.want) {
            EXPECT_FALSE(got.has_value()) << c.what << ": " << got->start << " -> " << got->end;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(got->name, "leaky.exe") << c.what;
        EXPECT_EQ(got->from_ts, c.want->from_ts) << c.what;
        EXPECT_EQ(got->to_ts, c.want->to_ts) << c.what;
        EXPECT_EQ(got->start, c.want->start) << c.what;
        EXPECT_EQ(got->end, c.want->end) << c.what;
    }
}

TEST(MemoryGrowth, ExtremeTimestampsAreSafe) {
    // Spans that leave the 64-bit range must not overflow; the slices just come out thin.
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    std::vector<MemoryPoint> p;
    for (int i = 0; i < 30; ++i) p.push_back({i < 15 ? lo + i : hi - 30 + i, 100.0 + i * 100});
    EXPECT_FALSE(find_growth("x", p).has_value());
}

}  // namespace
