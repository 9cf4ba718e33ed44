/*
 * Checks how a sensor reading becomes the ten rows of text shown to a user. The row order is fixed
 * and the tests address rows by index, so adding or moving a row means changing the labels and the
 * row numbers together. A figure that was not read leaves its row without a value instead of
 * showing a zero.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tw/sensors.h"

namespace {

using tw::GpuThrottleBits;
using tw::SensorReading;

TEST(SensorReport, TenLabelledRowsInOrder) {
    const auto rows = tw::sensors::report(SensorReading{});
    const std::vector<std::string> labels = {
        "Battery / power", "Temperature",  "CPU speed",  "GPU load",  "GPU temperature",
        "GPU throttling",  "Disk latency", "Disk queue", "Disk busy", "Memory paging",
    };
    // Has to stop the test on a mismatch, since the loop indexes labels with the row number.
    ASSERT_EQ(rows.size(), 10u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].label, labels[i]);
        EXPECT_FALSE(rows[i].value.has_value()) << labels[i];  // nothing read: all not available
    }
}

TEST(SensorReport, ValueTexts) {
    // Starts from an empty reading and sets only what the row is about, which is what lets the
    // test demand that the other nine rows stay empty.
    auto with = [](auto set) {
        SensorReading r;
        set(r);
        return r;
    };
    struct Case {
        SensorReading reading;
        std::size_t row;
        std::optional<std::string> want;
    };
    // Absent and zero differ: throttle bits of 0 read "none", and 0 pages/s is still printed. Bits
    // add up, so 6 is 2 + 4, power cap and hardware slowdown. With 4096-byte pages, 256 pages/s is
    // 1,048,576 bytes/s, shown as 1.0 MB/s.
    const Case cases[] = {
        {with([](SensorReading& r) {
             r.ac = true;
             r.batt = 80;
             r.saver = true;
         }),
         0, "80%, plugged in, Battery Saver on"},
        {with([](SensorReading& r) { r.ac = false; }), 0, "on battery"},
        {with([](SensorReading& r) {
             // A saver that is off adds no words, so the text is the same as when its state is
             // unknown.
             r.ac = true;
             r.saver = false;
         }),
         0, "plugged in"},
        {with([](SensorReading& r) {
             r.ac = false;
             r.batt = 9;
             r.saver = true;
         }),
         0, "9%, on battery, Battery Saver on"},
        {with([](SensorReading& r) {
             // Charge and saver only add to the mains state; without it they are not shown at all.
             r.batt = 55;
             r.saver = true;
         }),
         0, std::nullopt},                                                                    // no ac: not available
        {with([](SensorReading& r) { r.temp = 71.5f; }), 1, "72 C (hottest system sensor)"},  // half to even
        {with([](SensorReading& r) { r.temp = 70.5f; }), 1, "70 C (hottest system sensor)"},
        {with([](SensorReading& r) { r.fpct = 131.4f; }), 2, "131% of rated maximum"},
        {with([](SensorReading& r) { r.gpu = 99.6f; }), 3, "100%"},
        {with([](SensorReading& r) { r.gtemp = 65.0f; }), 4, "65 C"},
        {with([](SensorReading& r) { r.gthr = GpuThrottleBits{6}; }), 5, "power cap, hardware slowdown"},
        {with([](SensorReading& r) { r.gthr = GpuThrottleBits{7}; }), 5, "heat, power cap, hardware slowdown"},
        {with([](SensorReading& r) { r.gthr = GpuThrottleBits{1}; }), 5, "heat"},
        {with([](SensorReading& r) { r.gthr = GpuThrottleBits{0}; }), 5, "none"},
        {with([](SensorReading& r) { r.dlat = 3.46f; }), 6, "3.5 ms per request"},
        {with([](SensorReading& r) { r.dq = 0.126f; }), 7, "0.13 requests waiting"},
        {with([](SensorReading& r) { r.dbusy = 100.0f; }), 8, "100% of the time"},
        {with([](SensorReading& r) { r.pgo = 256.0f; }), 9, "256 pages/s written out (1.0 MB/s)"},
        {with([](SensorReading& r) { r.pgo = 0.0f; }), 9, "0 pages/s written out (0.0 MB/s)"},
    };
    for (const auto& c : cases) {
        const auto rows = tw::sensors::report(c.reading);
        ASSERT_EQ(rows.size(), 10u);
        EXPECT_EQ(rows[c.row].value, c.want) << rows[c.row].label;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Catches a field that leaks into a row it does not belong to.
            if (i != c.row) {
                EXPECT_FALSE(rows[i].value.has_value()) << rows[i].label;
            }
        }
    }
}

}  // namespace
