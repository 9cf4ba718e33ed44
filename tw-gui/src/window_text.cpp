#include "window_text.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "tw/num.h"
#include "tw/rules.h"
#include "tw/text.h"

namespace tw::gui {

namespace {

constexpr double min_run_gap_s = 30;

}  // namespace

std::string short_time_text(std::int64_t ts, std::int64_t now) {
    const auto tm = local_time(ts);
    const std::string_view day = tm ? weekday_name(tm->tm_wday) : std::string_view();
    if (day.empty()) return fmt::format("{}", ts);
    const auto today = local_time(now);
    if (today && today->tm_year == tm->tm_year && today->tm_yday == tm->tm_yday) {
        return fmt::format("{:02}:{:02}", tm->tm_hour, tm->tm_min);
    }
    return fmt::format("{} {:02}:{:02}", day, tm->tm_hour, tm->tm_min);
}

std::string window_clock_text(std::int64_t ts) { return rules::clock_text(ts); }

std::string duration_text(std::int64_t s) {
    const std::int64_t n = s >= 2 ? s : 1;
    if (s < 60) return fmt::format("{} s", n);
    const std::int64_t rounded = sat_add_i64(n, 30);
    if (s < 3600) return fmt::format("{} min", rounded / 60);
    const std::int64_t m = rounded / 60;
    const std::int64_t h = rounded / 3600;
    if (m % 60 != 0) return fmt::format("{} h {} min", h, m % 60);
    return fmt::format("{} h", h);
}

std::string_view cause_headline(CauseId id) {
    switch (id) {
        case CauseId::cpu_hog: return "One program hogged the CPU";
        case CauseId::cpu_saturated: return "The CPU was fully busy";
        case CauseId::memory: return "Running out of memory";
        case CauseId::memory_squeeze: return "A short memory squeeze";
        case CauseId::cpu_throttle: return "The CPU slowed itself down";
        case CauseId::battery_saver: return "Battery Saver slowed things down";
        case CauseId::battery_low: return "Battery nearly empty";
        case CauseId::gpu_throttle: return "The GPU slowed itself down";
        case CauseId::gpu_busy: return "The GPU was maxed out";
        case CauseId::gpu_hot: return "The GPU ran very hot";
        case CauseId::hot: return "Running very hot";
        case CauseId::disk_heavy: return "Heavy disk activity";
        case CauseId::disk_slow: return "The disk was slow to respond";
        case CauseId::cpu_spike: return "Short CPU spike";
        case CauseId::disk_stall: return "A brief disk stall";
        case CauseId::stall: return "The machine froze";
        case CauseId::other:
        case CauseId::no_cause: break;
    }
    return "Something slowed it down";
}

std::vector<std::span<const ChartPoint>> split_runs(std::span<const ChartPoint> points) {
    std::vector<std::span<const ChartPoint>> runs;
    if (points.empty()) return runs;
    if (points.size() == 1) {
        runs.push_back(points);
        return runs;
    }
    std::vector<double> gaps(points.size() - 1);
    for (std::size_t i = 0; i + 1 < points.size(); ++i) gaps[i] = points[i + 1].ts - points[i].ts;

    // Each gap is measured against the typical gap around it, not of the whole range: buckets
    // hold a fixed number of samples, so where the recording was thinned (older than a day) they
    // lie ten times further apart than in the last day, and one median for both would cut every
    // thinned point off on its own. Ranges of up to 2 * gap_reach + 1 gaps see all of them.
    const auto threshold_at = [&](std::size_t g) {
        const std::size_t from = g > rules::gap_reach ? g - rules::gap_reach : 0;
        const std::size_t to = std::min(gaps.size(), g + rules::gap_reach + 1);
        const double four = 4 * rules::typical_gap(std::span<const double>(gaps).subspan(from, to - from));
        return !std::isnan(four) && four > min_run_gap_s ? four : min_run_gap_s;
    };

    std::size_t start = 0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        // No gap of 30 s or less ends a run, so only wider ones need their neighbourhood.
        const double gap = gaps[i - 1];
        if (gap > min_run_gap_s && gap > threshold_at(i - 1)) {
            runs.push_back(points.subspan(start, i - start));
            start = i;
        }
    }
    runs.push_back(points.subspan(start));
    return runs;
}

}  // namespace tw::gui
