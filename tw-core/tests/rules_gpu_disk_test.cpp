// Window rules: the GPU and the disk.

#include <gtest/gtest.h>

#include "tw/rules.h"
#include "window_builder.h"

namespace {

using namespace twtest;
using tw::GpuThrottleBits;

// These shorthands keep the table rows short. In the rows below, low goes with the bare hot
// finding, and high appears for disks averaging 116 ms or more.
constexpr auto low = tw::Confidence::low;
constexpr auto medium = tw::Confidence::medium;
constexpr auto high = tw::Confidence::high;

// Expected advice when a slowdown is put down to heat, either because the thermal bit says so or
// because a hardware slowdown coincides with 86 °C.
const std::string gpu_heat_advice =
    "Improve airflow, use a cooling pad, or lower graphics settings and frame-rate caps.";
const std::string gpu_power_advice =
    "Plug in the charger and set the power mode to Performance. Laptops cut GPU power on battery.";
// Goes with a hardware slowdown at 80 °C, a temperature that does not settle the cause, so the
// advice covers both power and cooling.
const std::string gpu_hw_advice = "Plug in, check cooling, and lower graphics settings.";
const std::string gpu_busy_advice =
    "Lower graphics settings or resolution, or close other GPU-heavy programs (games, video, browser tabs).";
// Advice for a hot GPU that has neither a throttle nor a busy finding. Those two show the
// temperature as an evidence line instead.
const std::string gpu_hot_advice = "Improve airflow or use a cooling pad.";
// Expected when the top program is unknown or there is none. A known program's note, such as the
// one for updatedb, takes its place.
const std::string disk_advice =
    "Programs were waiting on the disk. Check that it isn't nearly full, and look for a failing drive.";

// Load and temperature are assigned as given, so std::nullopt clears them. Reasons of std::nullopt
// leave gthr untouched, which is not the same as 0: a 0 is a report of "no limit" and counts
// towards the share of samples.
auto gpu(std::optional<float> load, std::optional<float> temp, std::optional<std::uint8_t> reasons) {
    // Captures by value because the lambda runs after this function has returned, when its
    // parameters are gone.
    return [=](Sample& s) {
        s.sensors.gpu = load;
        s.sensors.gtemp = temp;
        if (reasons) s.sensors.gthr = GpuThrottleBits{*reasons};
    };
}
// Overwrites the reasons in part of a window that gpu() has already filled, so it has to come
// later in the chain. Bit 1 is thermal, 2 a power cap and 4 a hardware slowdown. The bits add up,
// so 3 means heat and power together.
auto reasons(std::uint8_t bits) {
    return [=](Sample& s) { s.sensors.gthr = GpuThrottleBits{bits}; };
}
// Percent of time busy. The rule judges it by stretches of samples, not by the window mean, so it
// matters which samples get the value.
auto dbusy(float v) {
    return [=](Sample& s) { s.sensors.dbusy = v; };
}
// Latency in ms. A value of 0 counts as no reading, so dlat(0) writes a sample that the mean
// skips.
auto dlat(float v) {
    return [=](Sample& s) { s.sensors.dlat = v; };
}
auto dq(float v) {
    return [=](Sample& s) { s.sensors.dq = v; };
}

// A throttle finding needs a busy GPU (49 % is too little, 60 % enough) and a reason present in at
// least half of the samples that report reasons. It wins over the busy finding, and both win over
// the hot one. Among reasons, heat wins over a power cap.
TEST(GpuRules, Table) {
    // The share is taken over reporting samples: with 8 of 10 reporting and 4 capped it is 4/8 =
    // 50 %, which is enough, while 4 of 10 is 40 % and is not. At 86 °C a hardware slowdown in 60
    // % of samples outweighs a thermal share of 0 %, so the heat line shows 60 %.
    expect_answers({
        {"no GPU load reading: only the hot finding can appear",
         Window(10).each(gpu(std::nullopt, 90, 1)),
         0,
         {finding("The GPU was running very hot", low, 41, {"GPU temperature averaged 90°C"}, gpu_hot_advice)}},
        {"reasons in every sample at 40 % busy: neither throttle nor busy", Window(10).each(gpu(40, 70, 7)), 0, {}},
        {"reasons in every sample at 40 % busy and 86 °C: only hot",
         Window(10).each(gpu(40, 86, 7)),
         0,
         {finding("The GPU was running very hot", low, 41, {"GPU temperature averaged 86°C"}, gpu_hot_advice)}},
        {"hardware slowdown in 60 % at 86 °C: put down to heat, the larger share shown",
         Window(10).each(gpu(70, 86, 0)).range(0, 6, reasons(4)),
         0,
         {finding("GPU throttled by heat", medium, 57,
                  {"GPU averaged 70% busy", "GPU reported thermal throttling in 60% of samples",
                   "GPU temperature averaged 86°C"},
                  gpu_heat_advice)}},
        {"hardware slowdown in 60 % at 80 °C: a hardware limit",
         Window(10).each(gpu(70, 80, 0)).range(0, 6, reasons(4)),
         0,
         {finding("GPU slowed by a hardware limit (heat or power)", medium, 57,
                  {"GPU averaged 70% busy", "GPU reported a hardware slowdown in 60% of samples",
                   "GPU temperature averaged 80°C"},
                  gpu_hw_advice)}},
        {"heat and power in half the samples each: heat wins",
         Window(10).each(gpu(70, std::nullopt, 0)).range(0, 5, reasons(3)),
         0,
         {finding("GPU throttled by heat", medium, 57,
                  {"GPU averaged 70% busy", "GPU reported thermal throttling in 50% of samples"}, gpu_heat_advice)}},
        {"power cap on battery",
         Window(10).each(gpu(60, std::nullopt, 2)).each([](Sample& s) { s.sensors.ac = false; }),
         0,
         {finding("GPU limited by its power budget", medium, 57,
                  {"GPU averaged 60% busy", "GPU reported a power cap in 100% of samples", "running on battery"},
                  gpu_power_advice)}},
        {"samples without reasons do not count: 4 of 8 reporting is half",
         Window(10).each(gpu(60, std::nullopt, std::nullopt)).range(0, 8, reasons(0)).range(0, 4, reasons(2)),
         0,
         {finding("GPU limited by its power budget", medium, 57,
                  {"GPU averaged 60% busy", "GPU reported a power cap in 50% of samples"}, gpu_power_advice)}},
        {"4 of 10 reporting is below half", Window(10).each(gpu(60, std::nullopt, 0)).range(0, 4, reasons(2)), 0, {}},
        {"throttled at 49 % busy: no finding", Window(10).each(gpu(49, std::nullopt, 1)), 0, {}},
        {"maxed out at 90 °C: the busy finding with the temperature, not the hot one",
         Window(10).each(gpu(95, 90, 0)),
         0,
         {finding("The GPU was maxed out", medium, 52, {"GPU averaged 95% busy", "GPU temperature averaged 90°C"},
                  gpu_busy_advice)}},
        {"throttled while maxed out and hot: only the throttle finding",
         Window(10).each(gpu(95, 90, 1)),
         0,
         {finding("GPU throttled by heat", medium, 57,
                  {"GPU averaged 95% busy", "GPU reported thermal throttling in 100% of samples",
                   "GPU temperature averaged 90°C"},
                  gpu_heat_advice)}},
    });
}

// Two separate ways lead to this finding: mean throughput of at least 80 MiB/s, or a busy stretch
// of five samples. The stretch must also be short in time. Five samples 2 s apart span 8 s and
// qualify; widening the last gap to 4 s makes it 10 s, which is too long.
TEST(DiskRules, HeavyDisk) {
    // The scores fit 50 plus a tenth of the MB/s, capped at 70: 10 gives 51, 80 gives 58, and 500
    // would give 100 but stops at 70. In the row with a cleared reading, samples 5 to 9 form the
    // 95 % stretch, and stretches containing sample 10 are left out.
    expect_answers({
        {"four busy samples: no stretch", Window(4).each(dbusy(100)), 0, {}},
        {"four samples at 80 MiB/s: throughput alone",
         Window(4).disk(80 * mib),
         0,
         {finding("Heavy disk activity", medium, 58, {"disk throughput averaged 80 MB/s"})}},
        {"five busy samples spanning 10 s do not qualify",
         Window(5, 2).each(dbusy(100)).disk(10 * mib).gap_after(3, 4),
         0,
         {}},
        {"five busy samples 2 s apart qualify",
         Window(5, 2).each(dbusy(100)).disk(10 * mib),
         0,
         {finding("Heavy disk activity", medium, 51,
                  {"disk throughput averaged 10 MB/s", "the disk was busy 100% of the time at its worst"})}},
        {"the worst stretch counts; one without a reading does not",
         Window(12).each(dbusy(50)).range(5, 10, dbusy(95)).at(10, [](Sample& s) { s.sensors.dbusy.reset(); }),
         0,
         {finding("Heavy disk activity", medium, 50,
                  {"disk throughput averaged 0 MB/s", "the disk was busy 95% of the time at its worst"})}},
        {"exactly 80 MiB/s scores 58, with the known top program's note",
         Window(10).disk(83'886'080).program("other", 1, 5 * mib).program("OneDrive.exe", 1, 10 * mib),
         0,
         {finding("Heavy disk activity", medium, 58,
                  {"disk throughput averaged 80 MB/s", "most I/O: OneDrive.exe at 10 MB/s"},
                  "OneDrive syncing. Pause it or move big working folders out.")}},
        {"just under 80 MiB/s", Window(10).disk(83'886'080 - 1024), 0, {}},
        {"the score stops at 70",
         Window(10).disk(500 * mib).program("dd", 0, 400 * mib, 0, 2),
         0,
         {finding("Heavy disk activity", medium, 70,
                  {"disk throughput averaged 500 MB/s", "most I/O: dd (2 processes) at 400 MB/s"})}},
    });
}

// Either latency or queue length can fire this rule. Latency needs more than two non-zero
// readings; with two, a 500 ms sample is reported as a brief stall instead. Once the slow-disk
// finding is there, the stall is not reported as well. A slow disk and heavy activity can appear
// together, the higher score first.
TEST(DiskRules, SlowDisk) {
    // The scores fit 54 plus a twentieth of the latency, capped at 64. One 500 ms and four 20 ms
    // samples average 580 / 5 = 116 ms, which gives 54 + 5.8 = 59.8. Without latency readings the
    // base of 54 remains.
    expect_answers({
        {"60 ms on average: slow, default advice for an unknown program",
         Window(10).disk(mib).each(dlat(60)).program("java", 1, mib),
         0,
         {finding("The disk was slow to respond", medium, 57,
                  {"disk requests took 60 ms on average (healthy is a few ms)", "only 1 MB/s was moving",
                   "most I/O: java at 1.0 MB/s"},
                  disk_advice)}},
        {"one 500 ms sample among 20 ms: severe on average, and so no disk stall",
         Window(5).each(dlat(20)).at(0, dlat(500)),
         0,
         {finding("The disk was slow to respond", high, 59.8f,
                  {"disk requests took 116 ms on average (healthy is a few ms)"}, disk_advice)}},
        {"latency score stops at 64; a known program's note is the advice",
         Window(10).disk(3 * mib).each(dlat(1000)).program("updatedb", 0, 2 * mib),
         0,
         {finding("The disk was slow to respond", high, 64,
                  {"disk requests took 1000 ms on average (healthy is a few ms)", "only 3 MB/s was moving",
                   "most I/O: updatedb at 2.0 MB/s"},
                  "The file-search database being rebuilt. It runs briefly and settles on its own.")}},
        {"zero latencies are ignored: two readings are not enough",
         Window(10).at(0, dlat(0)).at(1, dlat(80)).at(2, dlat(80)),
         0,
         {}},
        {"a long queue with fast requests: fired by the queue, latency still shown",
         Window(10).each(dq(5)).range(0, 3, dlat(10)),
         0,
         {finding("The disk was slow to respond", medium, 54.5f,
                  {"disk requests took 10 ms on average (healthy is a few ms)",
                   "average of 5.0 requests waiting in the queue"},
                  disk_advice)}},
        {"a queue of exactly 4 with no latency readings",
         Window(10).each(dq(4)),
         0,
         {finding("The disk was slow to respond", medium, 54, {"average of 4.0 requests waiting in the queue"},
                  disk_advice)}},
        {"two readings of 500 ms and no queue: no slow disk, a disk stall instead",
         Window(10).at(3, dlat(500)).at(6, dlat(500)),
         0,
         {finding("A brief disk stall around 22:13:26", medium, 44,
                  {"disk requests took 500 ms at 22:13:26 (healthy is a few ms)"},
                  "Run `tw why 22:13:26 --span 30s` to zoom in.")}},
        {"heavy and slow together",
         Window(10).disk(100 * mib).each(dlat(60)),
         0,
         {finding("Heavy disk activity", medium, 60, {"disk throughput averaged 100 MB/s"}),
          finding("The disk was slow to respond", medium, 57,
                  {"disk requests took 60 ms on average (healthy is a few ms)", "only 100 MB/s was moving"},
                  disk_advice)}},
    });
}

}  // namespace
