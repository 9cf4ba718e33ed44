// `tw sensors`: the ten rows, the NVIDIA line and the count of missing readings.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "sensors_cmd.h"
#include "tw/sensors.h"

namespace {

using tw::SensorReading;
using tw::cli::sensors_text;
using tw::test::run_tw;
using tw::test::Sandbox;

const std::vector<std::string> labels = {
    "Battery / power", "Temperature",  "CPU speed",  "GPU load",  "GPU temperature",
    "GPU throttling",  "Disk latency", "Disk queue", "Disk busy", "Memory paging",
};

SensorReading everything() {
    SensorReading r;
    r.ac = false;
    r.batt = 55;
    r.saver = true;
    r.temp = 71.6f;
    r.fpct = 88.0f;
    r.gpu = 12.0f;
    r.gtemp = 64.0f;
    r.gthr = tw::GpuThrottleBits{2};
    r.dlat = 3.46f;
    r.dq = 0.126f;
    r.dbusy = 40.0f;
    r.pgo = 256.0f;
    return r;
}

TEST(SensorsText, NothingAvailable) {
    const auto text = sensors_text(tw::sensors::report(SensorReading{}), std::nullopt);
    std::string expected = "Sensor readings on this machine:\n\n";
    for (const auto& l : labels) expected += "  " + l + std::string(16 - l.size(), ' ') + " not available\n";
    expected += "\n10 sensor(s) unavailable. `tw why` simply skips rules that need them.\n";
    EXPECT_EQ(text, expected);
}

TEST(SensorsText, EverythingAvailableWithTheGpuName) {
    const auto text = sensors_text(tw::sensors::report(everything()), "NVIDIA GeForce RTX 3060");
    EXPECT_EQ(text, "Sensor readings on this machine:\n\n"
                    "  Battery / power  55%, on battery, Battery Saver on\n"
                    "  Temperature      72 C (hottest system sensor)\n"
                    "  CPU speed        88% of rated maximum\n"
                    "  GPU load         12%\n"
                    "  GPU temperature  64 C\n"
                    "  GPU throttling   power cap\n"
                    "  Disk latency     3.5 ms per request\n"
                    "  Disk queue       0.13 requests waiting\n"
                    "  Disk busy        40% of the time\n"
                    "  Memory paging    256 pages/s written out (1.0 MB/s)\n"
                    "\nNVIDIA GPU monitored: NVIDIA GeForce RTX 3060\n");
}

TEST(SensorsText, GpuLineOnlyForAValidName) {
    // A desktop without battery or NVIDIA card: the three rows are missing and counted.
    SensorReading desktop = everything();
    desktop.ac.reset();
    desktop.batt.reset();
    desktop.saver.reset();
    desktop.gtemp.reset();
    desktop.gthr.reset();
    const auto rows = tw::sensors::report(desktop);
    const std::string count = "\n3 sensor(s) unavailable. `tw why` simply skips rules that need them.\n";

    const auto without = sensors_text(rows, std::nullopt);
    EXPECT_NE(without.find("  Battery / power  not available\n"), std::string::npos);
    EXPECT_NE(without.find("  GPU temperature  not available\n"), std::string::npos);
    EXPECT_NE(without.find("  GPU throttling   not available\n"), std::string::npos);
    EXPECT_EQ(without.find("NVIDIA"), std::string::npos);
    EXPECT_TRUE(without.ends_with(count)) << without;

    EXPECT_EQ(sensors_text(rows, "bad \xff name"), without);
    const auto named = sensors_text(rows, "Quadro \xc3\xa9");
    EXPECT_TRUE(named.ends_with("\nNVIDIA GPU monitored: Quadro \xc3\xa9\n" + count)) << named;
}

TEST(SensorsCommand, PrintsTenRowsEachWithAValueOrNotAvailable) {
    Sandbox sb;
    const auto r = run_tw(sb, {"sensors"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "Sensor readings on this machine:");
    std::getline(in, line);
    EXPECT_EQ(line, "");
    int missing = 0;
    for (const auto& l : labels) {
        ASSERT_TRUE(std::getline(in, line));
        const std::string head = "  " + l + std::string(16 - l.size(), ' ') + " ";
        ASSERT_EQ(line.rfind(head, 0), 0U) << line;
        const std::string value = line.substr(head.size());
        EXPECT_FALSE(value.empty()) << line;
        if (value == "not available") ++missing;
    }
    if (missing > 0) {
        EXPECT_NE(r.out.find("\n" + std::to_string(missing) + " sensor(s) unavailable."), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.out.find("unavailable"), std::string::npos) << r.out;
    }
}

}  // namespace
