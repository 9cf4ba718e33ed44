#pragma once
// What the sensors and about pages list, as plain values.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loader.h"
#include "tw/sample.h"
#include "tw/sensors.h"

namespace tw::gui {

// The rows of the sensors page for the newest sample: CPU, memory, swap and disk throughput,
// then the sensor report that `tw sensors` prints.
std::vector<sensors::SensorRow> sensor_rows(const Sample& latest);

struct AboutRow {
    std::string_view label;
    std::string value;

    friend bool operator==(const AboutRow&, const AboutRow&) = default;
};

// Database, the samples recorded and the time they cover (only with a reply), and the recorder
// program ("not found" without one).
std::vector<AboutRow> about_rows(const std::filesystem::path& db_path, const LoadReply* reply,
                                 const std::optional<std::filesystem::path>& cli_path);

}  // namespace tw::gui
