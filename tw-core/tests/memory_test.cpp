#include "tw/memory.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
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
        {{100, 200}, 200}, {{100, 200, 300}, 200}, {{300, 100, 200}, 200},
        {{42}, 42},        {{4, 3, 2, 1}, 3},      {{nan, 2, 1}, 2},  // NaN sorts above every number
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

    auto thin_slice = sliced({{{400, 400, 400, 400, 400},
                               {500, 500, 500, 500, 500},
                               {600},
                               {700, 700, 700, 700, 700},
                               {800, 800, 800, 800, 800},
                               {1000, 1000, 1000, 1000, 1000}}});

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
        {"a lasting fall: examined from the first low point", restarted, Want{t0 + 1260, t0 + 1260 + 3600, 300, 1000}},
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

namespace {

// The rule as written, over the whole list: the latest restart found by scanning back from the
// end, then the six slices of what follows it. The tracker must answer exactly the same.
double plain_median(std::vector<double> v) {
    std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    return v.empty() ? std::numeric_limits<double>::quiet_NaN() : v[v.size() / 2];
}

std::optional<tw::MemoryGrowth> plain_growth(const std::vector<MemoryPoint>& p) {
    const std::size_t n = p.size();
    std::size_t s = 0;
    for (std::size_t i = n >= 2 ? n - 1 : 0; i >= 1; --i) {
        if (!(p[i].value < 0.5 * p[i - 1].value)) continue;
        std::vector<double> after, before;
        for (std::size_t k = i; k < std::min(i + 10, n); ++k) after.push_back(p[k].value);
        for (std::size_t k = i >= 10 ? i - 10 : 0; k < i; ++k) before.push_back(p[k].value);
        if (plain_median(after) < 0.5 * plain_median(before)) {
            s = i;
            break;
        }
    }
    if (n - s < 24) return std::nullopt;
    const std::int64_t span = p[n - 1].ts - p[s].ts;
    if (span < 3600) return std::nullopt;
    std::array<std::vector<double>, 6> slice;
    for (std::size_t i = s; i < n; ++i) {
        const auto k = static_cast<std::size_t>(std::clamp(
            static_cast<int>(static_cast<double>(p[i].ts - p[s].ts) / (static_cast<double>(span) / 6)), 0, 5));
        slice[k].push_back(p[i].value);
    }
    std::array<double, 6> m{};
    for (std::size_t k = 0; k < 6; ++k) {
        if (slice[k].size() < 2) return std::nullopt;
        m[k] = plain_median(slice[k]);
    }
    for (std::size_t k = 1; k < 6; ++k) {
        if (!(m[k] >= 0.95 * m[k - 1])) return std::nullopt;
    }
    if (!(m[5] - m[0] >= 500 && m[5] >= 1.5 * m[0])) return std::nullopt;
    return tw::MemoryGrowth{"p", p[s].ts, p[n - 1].ts, m[0], m[5]};
}

struct Rng {
    std::uint64_t x;
    std::uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
};

// A program whose memory climbs with noise, restarts now and then (a lasting fall, a single dip
// it recovers from, or a stretch flickering between low and high, which puts the medians around
// a possible restart right at the edge), with now and then a value that is not a whole number.
std::vector<MemoryPoint> wandering(Rng& r, int count) {
    std::vector<MemoryPoint> out;
    std::int64_t ts = t0;
    double level = 200 + 800 * r.unit();
    const double climb = 1 + 5 * r.unit();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    int flicker = 0;
    for (int i = 0; i < count; ++i) {
        ts += 1 + static_cast<std::int64_t>(r.next() % 40);
        level += climb + (r.unit() - 0.5) * 4;
        const auto roll = r.next() % 1000;
        double v = std::round(level);
        if (roll < 8) level = 50 + 100 * r.unit();              // a restart
        if (roll >= 8 && roll < 14) v = std::round(level / 4);  // a dip
        if (roll >= 14 && roll < 17) flicker = 14;
        if (flicker > 0 && --flicker < 13 && r.next() % 2 == 0) v = std::round(level / 4);
        if (roll == 30) v = level;  // fractional
        if (roll == 31) v = -0.0;
        if (roll == 32) v = nan;
        if (roll == 33) v = 1e300;
        out.push_back({ts, v});
    }
    return out;
}

}  // namespace

TEST(MemoryGrowth, AnswersAsTheWholeListRuleOverManyRecordings) {
    Rng r{0x9e3779b97f4a7c15ULL};
    int found = 0, after_restart = 0;
    for (int run = 0; run < 1000; ++run) {
        const auto points = wandering(r, 20 + static_cast<int>(r.next() % 900));
        const auto want = plain_growth(points);
        const auto got = find_growth("p", points);
        ASSERT_EQ(got.has_value(), want.has_value()) << "run " << run;
        if (!want) continue;
        ++found;
        if (want->from_ts != points.front().ts) ++after_restart;
        EXPECT_EQ(got->from_ts, want->from_ts) << "run " << run;
        EXPECT_EQ(got->to_ts, want->to_ts) << "run " << run;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got->start), std::bit_cast<std::uint64_t>(want->start)) << "run " << run;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got->end), std::bit_cast<std::uint64_t>(want->end)) << "run " << run;
    }
    // The recordings must reach the slices, not stop at the size rule, and some only after a restart.
    EXPECT_GT(found, 20);
    EXPECT_GT(after_restart, 5);
}

TEST(MemoryGrowth, KeptPointsComeBackBitForBit) {
    // Values of every kind and timestamps far apart, fed one at a time: the slice medians are
    // the very values given, so start and end show whether anything changed on the way.
    const double odd[] = {-0.0,
                          0.0,
                          0x1p53,
                          -0x1p53,
                          0x1p53 + 2,
                          1e300,
                          0.1,
                          -7.5,
                          std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::denorm_min()};
    for (double v : odd) {
        std::vector<MemoryPoint> p;
        for (int i = 0; i < 24; ++i) {
            // Four points a slice; the first slice all v, the last far higher when v is small.
            const std::int64_t ts = std::numeric_limits<std::int64_t>::min() / 2 + i * 157;
            p.push_back({ts, i < 4 ? v : 1e308});
        }
        tw::memory::GrowthTracker t;
        for (const auto& x : p) t.add(x.ts, x.value);
        const auto got = t.finish("x");
        const auto want = plain_growth(p);
        ASSERT_EQ(got.has_value(), want.has_value()) << v;
        if (want) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got->start), std::bit_cast<std::uint64_t>(v)) << v;
            EXPECT_EQ(got->from_ts, p.front().ts);
            EXPECT_EQ(got->to_ts, p.back().ts);
        }
    }
}
