/*
 * These tests write small /proc and /sys files into a FakeTree, point the sensor readers at its
 * root and compare the results with figures worked out by hand. The first groups drive one reader
 * at a time and pass its raw result to the matching tw::sensors function, which makes the reported
 * value from it. The later groups open tw::Sensors as a whole with a clock moved by hand, so rates
 * do not depend on real time. Files are often rewritten between two reads of one object, to check
 * that it picks up the change.
 */
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tree.h"
#include "tw/platform/sensor_sources.h"
#include "tw/sensors.h"

namespace {

using tw::platform::PowerStatus;
using tw::test::FakeTree;
using namespace std::chrono_literals;

// Each attribute becomes one file ending in a newline, as in sysfs. Attributes left out have no
// file, so readers are also tested without scope, status or present.
void add_supply(const FakeTree& t, const std::string& name,
                std::initializer_list<std::pair<const char*, const char*>> attrs) {
    for (const auto& [k, v] : attrs) t.write("/sys/class/power_supply/" + name + "/" + k, std::string(v) + "\n");
}

TEST(PowerSupplies, LaptopOnBattery) {
    FakeTree t;
    add_supply(t, "AC", {{"type", "Mains"}, {"online", "0"}});
    add_supply(t, "BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "55"}, {"present", "1"}});
    tw::platform::PowerSupplies p(t.root());
    auto f = tw::sensors::power_fields(p.read());
    EXPECT_EQ(f, (tw::sensors::PowerFields{false, 55, false}));

    // Plugged in later, and the power-saving profile switched on.
    t.write("/sys/class/power_supply/AC/online", "1\n");
    // The reader p stays the same object, so its next read has to pick up the new contents and
    // also a profile file that did not exist when it was built.
    t.write("/sys/class/power_supply/BAT0/status", "Charging\n");
    t.write("/sys/firmware/acpi/platform_profile", "low-power\n");
    auto s = p.read();
    EXPECT_EQ(s, (PowerStatus{true, true, 55, true}));
    EXPECT_EQ(tw::sensors::power_fields(s), (tw::sensors::PowerFields{true, 55, true}));
}

TEST(PowerSupplies, BatterySaverFromPowerProfilesDaemon) {
    FakeTree t;
    add_supply(t, "BAT0", {{"type", "Battery"}, {"capacity", "70"}});
    t.write("/var/lib/power-profiles-daemon/state.ini", "[State]\nDriver=placeholder\nProfile=power-saver\n");
    tw::platform::PowerSupplies p(t.root());
    // No mains supply: the line state is unknown, the battery still reads.
    EXPECT_EQ(tw::sensors::power_fields(p.read()), (tw::sensors::PowerFields{std::nullopt, 70, true}));
    t.write("/var/lib/power-profiles-daemon/state.ini", "[State]\nProfile=balanced\n");
    EXPECT_EQ(tw::sensors::power_fields(p.read()).saver, false);
}

// The raw status differs between the cases: a missing folder gives no value, an empty one a
// default status, and a desktop reports its mains supply. power_fields reduces them all to
// nothing, so without a system battery even a known line state is dropped.
TEST(PowerSupplies, NoSystemBatteryMeansAllAbsent) {
    struct Case {
        const char* what;
        void (*build)(const FakeTree&);
        std::optional<PowerStatus> want;
    };
    const Case cases[] = {
        {"a device-scope battery alone",
         [](const FakeTree& t) {
             add_supply(t, "hid-mouse-battery", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "40"}});
         },
         PowerStatus{}},
        {"a desktop on mains",
         [](const FakeTree& t) {
             add_supply(t, "AC", {{"type", "Mains"}, {"online", "1"}});
         },
         PowerStatus{true, false, std::nullopt, false}},
        {"an empty folder", [](const FakeTree& t) { t.mkdir("/sys/class/power_supply"); }, PowerStatus{}},
        {"no folder at all", [](const FakeTree&) {}, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeTree t;
        c.build(t);
        tw::platform::PowerSupplies p(t.root());
        const auto s = p.read();
        EXPECT_EQ(s, c.want) << c.what;
        EXPECT_EQ(tw::sensors::power_fields(s), tw::sensors::PowerFields{}) << c.what;
    }
}

TEST(PowerSupplies, BatteriesComeAndGoAndTwoReadAsOne) {
    FakeTree t;
    add_supply(t, "BAT0",
               {{"type", "Battery"},
                {"scope", "System"},
                {"capacity", "100"},
                {"energy_now", "30000000"},
                {"energy_full", "30000000"}});
    tw::platform::PowerSupplies p(t.root());
    EXPECT_EQ(p.read()->charge_percent, 100);
    // A smaller second battery nearly empty: weighted by what each holds, not averaged.
    add_supply(t, "BAT1",
               {{"type", "Battery"}, {"capacity", "10"}, {"energy_now", "1000000"}, {"energy_full", "10000000"}});
    // (30 + 1) / (30 + 10) is 77.5 %, rounded to 78. A plain mean of 100 and 10 would give 55.
    EXPECT_EQ(p.read()->charge_percent, 78);  // 31 of 40 Wh
    t.remove("/sys/class/power_supply/BAT1");
    EXPECT_EQ(p.read()->charge_percent, 100);
    t.remove("/sys/class/power_supply/BAT0");
    // Removing BAT0 leaves the power_supply folder itself, so the read still has a value, the
    // default status, and not nullopt as when the folder is missing.
    EXPECT_EQ(p.read(), PowerStatus{});
}

// Fields after the name: reads merged sectors ms, writes merged sectors ms, in-flight, io ms,
// weighted ms, discards..., flushes...
const char* diskstats_before =
    "   7       0 loop0 500 0 4000 90 0 0 0 0 0 80 90 0 0 0 0 0 0\n"
    " 253       0 zram0 100 0 800 5 900 0 7200 50 0 40 55 0 0 0 0 0 0\n"
    " 259       0 nvme0n1 1000 10 80000 2000 3000 20 240000 6000 0 5000 8000 0 0 0 0 100 50\n"
    " 259       1 nvme0n1p1 900 10 70000 1900 2900 20 230000 5900 0 4900 7900 0 0 0 0 0 0\n"
    "   8       0 sda 10 0 80 10 0 0 0 0 0 10 10\n";
// Here nvme0n1 gains 200 transfers, 800 ms of transfer time, 500 ms busy and 1600 ms weighted. Its
// partition gains the same, so counting it too would double the queue. loop0 and zram0 gain 1900
// busy ms each, which over 2 s would be 95 % and hide the real disk. The sda line is shorter,
// without discard and flush fields.
const char* diskstats_after = "   7       0 loop0 9500 0 76000 9090 0 0 0 0 0 1980 9090 0 0 0 0 0 0\n"
                              " 253       0 zram0 100 0 800 5 90000 0 720000 5050 0 1940 5055 0 0 0 0 0 0\n"
                              " 259       0 nvme0n1 1100 10 88000 2300 3100 20 248000 6500 2 5500 9600 0 0 0 0 100 50\n"
                              " 259       1 nvme0n1p1 1000 10 78000 2200 3000 20 238000 6400 2 5400 9500 0 0 0 0 0 0\n"
                              "   8       0 sda 10 0 80 10 0 0 0 0 0 10 10\n";

// The device entry is what sets the physical disks apart here: loop0 and zram0 have a folder in
// /sys/block but no such entry, and the partition nvme0n1p1 has no folder there.
void physical_disks(const FakeTree& t) {
    t.mkdir("/sys/block/nvme0n1/device");
    t.mkdir("/sys/block/sda/device");
    t.mkdir("/sys/block/loop0");
    t.mkdir("/sys/block/zram0");
}

TEST(DiskStats, PhysicalDisksOnlyAndTheirFigures) {
    FakeTree t;
    physical_disks(t);
    t.write("/proc/diskstats", diskstats_before);
    tw::platform::DiskStats d(t.root());
    std::vector<tw::platform::DiskCounters> before, after;
    ASSERT_TRUE(d.read(before));
    t.write("/proc/diskstats", diskstats_after);
    ASSERT_TRUE(d.read(after));

    std::vector<std::string> names;
    for (const auto& x : after) names.push_back(x.name);
    EXPECT_EQ(names, (std::vector<std::string>{"nvme0n1", "sda"}));  // no loop, zram or partition

    // Over 2 s: nvme0n1 weighted 1600 ms -> queue 0.8; 200 transfers in 800 ms -> 4 ms each;
    // 500 ms busy -> 25 % busy; sda idle.
    const auto f = tw::platform::disk_figures(before, after, 2.0);
    ASSERT_TRUE(f.queue && f.sec_per_transfer);
    EXPECT_DOUBLE_EQ(*f.queue, 0.8);
    EXPECT_DOUBLE_EQ(*f.sec_per_transfer, 0.004);
    EXPECT_EQ(f.busy, (std::vector<double>{25.0, 0.0}));
    EXPECT_EQ(tw::sensors::busiest_disk(f.busy), 25.0f);
}

TEST(DiskStats, EdgesOfTheInterval) {
    using tw::platform::DiskCounters;
    const std::vector<DiskCounters> none;
    const std::vector<DiskCounters> a = {{"sda", 10, 10, 100, 100, 1000, 2000}};
    // No transfer at all: 0 ms per transfer, not absent.
    auto same = tw::platform::disk_figures(a, a, 1.0);
    EXPECT_EQ(same.sec_per_transfer, 0.0);
    EXPECT_EQ(same.queue, 0.0);
    // A disk without an earlier snapshot gives no figures yet; no time gives none either.
    EXPECT_FALSE(tw::platform::disk_figures(none, a, 1.0).queue);
    EXPECT_FALSE(tw::platform::disk_figures(a, a, 0.0).queue);
    // The kernel's 32-bit time fields wrap; a device that came back with small counters does not
    // count as a huge interval.
    const std::vector<DiskCounters> near_wrap = {{"sda", 10, 10, 100, 100, 4294967000ULL, 4294967000ULL}};
    // The last two counters are busy and weighted milliseconds. Up to the wrap at 2^32 =
    // 4294967296 there are 296 ms left, so busy time is 296 + 200 = 496 ms, 49.6 % of one second,
    // and weighted time is 296 + 796 = 1092 ms, a queue of 1.092.
    const std::vector<DiskCounters> wrapped = {{"sda", 10, 10, 100, 100, 200, 796}};
    auto w = tw::platform::disk_figures(near_wrap, wrapped, 1.0);
    EXPECT_DOUBLE_EQ(*w.queue, 1.092);
    EXPECT_FLOAT_EQ(*tw::sensors::busiest_disk(w.busy), 49.6f);
    // Weighted time falls from 2000 to 10. Taken as a wrap, that would be nearly 2^32 ms within
    // one second, a queue of about 4.3 million, so the drop has to count as 0.
    const std::vector<DiskCounters> reset = {{"sda", 1, 1, 5, 5, 10, 10}};
    auto r = tw::platform::disk_figures(a, reset, 1.0);
    EXPECT_EQ(r.queue, 0.0);
    EXPECT_EQ(r.sec_per_transfer, 0.0);
}

TEST(Temperatures, ZonesThenHwmon) {
    FakeTree t;
    // The kernel gives millidegrees, so 25050 reads as 25.05 degrees. The hwmon name and the
    // cooling device are neighbours that must not be taken for temperatures.
    t.write("/sys/class/hwmon/hwmon0/temp1_input", "85000\n");
    t.write("/sys/class/hwmon/hwmon0/name", "coretemp\n");
    t.write("/sys/class/thermal/thermal_zone0/temp", "25050\n");
    t.write("/sys/class/thermal/thermal_zone1/temp", "99950\n");
    t.write("/sys/class/thermal/cooling_device0/cur_state", "0\n");
    {
        tw::platform::Temperatures temps(t.root());
        std::vector<double> zones, hwmon;
        temps.read(zones, hwmon);
        EXPECT_EQ(zones, (std::vector<double>{25.05, 99.95}));
        EXPECT_TRUE(hwmon.empty());  // not read while a zone answers
        EXPECT_FLOAT_EQ(*tw::sensors::hottest_zone(zones, hwmon), 99.95f);
    }
    // Zones that cannot be read leave the hwmon inputs to answer.
    t.remove("/sys/class/thermal/thermal_zone0/temp");
    t.remove("/sys/class/thermal/thermal_zone1/temp");
    // The zone folders still exist without their temp files, so the choice of hwmon has to rest on
    // values read, not on folders found.
    tw::platform::Temperatures temps(t.root());
    std::vector<double> zones, hwmon;
    temps.read(zones, hwmon);
    EXPECT_TRUE(zones.empty());
    EXPECT_EQ(hwmon, (std::vector<double>{85.0}));
    EXPECT_FLOAT_EQ(*tw::sensors::hottest_zone(zones, hwmon), 85.0f);
}

TEST(DrmGpuBusy, OneFigurePerCard) {
    FakeTree t;
    t.write("/sys/class/drm/card0/device/gpu_busy_percent", "42\n");
    t.write("/sys/class/drm/card1/device/gpu_busy_percent", "7\n");
    t.write("/sys/class/drm/card0-HDMI-A-1/device/gpu_busy_percent", "99\n");  // a connector, not a card
    t.write("/sys/class/drm/card2/device/vendor", "0x8086\n");                 // a card without the figure
    tw::platform::DrmGpuBusy gpu(t.root());
    auto busy = gpu.read();
    EXPECT_EQ(std::vector<double>(busy.begin(), busy.end()), (std::vector<double>{42, 7}));
    EXPECT_EQ(tw::sensors::gpu_load(busy), 42.0f);

    // A card whose figure cannot be read this time drops out of this read only.
    t.write("/sys/class/drm/card0/device/gpu_busy_percent", "busy\n");
    busy = gpu.read();
    EXPECT_EQ(std::vector<double>(busy.begin(), busy.end()), (std::vector<double>{7}));
    t.write("/sys/class/drm/card1/device/gpu_busy_percent", "\n");
    // card0 still holds text and card1 now only a newline, so no card gives a figure. gpu_load
    // turns the empty list into an absent value, not into 0 % load.
    EXPECT_TRUE(gpu.read().empty());
    EXPECT_FALSE(tw::sensors::gpu_load(gpu.read()));
    // A failed read must not strike a card off: the same source reads card0 again once its file
    // holds a number.
    t.write("/sys/class/drm/card0/device/gpu_busy_percent", "3\n");
    busy = gpu.read();
    EXPECT_EQ(std::vector<double>(busy.begin(), busy.end()), (std::vector<double>{3}));
}

TEST(CpuFreqShare, BaseFrequencyOrAbsent) {
    FakeTree t;
    for (int i = 0; i < 2; ++i) {
        const std::string d = "/sys/devices/system/cpu/cpu" + std::to_string(i) + "/cpufreq/";
        t.write(d + "base_frequency", "2000000\n");
        t.write(d + "cpuinfo_max_freq", "4800000\n");
        // cpu0 runs at 3.0 GHz on a base of 2.0, 150 %, and cpu1 at its base, 100 %, so the share
        // is 125 %. Measured against the 4.8 GHz maximum it would be about 52 %.
        t.write(d + "scaling_cur_freq", i == 0 ? "3000000\n" : "2000000\n");
    }
    tw::platform::CpuFreqShare share(t.root());
    EXPECT_DOUBLE_EQ(*share.read(), 125.0);  // above 100: not clamped, never over the boost maximum

    FakeTree no_base;
    no_base.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "3000000\n");
    no_base.write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4800000\n");
    // Without a base frequency the share is absent. Using cpuinfo_max_freq in its place would give
    // 62.5 %, a figure on another scale.
    EXPECT_FALSE(tw::platform::CpuFreqShare(no_base.root()).read());
}

// ------------------------------------------------------------ Sensors as a whole

tw::SourceOptions options(const FakeTree& t, tw::test::ManualClock& clock, std::string nvml = "libtw-no-such-nvml.so") {
    // clock.fn() captures the clock's address, so the ManualClock has to outlive the Sensors
    // opened with these options. The default library name keeps NVML out of tests that do not ask
    // for it.
    return tw::SourceOptions{t.root(), clock.fn(), std::move(nvml)};
}

TEST(Sensors, EmptyMachineReadsAllAbsent) {
    FakeTree t;
    tw::test::ManualClock clock;
    auto s = tw::Sensors::open(options(t, clock));
    // One second passes, so that absent rates come from the absent files and not from an interval
    // of zero length.
    clock.t += 1s;
    EXPECT_EQ(s.read(), tw::SensorReading{});
    EXPECT_FALSE(s.has_nvml());
    EXPECT_FALSE(s.nvidia_gpu_name());
}

TEST(Sensors, RatesCoverTheTimeSinceThePreviousRead) {
    FakeTree t;
    physical_disks(t);
    t.write("/proc/diskstats", diskstats_before);
    t.write("/proc/vmstat", "nr_free_pages 1000\npswpin 5\npswpout 1000\npgfault 77\n");
    tw::test::ManualClock clock;
    // Opening takes the first snapshot of the counters, so the first read already has something to
    // compare with.
    auto s = tw::Sensors::open(options(t, clock));

    t.write("/proc/diskstats", diskstats_after);
    t.write("/proc/vmstat", "nr_free_pages 1000\npswpin 5\npswpout 1256\npgfault 77\n");
    clock.t += 2s;
    auto r = s.read();
    // The disk figures match the DiskStats test, except that dlat is in milliseconds: 0.004 s
    // becomes 4. pgo is the growth of pswpout per second: 1256 - 1000 = 256 pages over 2 s gives
    // 128.
    EXPECT_FLOAT_EQ(*r.dq, 0.8f);
    EXPECT_FLOAT_EQ(*r.dlat, 4.0f);
    EXPECT_FLOAT_EQ(*r.dbusy, 25.0f);
    EXPECT_FLOAT_EQ(*r.pgo, 128.0f);

    // Nothing moved in the next second.
    clock.t += 1s;
    // Each read has to replace the stored snapshot. Compared with the one from opening, these
    // figures would still be above zero.
    r = s.read();
    EXPECT_FLOAT_EQ(*r.dq, 0.0f);
    EXPECT_FLOAT_EQ(*r.dlat, 0.0f);
    EXPECT_FLOAT_EQ(*r.dbusy, 0.0f);
    EXPECT_FLOAT_EQ(*r.pgo, 0.0f);
}

// Power, temperature, clock share and GPU load as a laptop's files give them; the rate figures
// are the test above.
TEST(Sensors, LaptopReadsItsFiles) {
    FakeTree t;
    add_supply(t, "AC", {{"type", "Mains"}, {"online", "0"}});
    add_supply(t, "BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "55"}});
    t.write("/sys/firmware/acpi/platform_profile", "low-power\n");
    t.write("/sys/class/thermal/thermal_zone0/temp", "25050\n");
    t.write("/sys/class/thermal/thermal_zone1/temp", "99950\n");
    t.write("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", "2000000\n");
    t.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "3000000\n");
    t.write("/sys/class/drm/card0/device/gpu_busy_percent", "42\n");
    t.write("/sys/class/drm/card1/device/gpu_busy_percent", "7\n");
    tw::test::ManualClock clock;
    auto s = tw::Sensors::open(options(t, clock));
    clock.t += 1s;
    // Starts with every field absent, so the comparison also fails if a source without files, such
    // as the disks, reports a value.
    tw::SensorReading want;
    want.ac = false;
    want.batt = 55;
    want.saver = true;
    want.temp = 99.95f;
    want.fpct = 150.0f;
    want.gpu = 42.0f;
    EXPECT_EQ(s.read(), want);
}

TEST(Sensors, GpuSourceIsRebuiltOnEveryThirtiethRead) {
    FakeTree t;
    tw::test::ManualClock clock;
    auto s = tw::Sensors::open(options(t, clock));
    // A card that appears after opening is found by the source built on read 30, used from 31.
    t.write("/sys/class/drm/card0/device/gpu_busy_percent", "42\n");
    t.write("/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    for (int i = 1; i <= 30; ++i) {
        clock.t += 1s;
        EXPECT_FALSE(s.read().gpu) << "read " << i;
    }
    clock.t += 1s;
    EXPECT_EQ(s.read().gpu, 42.0f);
    t.write("/sys/class/drm/card0/device/gpu_busy_percent", "7\n");
    clock.t += 1s;
    EXPECT_EQ(s.read().gpu, 7.0f);
    // A card that went away is dropped by the source built on read 60.
    t.remove("/sys/class/drm/card0");
    for (int i = 33; i <= 60; ++i) {
        clock.t += 1s;
        s.read();
    }
    clock.t += 1s;
    EXPECT_FALSE(s.read().gpu);
}

// The stand-in library's controls, looked up in the same loaded copy the sensors use.
struct FakeNvml {
    // Loading the same library again gives the same copy with a higher use count, so settings made
    // here reach the sensors. This handle also keeps the library and its shutdown counter loaded
    // after a Sensors has let go of it.
    void* handle = ::dlopen(TW_FAKE_NVML, RTLD_NOW | RTLD_LOCAL);
    using configure_fn = void (*)(int, int, unsigned, unsigned long long, const char*);
    using shutdowns_fn = int (*)();
    ~FakeNvml() {
        if (handle) ::dlclose(handle);
    }
    // Has to be called before Sensors::open, because the init result decides there whether a
    // session starts. A nonzero init makes it fail.
    void configure(int init, int devices, unsigned temp, unsigned long long mask, const char* name) {
        reinterpret_cast<configure_fn>(::dlsym(handle, "fake_nvml_configure"))(init, devices, temp, mask, name);
    }
    int shutdowns() { return reinterpret_cast<shutdowns_fn>(::dlsym(handle, "fake_nvml_shutdowns"))(); }
};

TEST(Sensors, NvidiaLibrary) {
    FakeNvml fake;
    ASSERT_NE(fake.handle, nullptr) << ::dlerror();
    FakeTree t;
    tw::test::ManualClock clock;
    struct Case {
        const char* what;
        int init, devices;
        unsigned temp;
        unsigned long long mask;
        const char* name;
        bool session;
        std::optional<float> gtemp;
        std::optional<tw::GpuThrottleBits> gthr;
        std::optional<std::string> gpu_name;
    };
    // An idle GPU gives throttle bits of 0, which is a reading, while a missing device gives none.
    // The two mask bits 0x20 and 0x04 come out as 3. An invalid name is dropped alone and the
    // temperature stays.
    const Case cases[] = {
        {"a GPU idle only", 0, 1, 64, 0x1, "NVIDIA GeForce RTX 4070", true, 64.0f, tw::GpuThrottleBits{0},
         "NVIDIA GeForce RTX 4070"},
        {"hot and power capped", 0, 1, 87, 0x20 | 0x04, "GPU", true, 87.0f, tw::GpuThrottleBits{3}, "GPU"},
        {"device 0 missing", 0, 0, 50, 0x20, "GPU", true, std::nullopt, std::nullopt, std::nullopt},
        {"name not valid UTF-8", 0, 1, 50, 0, "bad \xff name", true, 50.0f, tw::GpuThrottleBits{0}, std::nullopt},
        {"initialisation fails", 9, 1, 50, 0x20, "GPU", false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        fake.configure(c.init, c.devices, c.temp, c.mask, c.name);
        const int before = fake.shutdowns();
        {
            auto s = tw::Sensors::open(options(t, clock, TW_FAKE_NVML));
            EXPECT_EQ(s.has_nvml(), c.session) << c.what;
            clock.t += 1s;
            auto r = s.read();
            EXPECT_EQ(r.gtemp, c.gtemp) << c.what;
            EXPECT_EQ(r.gthr, c.gthr) << c.what;
            EXPECT_EQ(s.nvidia_gpu_name(), c.gpu_name) << c.what;
            EXPECT_FALSE(r.temp) << c.what;  // the other readings are unaffected
        }
        // A session without any device still has to be shut down once, but a failed initialisation
        // must not be followed by a shutdown.
        EXPECT_EQ(fake.shutdowns() - before, c.session ? 1 : 0) << c.what;  // ended with the Sensors
    }
}

}  // namespace
