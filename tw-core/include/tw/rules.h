#pragma once
// The explanation engine: turns a window of samples into ranked findings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw/cause_id.h"
#include "tw/sample.h"

namespace tw {

enum class Confidence : std::uint8_t { low = 0, medium = 1, high = 2 };

// "low", "medium" or "high".
std::string_view confidence_text(Confidence c);

// One explanation. Its kind is set by the rule that makes it; a stored answer keeps only the
// titles, which cause_id_of_title classifies, so each rule's wording is fixed as well.
struct Finding {
    std::string title;
    std::vector<std::string> evidence;
    std::optional<std::string> advice;
    float score = 0;  // ranking key, higher first
    Confidence confidence = Confidence::low;
    CauseId cause = CauseId::other;

    friend bool operator==(const Finding&, const Finding&) = default;
};

// The constants the rules compare against. The values here are the only defaults; every caller
// (why, the self-test, the window) takes them through defaults().
struct RuleThresholds {
    std::uint64_t swap_bytes = 1'073'741'824;           // mean swap in use that counts as swapping
    std::uint64_t disk_heavy_bytes_per_s = 83'886'080;  // 80 MiB/s
    std::uint64_t burst_samples = 5;                    // samples of a short CPU spike
    float cpu_hog_pct = 25;
    float cpu_saturated_pct = 85;
    float mem_full_pct = 90;
    float mem_high_pct = 80;
    float pages_out_per_s = 200;
    float throttle_busy_pct = 60;
    float throttle_clock_ratio = 0.75f;
    float disk_busy_pct = 90;
    float heat_throttle_c = 85;
    float hot_c = 90;
    float sample_share = 0.5f;  // share of reporting samples a state needs (Battery Saver, GPU reasons)
    float gpu_busy_pct = 90;
    float gpu_hot_c = 85;
    float disk_latency_ms = 50;
    float disk_latency_severe_ms = 100;
    float disk_queue = 4;
    float burst_cpu_pct = 95;
    float stall_latency_ms = 300;
    std::uint8_t battery_low_pct = 15;

    static constexpr RuleThresholds defaults() { return RuleThresholds{}; }

    friend bool operator==(const RuleThresholds&, const RuleThresholds&) = default;
};

// One program's means over a run of samples; a sample that does not list it counts as 0.
struct ProgramAverage {
    std::string name;
    double disk = 0;      // bytes per second
    double mem = 0;       // bytes
    std::uint32_t n = 0;  // largest process count seen
    float cpu = 0;        // percent of the whole machine

    // "name", or "name (N processes)" from two processes on.
    std::string label() const;

    friend bool operator==(const ProgramAverage&, const ProgramAverage&) = default;
};

namespace rules {

// Values over the whole window that several rules share.
struct WindowAggregates {
    std::size_t n = 0;
    float avg_cpu = 0;
    std::vector<ProgramAverage> programs;
    std::string whole_cpu_line;
    bool on_battery = false;
    bool saver_on = false;
    std::optional<float> avg_batt;
    std::optional<float> avg_temp;
    float avg_mem_pct = 0;
    double avg_swap = 0;
    bool paging_known = false;
    std::optional<float> peak_paging;  // present exactly when paging_known
    bool paging_high = false;
};

// Computes the aggregates of a non-empty window.
WindowAggregates window_aggregates(std::span<const Sample> samples, const RuleThresholds& t);

// Runs every rule over the window (ascending ts) and returns the findings best first.
// best_mhz is the highest clock ever recorded, 0 when unknown. Empty window: no findings.
std::vector<Finding> explain(std::span<const Sample> samples, std::uint32_t best_mhz, const RuleThresholds& t);

// One entry per distinct program name (byte-exact), in the order the names first appear.
std::vector<ProgramAverage> aggregate_programs(std::span<const Sample> samples);

// The pgo values of the run in order; absent as soon as one sample lacks it.
std::optional<std::vector<float>> paging_values(std::span<const Sample> samples);

// Per sample that has gthr, in order: whether gthr shares a bit with mask.
std::vector<bool> gpu_reason_flags(std::span<const Sample> samples, std::uint8_t mask);

// A note on a well-known background program (case ignored), or nothing.
std::optional<std::string_view> known_process_note(std::string_view name);

// Local time of day as "%H:%M:%S"; the decimal number when it has no calendar date.
std::string clock_text(std::int64_t ts);

// The rate of a recording changes along it (samples older than a day are thinned to one per
// 10 s), so a gap between samples is judged against the gaps near it, up to this many on a side,
// never against one figure for a whole range.
inline constexpr std::size_t gap_reach = 16;

// The typical gap of a stretch of gaps between samples, in seconds: their median, the upper of
// the two middle ones for an even count; NaN for none.
double typical_gap(std::span<const double> gaps);

}  // namespace rules
}  // namespace tw
