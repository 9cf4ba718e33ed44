// Moment rules: a short CPU spike, a memory squeeze, a disk stall, a stall of the whole machine.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tw/rules.h"
#include "window_builder.h"

namespace {

using namespace twtest;

// The expected rows use these two levels to mark how sure a finding is. In this file low appears
// only with stalls longer than 20 s, where sleep becomes a likelier explanation than a hang.
constexpr auto low = tw::Confidence::low;
constexpr auto medium = tw::Confidence::medium;

// Expected advice for the tracker-miner-fs-3 row. The note comes first, then a single space, then
// the zoom command, so the spacing where the two are joined is part of the expected text.
const std::string indexing_note =
    "Desktop file indexing (GNOME Tracker or KDE Baloo). Usually settles on its own. You can exclude folders in "
    "the desktop's search settings.";
// Expected advice for vmmem as the largest memory user. It stays a std::string because a row
// appends a space and a const char* to it, which would not compile if both sides were plain
// literals.
const std::string vmmem_note =
    "WSL2 or a virtual machine holding memory. Limit it in .wslconfig, or run `wsl --shutdown`.";
// The second evidence line of a stall finding, the same whatever the length of the hole. It gives
// the reasoning: missing samples are themselves the measurement.
const std::string stuck = "the recorder samples every second, so the whole machine, including the recorder, was stuck";
// The third evidence line, present at medium confidence as well as low, since missing samples
// alone cannot tell a hang from a short sleep.
const std::string asleep = "a laptop that went to sleep briefly also looks like this";

// Sets the whole machine's CPU figure and leaves the program list alone, so a row can pair 100%
// busy with a program at 5%. The value is captured by copy because the returned function runs
// after this call has ended; a reference would dangle.
auto cpu(float v) {
    return [=](Sample& s) { s.cpu = v; };
}
// Appends one more program to a sample, so repeated calls on the same sample build up a list in
// call order. The disk stall rows depend on that order to settle a tie.
auto add(tw::ProcSample p) {
    return [=](Sample& s) { s.procs.push_back(p); };
}
auto mem(double pct) {
    return [=](Sample& s) {
        s.mem_used = static_cast<std::uint64_t>(std::llround(static_cast<double>(s.mem_total) * pct / 100.0));
    };
}
// An empty optional removes the paging reading, which is not the same as a reading of 0. The
// squeeze rows need both a rate that is too low and a rate that is unknown.
auto pgo(std::optional<float> v) {
    return [=](Sample& s) { s.sensors.pgo = v; };
}
// Sets the disk request time of a sample, in milliseconds as the evidence text prints it.
auto dlat(float v) {
    return [=](Sample& s) { s.sensors.dlat = v; };
}

// Changes the burst length alone and keeps the other thresholds at their defaults. A length of 0
// turns the spike search off, and 10 asks for more samples than an 8-sample window can give.
tw::RuleThresholds burst(std::uint64_t b) {
    auto t = tw::RuleThresholds::defaults();
    t.burst_samples = b;
    return t;
}

// 30 quiet samples with a 5-sample burst to 100 % from sample 10.
Window spike() { return Window(30).cpu(10).range(10, 15, cpu(100)); }

// Builds the whole expected stall finding from the last sample before the hole and the first one
// after it. The title and the advice both use the earlier time. The length is passed in, not
// computed, so it must agree with the two times: 22:13:32 to 22:13:37 goes with 5. The score is 46
// at either confidence.
tw::Finding stall(const char* from, const char* to, int secs, tw::Confidence c) {
    return finding(std::string("The machine stalled around ") + from, c, 46,
                   {fmt::format("nothing was recorded between {} and {} ({} s)", from, to, secs), stuck, asleep},
                   fmt::format("Look at what happened just before: `tw why {} --span 30s`.", from));
}

// Sample 0 is at 22:13:20, so the burst in samples 10 to 14 runs from :30 to :34 and is named at
// its middle sample, 12. The window mean is (25 × 10 + 5 × 100) / 30 = 25%. With a 5 s hole after
// sample 12, the last two burst samples move to :37 and :38, a span of 8 s that still counts; a 6
// s hole makes it 9 s and leaves the stall alone. The stall is listed first because 46 outranks
// 45.
TEST(MomentRules, CpuSpike) {
    expect_answers({
        {"a 5-sample burst, named at its middle sample",
         spike().range(10, 15, add(prog("cc1plus", 80))),
         0,
         {finding("A short CPU spike around 22:13:32", medium, 45,
                  {"22:13:30 to 22:13:34: CPU averaged 100%",
                   "the whole window averaged only 25%, so the burst is easy to miss", "busiest then: cc1plus at 80%"},
                  "Run `tw why 22:13:32 --span 30s` to zoom in.")}},
        {"a known busiest program's note comes before the zoom advice",
         spike().range(10, 15, add(prog("tracker-miner-fs-3", 60, 0, 0, 2))),
         0,
         {finding("A short CPU spike around 22:13:32", medium, 45,
                  {"22:13:30 to 22:13:34: CPU averaged 100%",
                   "the whole window averaged only 25%, so the burst is easy to miss",
                   "busiest then: tracker-miner-fs-3 (2 processes) at 60%"},
                  indexing_note + " Run `tw why 22:13:32 --span 30s` to zoom in.")}},
        {"a busiest program at 5 % is not named, nor its note",
         spike().range(10, 15, add(prog("dpkg", 5))),
         0,
         {finding("A short CPU spike around 22:13:32", medium, 45,
                  {"22:13:30 to 22:13:34: CPU averaged 100%",
                   "the whole window averaged only 25%, so the burst is easy to miss"},
                  "Run `tw why 22:13:32 --span 30s` to zoom in.")}},
        {"beside a hog no spike is sought",
         spike().program("hog", 30),
         0,
         {finding("hog was using a large share of the CPU", medium, 72,
                  {"averaged 30% of total CPU over the window", "whole machine averaged 25% CPU"})}},
        {"two equal bursts: the earlier",
         Window(30).cpu(10).range(5, 10, cpu(100)).range(20, 25, cpu(100)),
         0,
         {finding("A short CPU spike around 22:13:27", medium, 45,
                  {"22:13:25 to 22:13:29: CPU averaged 100%",
                   "the whole window averaged only 40%, so the burst is easy to miss"},
                  "Run `tw why 22:13:27 --span 30s` to zoom in.")}},
        {"exactly 95 % is a spike",
         Window(30).cpu(10).range(10, 15, cpu(95)),
         0,
         {finding("A short CPU spike around 22:13:32", medium, 45,
                  {"22:13:30 to 22:13:34: CPU averaged 95%",
                   "the whole window averaged only 24%, so the burst is easy to miss"},
                  "Run `tw why 22:13:32 --span 30s` to zoom in.")}},
        {"94.9 % is not", Window(30).cpu(10).range(10, 15, cpu(94.9f)), 0, {}},
        {"burst length 0: not sought", spike(), 0, {}, burst(0)},
        {"fewer samples than the burst length", Window(8).cpu(10).range(0, 5, cpu(100)), 0, {}, burst(10)},
        {"a burst spanning 8 s still counts (and the 5 s hole is a stall)",
         spike().gap_after(12, 5),
         0,
         {stall("22:13:32", "22:13:37", 5, medium),
          finding("A short CPU spike around 22:13:32", medium, 45,
                  {"22:13:30 to 22:13:38: CPU averaged 100%",
                   "the whole window averaged only 25%, so the burst is easy to miss"},
                  "Run `tw why 22:13:32 --span 30s` to zoom in.")}},
        {"a burst spanning 9 s does not", spike().gap_after(12, 6), 0, {stall("22:13:32", "22:13:38", 6, medium)}},
        {"not sought on a saturated machine",
         Window(10).cpu(90),
         0,
         {finding("CPU was saturated by many programs at once", medium, 73, {"whole machine averaged 90% CPU"})}},
    });
}

// 30 samples at half memory with steady paging; samples 10 to 19 at 95 %.
Window squeeze(float pages = 300) { return Window(30).mem_pct(50).each(pgo(pages)).range(10, 20, mem(95)); }

// The window mean is (20 × 50 + 10 × 95) / 30 = 65%, far below a level that would count as
// pressure over the whole window, so the squeeze has to be found from its own ten samples.
TEST(MomentRules, MemorySqueeze) {
    // Shared by the rows whose squeeze fills samples 10 to 19: the middle sample is 10 + 10 / 2 =
    // 15, at 22:13:35.
    const auto at_1535 = "Run `tw why 22:13:35 --span 30s` to zoom in.";
    // With 4 KiB pages, 300 pages/s is about 1.2 MB/s and 200 pages/s about 0.8 MB/s, so both
    // print as 1 MB/s. Removing the readings at samples 12 and 15 leaves at most four in a row, 16
    // to 19, which is too short a stretch to give a peak, although each remaining reading is 300.
    // A hole of 11 s after sample 14 puts sample 19 at :49, 19 s after the run began, and the
    // squeeze is dropped.
    expect_answers({
        {"ten samples at 95 % with heavy paging",
         squeeze().range(10, 20, add(prog("chrome", 1, 0, 8 * gib, 12))).range(12, 14, add(prog("bash", 1, 0, mib))),
         0,
         {finding("A short memory squeeze around 22:13:35", medium, 47,
                  {"22:13:30 to 22:13:39: memory averaged 95% full",
                   "the system was pushing up to 1 MB/s of memory out to disk",
                   "the whole window averaged only 65% full, so the squeeze is easy to miss",
                   "largest memory user then: chrome (12 processes) at 8.0 GB"},
                  at_1535)}},
        {"the largest user's note comes first",
         squeeze().range(10, 20, add(prog("vmmem", 1, 0, 4 * gib))),
         0,
         {finding("A short memory squeeze around 22:13:35", medium, 47,
                  {"22:13:30 to 22:13:39: memory averaged 95% full",
                   "the system was pushing up to 1 MB/s of memory out to disk",
                   "the whole window averaged only 65% full, so the squeeze is easy to miss",
                   "largest memory user then: vmmem at 4.0 GB"},
                  vmmem_note + " " + at_1535)}},
        {"paging of exactly 200 pages/s is enough",
         squeeze(200),
         0,
         {finding("A short memory squeeze around 22:13:35", medium, 47,
                  {"22:13:30 to 22:13:39: memory averaged 95% full",
                   "the system was pushing up to 1 MB/s of memory out to disk",
                   "the whole window averaged only 65% full, so the squeeze is easy to miss"},
                  at_1535)}},
        {"two equal squeezes: the earlier; a window mean of 72.5 shows as 72",
         Window(40).mem_pct(50).each(pgo(300)).range(5, 15, mem(95)).range(25, 35, mem(95)),
         0,
         {finding("A short memory squeeze around 22:13:30", medium, 47,
                  {"22:13:25 to 22:13:34: memory averaged 95% full",
                   "the system was pushing up to 1 MB/s of memory out to disk",
                   "the whole window averaged only 72% full, so the squeeze is easy to miss"},
                  "Run `tw why 22:13:30 --span 30s` to zoom in.")}},
        {"199 pages/s is not", squeeze(199), 0, {}},
        {"every paging stretch lacks a value: peak 0",
         squeeze().at(12, pgo(std::nullopt)).at(15, pgo(std::nullopt)),
         0,
         {}},
        {"no paging data at all: not sought", squeeze().each(pgo(std::nullopt)), 0, {}},
        {"the run spans 19 s (the hole is a stall)",
         squeeze().gap_after(14, 11),
         0,
         {stall("22:13:34", "22:13:45", 11, medium)}},
        {"nine samples", Window(9).mem_pct(85).each(pgo(300)), 0, {}},
    });
    // A run spanning 18 s still counts.
    use_utc();
    // The 10 s hole moves sample 15 to :44 and sample 19 to :48, so the run spans 18 s. Its middle
    // is still counted in samples, not seconds, which is why the title says :44. Titles hold clock
    // times, hence the fixed time zone set just before. The squeeze scores 47 and so precedes the
    // stall at 46.
    EXPECT_EQ(
        titles(tw::rules::explain(squeeze().gap_after(14, 10), 0, tw::RuleThresholds::defaults())),
        (std::vector<std::string>{"A short memory squeeze around 22:13:44", "The machine stalled around 22:13:34"}));
}

// A disk stall is judged from a single sample, with 300 ms as the lowest latency that counts. Ties
// go to the later sample here, whereas equal CPU bursts and memory squeezes go to the earlier one.
TEST(MomentRules, DiskStall) {
    // In the first row the 9 MiB of program a belongs to sample 2 and must not leak into the
    // answer for sample 7. There x and y tie at 1 MiB and the last one added, y, is named. A
    // program with no traffic is not named even when it is the only one.
    expect_answers({
        {"of two equal stalls the later, naming its own busiest program (of equal ones the last)",
         Window(10)
             .at(2, dlat(400))
             .at(2, add(prog("a", 0, 9 * mib)))
             .at(7, dlat(400))
             .at(7, add(prog("x", 0, mib, 0, 4)))
             .at(7, add(prog("y", 0, mib)))
             .at(7, add(prog("z", 0, 0))),
         0,
         {finding("A brief disk stall around 22:13:27", medium, 44,
                  {"disk requests took 400 ms at 22:13:27 (healthy is a few ms)", "most I/O then: y"},
                  "Run `tw why 22:13:27 --span 30s` to zoom in.")}},
        {"the name alone, never the process count",
         Window(10).at(4, dlat(300)).at(4, add(prog("rsync", 0, mib, 0, 4))),
         0,
         {finding("A brief disk stall around 22:13:24", medium, 44,
                  {"disk requests took 300 ms at 22:13:24 (healthy is a few ms)", "most I/O then: rsync"},
                  "Run `tw why 22:13:24 --span 30s` to zoom in.")}},
        {"no program with disk traffic then",
         Window(10).at(4, dlat(350)).at(4, add(prog("idle", 3, 0))),
         0,
         {finding("A brief disk stall around 22:13:24", medium, 44,
                  {"disk requests took 350 ms at 22:13:24 (healthy is a few ms)"},
                  "Run `tw why 22:13:24 --span 30s` to zoom in.")}},
        {"299 ms is no stall", Window(10).at(4, dlat(299)), 0, {}},
    });
}

// `thinned` samples 10 s apart, as the recorder keeps them beyond a day, then `full` samples one
// second apart from the next 10 s step on.
Window thinned_then_full(std::size_t thinned, std::size_t full) {
    // Every timestamp is overwritten, so the spacing the window was built with does not matter.
    // Holes have to be added after this, as the 7 s row does, or they would be lost.
    return Window(thinned + full).each([thinned](Sample& s, std::size_t i) {
        // The index and the count are made signed before they enter the timestamp arithmetic.
        const auto k = static_cast<std::int64_t>(i);
        const auto t = static_cast<std::int64_t>(thinned);
        // With 30 thinned samples, sample 29 lies at t0 + 290, sample 30 at t0 + 300 and sample 31
        // at t0 + 301. The step where the two rates meet is therefore still 10 s. Sample 130 falls
        // at t0 + 400, which is 22:20:00.
        s.ts = t0 + (i < thinned ? 10 * k : 10 * t + (k - t));
    });
}

// A hole has to stand out from the usual spacing as well as be long enough: 5 s is a stall among
// samples 1 s apart but not among samples 2 s apart, where it takes 6 s.
TEST(MomentRules, MachineStall) {
    // Both ends of each range are pinned: 20 s is the last length with medium confidence, and 60 s
    // is the last that is reported at all. In the row with two 8 s holes, the first one delays
    // everything after it by 7 s, so sample 20 lies at 22:13:47 instead of :40.
    expect_answers({
        {"1 s apart, a gap of 4 s", Window(30).gap_after(10, 4), 0, {}},
        {"1 s apart, a gap of 5 s", Window(30).gap_after(10, 5), 0, {stall("22:13:30", "22:13:35", 5, medium)}},
        {"a gap of 20 s", Window(30).gap_after(10, 20), 0, {stall("22:13:30", "22:13:50", 20, medium)}},
        {"a gap of 21 s", Window(30).gap_after(10, 21), 0, {stall("22:13:30", "22:13:51", 21, low)}},
        {"a gap of 60 s", Window(30).gap_after(10, 60), 0, {stall("22:13:30", "22:14:30", 60, low)}},
        {"a gap of 61 s", Window(30).gap_after(10, 61), 0, {}},
        {"two equal largest gaps: the later",
         Window(30).gap_after(5, 8).gap_after(20, 8),
         0,
         {stall("22:13:47", "22:13:55", 8, medium)}},
        {"2 s apart, a gap of 5 s", Window(30, 2).gap_after(10, 5), 0, {}},
        {"2 s apart, a gap of 6 s", Window(30, 2).gap_after(10, 6), 0, {stall("22:13:40", "22:13:46", 6, medium)}},
        {"thinned to 10 s", Window(30, 10).gap_after(10, 50), 0, {}},
        {"the median of an even count is the upper middle",
         // Gaps 1, 1, 3, 9: the median is 3 (the lower middle would be 1), so nothing is reported.
         Window(5).gap_after(2, 3).gap_after(3, 9),
         0,
         {}},
        {"two samples 5 s apart: the only gap is the typical one", Window(2, 5), 0, {}},
        // The rate is judged on each side of a hole, so where thinned samples meet full-rate ones
        // no 10 s step is a stall, however few of them the window holds.
        {"thinned samples, then full-rate ones", thinned_then_full(30, 900), 0, {}},
        {"a short thinned stretch before full-rate samples", thinned_then_full(13, 227), 0, {}},
        {"two thinned samples before full-rate ones", thinned_then_full(2, 200), 0, {}},
        {"a 7 s hole among full-rate samples after thinned ones",
         thinned_then_full(30, 300).gap_after(130, 7),
         0,
         {stall("22:20:00", "22:20:07", 7, medium)}},
        {"a hole in the first gap of the window has no side before it", Window(30).gap_after(0, 8), 0, {}},
        {"a hole in the last gap of the window has no side after it", Window(30).gap_after(28, 8), 0, {}},
        {"one gap after the hole is enough",
         Window(30).gap_after(27, 8),
         0,
         {stall("22:13:47", "22:13:55", 8, medium)}},
        {"one sample", Window(1), 0, {}},
    });
}

}  // namespace
