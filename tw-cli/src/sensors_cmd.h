#pragma once
// `tw sensors`: which sensors work on this machine.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli.h"
#include "tw/sensors.h"

namespace tw::cli {

std::expected<void, std::string> cmd_sensors(const command::Sensors& c);

// The report: every row with its value or "not available", the monitored NVIDIA GPU when its
// name is known and valid UTF-8, and the count of missing rows.
std::string sensors_text(std::span<const sensors::SensorRow> rows, std::optional<std::string_view> gpu_name);

}  // namespace tw::cli
