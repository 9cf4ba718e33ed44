/*
 * Reduces samples to the few fields the charts need, then condenses those either into bucketed
 * points or into temperature statistics. The overloads taking full samples convert them first and
 * hand over to the ChartSample versions, so both routes give the same result. Nothing is kept
 * between calls, and samples are expected oldest first.
 */
#include "chart_data.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "tw/num.h"

namespace tw::gui {

namespace {

constexpr double mib = 1048576.0;
constexpr std::size_t idle_min_readings = 30;
constexpr std::int64_t max_weight_s = 60;

// Written out so that a value that is not a number always loses to one that is.
double larger(double a, double b) {
    if (std::isnan(b)) return a;
    if (std::isnan(a)) return b;
    return b > a ? b : a;
}

double smaller(double a, double b) {
    if (std::isnan(b)) return a;
    if (std::isnan(a)) return b;
    return b < a ? b : a;
}

// The first value present is taken as it is, not compared with 0. So a temperature below zero
// survives `larger`, and `smaller` is not stuck at 0.
template <typename Pick>
void fold(std::optional<double>& acc, std::optional<float> v, Pick pick) {
    if (!v) return;
    acc = acc ? pick(*acc, static_cast<double>(*v)) : static_cast<double>(*v);
}

ChartPoint point_of(std::span<const ChartSample> bucket) {
    ChartPoint p;
    double ts_sum = 0;
    double mem_sum = 0;
    for (const ChartSample& s : bucket) {
        ts_sum += static_cast<double>(s.ts);
        mem_sum += s.mem_pct;
        p.cpu = larger(p.cpu, s.cpu);
        p.disk_mb = larger(p.disk_mb, s.disk_mb);
        fold(p.gpu, s.gpu, larger);
        fold(p.temp, s.temp, larger);
        fold(p.gtemp, s.gtemp, larger);
        fold(p.fpct, s.fpct, smaller);
    }
    // The bucket must not be empty, or the means would divide by zero; downsample passes at least
    // one sample.
    const auto k = static_cast<double>(bucket.size());
    p.ts = ts_sum / k;
    p.mem_pct = mem_sum / k;
    return p;
}

}  // namespace

ChartSample chart_sample(const Sample& s) {
    return ChartSample{
        .ts = s.ts,
        .mem_pct = s.mem_total != 0 ? static_cast<double>(s.mem_used) * 100.0 / static_cast<double>(s.mem_total) : 0,
        .disk_mb = static_cast<double>(s.disk) / mib,
        .cpu = s.cpu,
        .gpu = s.sensors.gpu,
        .temp = s.sensors.temp,
        .gtemp = s.sensors.gtemp,
        .fpct = s.sensors.fpct,
    };
}

std::vector<ChartSample> chart_samples(std::span<const Sample> samples) {
    std::vector<ChartSample> out;
    out.reserve(samples.size());
    for (const Sample& s : samples) out.push_back(chart_sample(s));
    return out;
}

std::size_t bucket_size(std::size_t n) {
    // Division rounded up: 1200 samples give size 1, 1201 give size 2 and so 601 buckets. The
    // minimum of 1 keeps the loop in downsample advancing.
    return std::max<std::size_t>(1, n / max_chart_points + (n % max_chart_points != 0 ? 1 : 0));
}

std::vector<ChartPoint> downsample(std::span<const Sample> samples) { return downsample(chart_samples(samples)); }

std::vector<ChartPoint> downsample(std::span<const ChartSample> samples) {
    std::vector<ChartPoint> out;
    if (samples.empty()) return out;
    const std::size_t size = bucket_size(samples.size());
    out.reserve(samples.size() / size + 1);
    for (std::size_t i = 0; i < samples.size(); i += size) {
        // The last bucket may be short, and subspan must not reach past the end: 2500 samples make
        // 833 buckets of 3 and one of 1.
        out.push_back(point_of(samples.subspan(i, std::min(size, samples.size() - i))));
    }
    return out;
}

HeatSummary heat_summary(std::span<const Sample> samples) { return heat_summary(chart_samples(samples)); }

HeatSummary heat_summary(std::span<const ChartSample> samples) {
    HeatSummary h;
    std::vector<float> idle;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const ChartSample& s = samples[i];
        if (!s.temp) continue;
        // A reading counts for the seconds until the next sample, whether or not that one has a
        // temperature. Times 0, 10, 500 weigh 10, 60 and 1: the cap stops a gap in recording from
        // counting as heat, and the lower bound turns a step back in time into 0.
        const std::int64_t weight =
            i + 1 == samples.size() ? 1
                                    : std::clamp<std::int64_t>(sat_sub_i64(samples[i + 1].ts, s.ts), 0, max_weight_s);
        const float t = *s.temp;
        if (!h.peak_c || t > *h.peak_c) {
            h.peak_c = t;
            h.peak_ts = s.ts;
        }
        // The levels overlap: 96 C held for 10 s adds 10 to all three hot counters. A sample
        // without fpct is never counted as slowed.
        if (t >= 80.0f) {
            h.hot80_s += weight;
            if (t >= 90.0f) h.hot90_s += weight;
            if (t >= 95.0f) h.hot95_s += weight;
            if (s.fpct && *s.fpct < 70.0f && s.cpu >= 30.0f) h.slowed_hot_s += weight;
        }
        if (s.cpu < 10.0f) idle.push_back(t);
    }
    if (idle.size() >= idle_min_readings) {
        // The span is writable, so the order of `idle` may change here; nothing reads it
        // afterwards.
        h.idle_typical_c = upper_median(std::span<float>(idle));
    }
    return h;
}

}  // namespace tw::gui
