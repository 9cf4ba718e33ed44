// Window rules: CPU hogs and saturation, memory pressure, throttling, battery and heat.

#include <gtest/gtest.h>

#include "tw/rules.h"
#include "window_builder.h"

namespace {

using namespace twtest;
using tw::Confidence;
using tw::Finding;

// Throttling that is inferred without a cause carries this level, as do the standalone Battery
// Saver and empty battery findings.
constexpr auto low = Confidence::low;
// A hog from 25% up to just under 50% gets this level, and so does throttling once heat, Battery
// Saver or battery power explains it.
constexpr auto medium = Confidence::medium;
// Expected for a hog at 50% or more, and for memory pressure backed by swap use or heavy paging.
constexpr auto high = Confidence::high;

// Expected as the advice of the MsMpEng.exe row. Hogs with names the rules do not know are
// expected with no advice.
const std::string defender_note =
    "Windows Defender real-time scanning. Add project/build folders under Windows Security > Virus & threat "
    "protection > Exclusions.";
// Expected when vmmem is the largest memory user under sustained pressure, where it forms the
// whole advice with no zoom command after it.
const std::string vmmem_note =
    "WSL2 or a virtual machine holding memory. Limit it in .wslconfig, or run `wsl --shutdown`.";
// Goes with throttling blamed on heat. It differs from the advice for a hot machine that is not
// throttled by also asking to close programs, so the two texts cannot be merged.
const std::string heat_advice =
    "Check the fans and vents for dust, use a hard flat surface or a cooling pad, and close heavy background "
    "programs.";
// Shared by the throttling variant and the standalone Battery Saver finding, which are never both
// expected for one window.
const std::string saver_advice = "Turn Battery Saver off (set the power mode to Balanced) or plug in.";
// Expected for throttling on battery power with Battery Saver off, whether or not the charge is
// known.
const std::string battery_advice = "Plug in, and set the power mode to Performance.";
// Used when the sensor reads very hot but no slowdown was found, so it says nothing about
// background load.
const std::string hot_advice = "Check the fans and vents for dust, and use a hard flat surface or a cooling pad.";
// The title is the same at medium and high confidence; the confidence and the evidence lines carry
// the difference.
const std::string memory_title = "Memory pressure, the machine was short on RAM";
// Expected only where the slowdown was worked out from the clock against the best clock seen. A
// direct reading of the rated speed leaves this line out.
const std::string inferred = "inferred from clock speed only; can't tell heat from power limits";

// Sets the sensor temperature in °C. Without this call a sample has no temperature, and neither
// the heat variant nor the very hot finding can arise.
auto temp(float c) {
    return [=](Sample& s) { s.sensors.temp = c; };
}
// Sets the speed as a percentage of the rated maximum. When present it takes the place of the
// clock comparison.
auto fpct(float v) {
    return [=](Sample& s) { s.sensors.fpct = v; };
}
// Sets the paging rate in pages per second. Rows described as having no paging data leave this
// call out, because a low reading and a missing one lead to different answers.
auto pgo(float v) {
    return [=](Sample& s) { s.sensors.pgo = v; };
}
// Sets power source, charge and Battery Saver together, so a row cannot end up with a half-defined
// battery state. An empty charge means unknown, and the evidence then reads "running on battery"
// without a percentage.
auto on_battery(std::optional<std::uint8_t> batt, bool saver = false) {
    return [=](Sample& s) {
        s.sensors.ac = false;
        s.sensors.batt = batt;
        s.sensors.saver = saver;
    };
}
// Keeps the machine plugged in, so the rules for running on battery stay out of the way and the
// Battery Saver finding is tested by itself.
auto saver_on(std::uint8_t batt) {
    return [=](Sample& s) {
        s.sensors.ac = true;
        s.sensors.batt = batt;
        s.sensors.saver = true;
    };
}

// Hogs are ranked by their mean share of the window, and at most two are reported. Any hog
// suppresses the saturation finding, even at 96% CPU.
TEST(WindowRules, CpuHogsAndSaturation) {
    // The expected hog scores follow 60 + 0.4 × share, so 40% gives 76; the saturation scores
    // follow 55 + 0.2 × CPU, so 88% gives 72.6. A program at 80% in 3 of 10 samples averages 24%,
    // one below the hog mark. In the 0.5% row the top three are picked first and filtered
    // afterwards, which leaves a single program listed.
    expect_answers({
        {"hogs at 40, 30 and 26 %: the first two, no saturation",
         Window(10).cpu(96).program("a.exe", 40).program("c.exe", 26).program("b.exe", 30),
         0,
         {finding("a.exe was using a large share of the CPU", medium, 76,
                  {"averaged 40% of total CPU over the window", "whole machine averaged 96% CPU"}),
          finding("b.exe was using a large share of the CPU", medium, 72,
                  {"averaged 30% of total CPU over the window", "whole machine averaged 96% CPU"})}},
        {"a known hog of 3 processes at 55 %: its label, its note, high confidence",
         Window(10).cpu(70).program("MsMpEng.exe", 55, 0, 0, 3),
         0,
         {finding("MsMpEng.exe (3 processes) was using a large share of the CPU", high, 82,
                  {"averaged 55% of total CPU over the window", "whole machine averaged 70% CPU"}, defender_note)}},
        {"exactly 50 % is high, exactly 25 % a hog",
         Window(10).cpu(80).program("y", 25).program("x", 50),
         0,
         {finding("x was using a large share of the CPU", high, 80,
                  {"averaged 50% of total CPU over the window", "whole machine averaged 80% CPU"}),
          finding("y was using a large share of the CPU", medium, 70,
                  {"averaged 25% of total CPU over the window", "whole machine averaged 80% CPU"})}},
        {"a hog in 3 of 10 samples is judged by its window mean",
         Window(10).cpu(60).range(0, 3, [](Sample& s) { s.procs.push_back(prog("burst", 80)); }),
         0,
         {}},
        {"24 % program, 90 % machine: saturated, the three busiest listed",
         Window(10).cpu(90).program("d", 5).program("a", 24).program("c", 10).program("b", 20),
         0,
         {finding("CPU was saturated by many programs at once", medium, 73,
                  {"whole machine averaged 90% CPU", "a averaged 24%", "b averaged 20%", "c averaged 10%"})}},
        {"programs at 0.5 % or less among the first three are left out, no further ones",
         Window(10).cpu(88).program("a", 24, 0, 0, 2).program("b", 0.5f).program("c", 0.4f).program("d", 0.3f),
         0,
         {finding("CPU was saturated by many programs at once", medium, 72.6f,
                  {"whole machine averaged 88% CPU", "a (2 processes) averaged 24%"})}},
        {"saturated with no programs at all",
         Window(10).cpu(100),
         0,
         {finding("CPU was saturated by many programs at once", medium, 75, {"whole machine averaged 100% CPU"})}},
        {"just below saturation", Window(10).cpu(84.9f).program("a", 24), 0, {}},
    });
}

// Three inputs decide: how full memory is, how much swap is in use, and the paging peak, which may
// be low, high or unknown. At 92% the fill level is enough for a finding; at 85% it takes at least
// 1 GiB of swap as well.
TEST(WindowRules, MemoryPressure) {
    // The scores follow 58 + 0.2 × percent full, so 92% gives 76.4 whatever the confidence. Light
    // paging counts as evidence against pressure: at 85% with 2 GiB of swap a peak of 50 removes
    // the finding, while no reading leaves it at medium and a peak of 300 raises it to high.
    expect_answers({
        {"92 % with no paging data: medium, no paging line",
         Window(10).mem_pct(92).program("chrome", 3, 0, 6 * gib, 12).program("bash", 0, 0, gib),
         0,
         {finding(memory_title, medium, 76.4f,
                  {"memory averaged 92% full", "pagefile/swap in use averaged 0.0 GB",
                   "largest memory user: chrome (12 processes) at 6.0 GB"})}},
        {"92 % with 1 GiB of swap and no paging data: high",
         Window(10).mem_pct(92).swap(gib),
         0,
         {finding(memory_title, high, 76.4f, {"memory averaged 92% full", "pagefile/swap in use averaged 1.0 GB"})}},
        {"92 % with light paging: medium, says the effect may be small",
         Window(10).mem_pct(92).each(pgo(50)),
         0,
         {finding(memory_title, medium, 76.4f,
                  {"memory averaged 92% full", "pagefile/swap in use averaged 0.0 GB",
                   "no heavy paging was measured, so the real effect may be small"})}},
        {"85 %, 2 GiB swap, paging peak 50: nothing", Window(10).mem_pct(85).swap(2 * gib).each(pgo(50)), 0, {}},
        {"85 %, 2 GiB swap, no paging data: medium",
         Window(10).mem_pct(85).swap(2 * gib),
         0,
         {finding(memory_title, medium, 75, {"memory averaged 85% full", "pagefile/swap in use averaged 2.0 GB"})}},
        {"85 %, 2 GiB swap, paging peak 300: high, 1 MB/s, the known user's note",
         Window(10).mem_pct(85).swap(2 * gib).each(pgo(300)).program("vmmem", 1, 0, 6 * gib),
         0,
         {finding(memory_title, high, 75,
                  {"memory averaged 85% full", "pagefile/swap in use averaged 2.0 GB",
                   "largest memory user: vmmem at 6.0 GB", "the system was pushing up to 1 MB/s of memory out to disk"},
                  vmmem_note)}},
        {"85 % with just under 1 GiB of swap is not swapping", Window(10).mem_pct(85).swap(gib - mib), 0, {}},
        {"79 % with swap and paging: below the high mark", Window(10).mem_pct(79).swap(4 * gib).each(pgo(900)), 0, {}},
        {"a largest user with no memory is not shown",
         Window(10).mem_pct(95).program("idle", 1),
         0,
         {finding(memory_title, medium, 77, {"memory averaged 95% full", "pagefile/swap in use averaged 0.0 GB"})}},
    });
}

// Slowing down counts only while the CPU is at least 60% busy, since an idle processor lowers its
// clock anyway. The speed must be at or below 75%.
TEST(WindowRules, Throttling) {
    // Means skip samples without a reading. Five readings of 60 average 60%, not 30%, and a clock
    // of 0 is a missing value: counting it would give 1800 MHz and 45% instead of 2000 MHz and
    // 50%. A best clock of 0 gives nothing to compare with. The plain score follows 60 - 0.2 ×
    // speed, so 60% gives 48; heat or Battery Saver adds 8 and battery power adds 6.
    expect_answers({
        {"fpct mean 60 in some samples at 70 % busy: probable, no inferred line",
         Window(10).cpu(70).mhz(2000).range(0, 5, fpct(60)),
         4000,
         {finding("Probable CPU throttling", low, 48,
                  {"CPU was 70% busy", "CPU ran at 60% of its rated maximum speed"})}},
        {"no fpct, clock 2000 of best 4000: probable, inferred line",
         Window(10).cpu(70).mhz(2000).at(3, [](Sample& s) { s.mhz = 0; }),
         4000,
         {finding("Probable CPU throttling", low, 50,
                  {"CPU was 70% busy", "clock averaged 2000 MHz, 50% of the best seen (4000 MHz)", inferred})}},
        {"best clock 0 and no fpct: no clock measure", Window(10).cpu(70).mhz(2000), 0, {}},
        {"no clock at all", Window(10).cpu(70), 4000, {}},
        {"exactly 75 % of the rated speed",
         Window(10).cpu(60).each(fpct(75)),
         0,
         {finding("Probable CPU throttling", low, 45,
                  {"CPU was 60% busy", "CPU ran at 75% of its rated maximum speed"})}},
        {"76 % of the rated speed is not slowed", Window(10).cpu(70).each(fpct(76)), 0, {}},
        {"59 % busy is not busy enough", Window(10).cpu(59).each(fpct(50)), 0, {}},
        {"throttled at 95 °C: the heat variant and no very-hot finding",
         Window(10).cpu(70).each(fpct(60)).each(temp(95)),
         0,
         {finding("CPU throttling, likely from heat", medium, 56,
                  {"CPU was 70% busy", "CPU ran at 60% of its rated maximum speed", "temperature sensor averaged 95°C"},
                  heat_advice)}},
        {"throttled at 80 °C: not heat",
         Window(10).cpu(70).each(fpct(60)).each(temp(80)),
         0,
         {finding(
             "Probable CPU throttling", low, 48,
             {"CPU was 70% busy", "CPU ran at 60% of its rated maximum speed", "temperature sensor averaged 80°C"})}},
        {"throttled with Battery Saver on: that variant, no separate Battery Saver finding",
         Window(10).cpu(70).each(fpct(60)).each(on_battery(50, true)),
         0,
         {finding("CPU throttling, Battery Saver is limiting performance", medium, 56,
                  {"CPU was 70% busy", "CPU ran at 60% of its rated maximum speed", "Battery Saver was on"},
                  saver_advice)}},
        {"throttled on battery at 50 %",
         Window(10).cpu(70).each(fpct(60)).each(on_battery(50)),
         0,
         {finding("CPU throttling, likely battery power limits", medium, 54,
                  {"CPU was 70% busy", "CPU ran at 60% of its rated maximum speed", "running on battery at 50%"},
                  battery_advice)}},
        {"throttled on battery with no charge reading",
         Window(10).cpu(70).each(fpct(60)).each(on_battery(std::nullopt)),
         0,
         {finding("CPU throttling, likely battery power limits", medium, 54,
                  {"CPU was 70% busy", "CPU ran at 60% of its rated maximum speed", "running on battery"},
                  battery_advice)}},
    });
}

// These findings apply when throttling was not established. The Battery Saver and battery rows
// also need some load, so 29% CPU gives no finding, while the heat row is reported at 20%.
TEST(WindowRules, BatteryAndHeat) {
    // The scores here are fixed and do not move with the readings: 12% and 15% charge both give
    // 30. A charge of 15% is still nearly empty and 16% is not. With Battery Saver on at 12%, one
    // finding is expected instead of two, and the charge moves into its evidence.
    expect_answers({
        {"Battery Saver on at 35 % CPU",
         Window(10).cpu(35).each(saver_on(60)),
         0,
         {finding("Battery Saver was limiting performance", low, 38,
                  {"Battery Saver was on", "whole machine averaged 35% CPU", "battery at 60%"}, saver_advice)}},
        {"Battery Saver on below 30 % CPU", Window(10).cpu(20).each(saver_on(60)), 0, {}},
        {"on battery at 12 %",
         Window(10).cpu(35).each(on_battery(12)),
         0,
         {finding("Running on a nearly empty battery", low, 30,
                  {"battery averaged 12%", "not plugged in", "whole machine averaged 35% CPU"},
                  "The system cuts performance on a low battery. Plug in.")}},
        {"on battery at 15 %",
         Window(10).cpu(35).each(on_battery(15)),
         0,
         {finding("Running on a nearly empty battery", low, 30,
                  {"battery averaged 15%", "not plugged in", "whole machine averaged 35% CPU"},
                  "The system cuts performance on a low battery. Plug in.")}},
        {"on battery at 16 %", Window(10).cpu(35).each(on_battery(16)), 0, {}},
        {"on battery at 12 % below 30 % CPU", Window(10).cpu(29).each(on_battery(12)), 0, {}},
        {"on battery at 12 % with Battery Saver on: the Battery Saver finding instead",
         Window(10).cpu(35).each(on_battery(12, true)),
         0,
         {finding("Battery Saver was limiting performance", low, 38,
                  {"Battery Saver was on", "whole machine averaged 35% CPU", "battery at 12%"}, saver_advice)}},
        {"95 °C without throttling",
         Window(10).cpu(20).each(temp(95)),
         0,
         {finding("The machine was running very hot", low, 42,
                  {"temperature sensor averaged 95°C",
                   "the sensor is a system thermal zone, which may not be the CPU core itself"},
                  hot_advice)}},
        {"89 °C is not very hot", Window(10).cpu(20).each(temp(89)), 0, {}},
    });
}

}  // namespace
