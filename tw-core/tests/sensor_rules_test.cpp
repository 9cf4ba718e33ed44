/*
 * Checks the rules that turn raw platform figures into sensor values, using plain numbers instead
 * of devices. The rules mostly decide between a value and none: what is out of range may be
 * capped, skipped or make the result absent, and the choice differs from sensor to sensor. Each
 * test is a table of independent rows.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tw/sensors.h"

namespace {

using tw::platform::PowerStatus;
using tw::sensors::PowerFields;

// Without a system battery nothing is reported, even if the status carries a charge. With one,
// each field stands alone: an unknown mains state does not hide the charge, and a charge of 101 is
// dropped, not capped to 100, while the mains state stays.
TEST(PowerFields, FromPowerStatus) {
    struct Case {
        const char* what;
        std::optional<PowerStatus> status;
        PowerFields want;
    };
    // PowerStatus{on_mains, system_battery, charge_percent, saver}
    const Case cases[] = {
        {"the status could not be read", std::nullopt, {}},
        {"no system battery, even on mains", PowerStatus{true, false, std::nullopt, false}, {}},
        {"no system battery, whatever else the status says", PowerStatus{true, false, 100, true}, {}},
        {"on battery", PowerStatus{false, true, 55, false}, {false, 55, false}},
        {"plugged in, saver on", PowerStatus{true, true, 80, true}, {true, 80, true}},
        {"mains state unknown: charge and saver still read",
         PowerStatus{std::nullopt, true, 40, true},
         {std::nullopt, 40, true}},
        {"full charge is kept", PowerStatus{true, true, 100, false}, {true, 100, false}},
        {"unknown charge is absent", PowerStatus{true, true, std::nullopt, false}, {true, std::nullopt, false}},
        {"101 is no percentage", PowerStatus{true, true, 101, false}, {true, std::nullopt, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::sensors::power_fields(c.status), c.want) << c.what;
}

// Numbers are clamped to 0 to 100, but not-a-number is skipped, so a list holding nothing else
// gives no value. gpu_load differs here by counting such a figure as 0.
TEST(BusiestDisk, BusyPerDisk) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<double> busy;
        std::optional<float> want;
    };
    const Case cases[] = {
        {"no disks", {}, std::nullopt},
        {"the busiest disk wins", {10, 75}, 75.0f},
        {"busy all the time is 100 %", {100}, 100.0f},
        {"below 0 is 0 %", {-30}, 0.0f},
        {"above 100 is capped at 100 %", {120}, 100.0f},
        {"a figure that is not a number is skipped", {nan, 40}, 40.0f},
        {"no figure but one that is not a number", {nan}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::sensors::busiest_disk(c.busy), c.want) << c.what;
}

// Values from 10 to 130 C count, both ends included. Whether hwmon is used depends on the zone
// list being empty, not on its having a usable value: a lone zone at -273.15 gives no result
// although hwmon offers 76.85.
TEST(HottestZone, ZonesThenHwmon) {
    struct Case {
        const char* what;
        std::vector<double> zones;
        std::vector<double> hwmon;
        std::optional<float> want;
    };
    const Case cases[] = {
        {"nothing", {}, {}, std::nullopt},
        {"the hotter of two zones", {25.05, 99.95}, {}, 99.95f},
        {"a 0 K zone is ignored", {-273.15, 26.85}, {}, 26.85f},
        {"a lone 0 K zone: absent, and hwmon is not consulted", {-273.15}, {76.85}, std::nullopt},
        {"values above 130 C do not count", {136.85, 36.85}, {}, 36.85f},
        {"both ends of the window count", {10, 130}, {}, 130.0f},
        {"just outside both ends", {9.99, 130.01}, {}, std::nullopt},
        {"hwmon only when no zone value at all", {}, {26.85, 46.85}, 46.85f},
        {"hwmon outside the window", {}, {-73.15, 226.85}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = tw::sensors::hottest_zone(c.zones, c.hwmon);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (got) {
            // Compared with a tolerance because the inputs are doubles such as 99.95 and the
            // result is a float.
            EXPECT_FLOAT_EQ(*got, *c.want) << c.what;
        }
    }
}

// One card is enough for a value, so {-10} gives 0 and only an empty list gives none. Cards are
// not added up: 30 and 45 give 45, not 75.
TEST(GpuLoad, BusyPerCard) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<double> cards;
        std::optional<float> want;
    };
    const Case cases[] = {
        {"no cards", {}, std::nullopt},
        {"above 100 is capped", {110}, 100.0f},
        {"cards are apart; the busiest wins", {30, 45}, 45.0f},
        {"the busiest wins wherever it is", {30, 20}, 30.0f},
        {"negative and not-a-number figures count as 0", {-10, nan, 12.5}, 12.5f},
        {"a card at 0 gives 0, not absent", {0}, 0.0f},
        {"a card with only a negative figure gives 0, not absent", {-10}, 0.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::sensors::gpu_load(c.cards), c.want) << c.what;
}

// Several reasons share one result bit: 0x20 and 0x40 give 1, 0x04 and 0x80 give 2, and 0x08 gives
// 4. Other bits in these rows are ignored, so 0x20 | 0x80 | 0x08 becomes 1 + 2 + 4 = 7.
TEST(ThrottleBits, ReasonMask) {
    struct Case {
        std::uint64_t mask;
        std::uint8_t want;
    };
    const Case cases[] = {
        {0x0, 0},
        {0x1, 0},  // GPU idle only: present, no reason
        {0x20, 1},
        {0x40, 1},
        {0x04, 2},
        {0x80, 2},
        {0x08, 4},
        {0x2 | 0x10 | 0x100, 0},  // application clocks, sync boost, display clock
        {0x20 | 0x80 | 0x08, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(tw::sensors::throttle_bits(c.mask).bits, c.want) << c.mask;
}

}  // namespace
