#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tw/sensors.h"

namespace {

using tw::platform::CounterItem;
using tw::platform::PowerStatus;
using tw::sensors::PowerFields;

TEST(PowerFields, FromPowerStatus) {
    struct Case {
        const char* what;
        std::optional<PowerStatus> status;
        PowerFields want;
    };
    const Case cases[] = {
        {"the call failed", std::nullopt, {}},
        {"no system battery, even on mains", PowerStatus{1, 128, 255, 0}, {}},
        {"no system battery with other flag bits", PowerStatus{1, 128 | 8, 100, 1}, {}},
        {"on battery", PowerStatus{0, 0, 55, 0}, {false, 55, false}},
        {"plugged in, charging, saver on", PowerStatus{1, 8, 80, 1}, {true, 80, true}},
        {"mains state unknown: charge and saver still read", PowerStatus{255, 0, 40, 1}, {std::nullopt, 40, true}},
        {"full charge is kept", PowerStatus{1, 0, 100, 0}, {true, 100, false}},
        {"unknown charge is absent", PowerStatus{1, 0, 255, 0}, {true, std::nullopt, false}},
        {"101 is no percentage", PowerStatus{1, 0, 101, 0}, {true, std::nullopt, false}},
        {"only bit 0 is Battery Saver", PowerStatus{0, 0, 20, 2}, {false, 20, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::sensors::power_fields(c.status), c.want) << c.what;
}

TEST(BusiestDisk, IdleInstances) {
    struct Case {
        const char* what;
        std::vector<CounterItem> idle;
        std::optional<float> want;
    };
    const Case cases[] = {
        {"no instances", {}, std::nullopt},
        {"only the total", {{"_Total", 10}}, std::nullopt},
        {"the total is skipped whatever its case", {{"_TOTAL", 0}, {"0 C:", 80}}, 20.0f},
        {"the busiest disk wins", {{"0 C:", 90}, {"1 D:", 25}, {"_Total", 57.5}}, 75.0f},
        {"0 % idle is 100 % busy", {{"0 C:", 0}}, 100.0f},
        {"idle above 100 is 0 % busy", {{"0 C:", 130}}, 0.0f},
        {"idle below 0 is capped at 100 % busy", {{"0 C:", -20}}, 100.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::sensors::busiest_disk(c.idle), c.want) << c.what;
}

TEST(HottestZone, TenthsOfKelvinThenKelvin) {
    struct Case {
        const char* what;
        std::vector<double> tenths;
        std::vector<double> kelvin;
        std::optional<float> want;
    };
    const Case cases[] = {
        {"nothing", {}, {}, std::nullopt},
        {"the hotter of two zones", {2982, 3731}, {}, 99.95f},
        {"a 0 K zone is ignored", {0, 3000}, {}, 26.85f},
        {"a lone 0 K zone: absent, and kelvin is not consulted", {0}, {350}, std::nullopt},
        {"values above 130 C do not count", {4100, 3100}, {}, 36.85f},
        {"kelvin only when no tenths value at all", {}, {300, 320}, 46.85f},
        {"kelvin outside the window", {}, {200, 500}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = tw::sensors::hottest_zone(c.tenths, c.kelvin);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (got) {
            EXPECT_FLOAT_EQ(*got, *c.want) << c.what;
        }
    }
}

TEST(GpuLoad, EngineInstances) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<CounterItem> items;
        std::optional<float> want;
    };
    const Case cases[] = {
        {"no instances", {}, std::nullopt},
        {"two processes on one adapter, 3D and 3d, add up and are capped",
         {{"pid_1200_luid_0x00000000_0x0000D1E5_phys_0_eng_0_engtype_3D", 40},
          {"pid_3400_luid_0x00000000_0x0000D1E5_phys_0_eng_0_engtype_3d", 70}},
         100.0f},
        {"a name without engtype_ never counts", {{"pid_1_luid_0x0_0x1_phys_0_eng_0", 50}}, std::nullopt},
        {"a name without luid_ never counts", {{"pid_1_phys_0_eng_0_engtype_3D", 50}}, std::nullopt},
        {"engine types are apart; the busiest wins",
         {{"luid_0x0_0x1_phys_0_eng_0_engtype_3D", 30}, {"luid_0x0_0x1_phys_0_eng_1_engtype_Copy", 45}}, 45.0f},
        {"adapters are apart",
         {{"luid_0x0_0x1_phys_0_eng_0_engtype_3D", 30}, {"luid_0x0_0x2_phys_0_eng_0_engtype_3D", 20}}, 30.0f},
        {"negative and not-a-number values add 0",
         {{"luid_0x0_0x1_phys_0_engtype_3D", -10}, {"luid_0x0_0x1_phys_0_engtype_3D", nan},
          {"luid_0x0_0x1_phys_0_engtype_3D", 12.5}},
         12.5f},
        {"a counting instance at 0 gives 0, not absent", {{"luid_0x0_0x1_phys_0_engtype_VideoDecode", 0}}, 0.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::sensors::gpu_load(c.items), c.want) << c.what;
}

TEST(ThrottleBits, ReasonMask) {
    struct Case {
        std::uint64_t mask;
        std::uint8_t want;
    };
    const Case cases[] = {
        {0x0, 0},  {0x1, 0},  // GPU idle only: present, no reason
        {0x20, 1}, {0x40, 1}, {0x04, 2}, {0x80, 2}, {0x08, 4},
        {0x2 | 0x10 | 0x100, 0},  // application clocks, sync boost, display clock
        {0x20 | 0x80 | 0x08, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::sensors::throttle_bits(c.mask).bits, c.want) << c.mask;
}

}  // namespace
