#include "sensors_cmd.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "columns.h"
#include "output.h"
#include "tw/unicode.h"

namespace tw::cli {

std::string sensors_text(std::span<const sensors::SensorRow> rows, std::optional<std::string_view> gpu_name) {
    std::string out = "Sensor readings on this machine:\n\n";
    std::size_t missing = 0;
    for (const auto& row : rows) {
        if (row.value) {
            out += fmt::format("  {} {}\n", pad_right(row.label, 16), *row.value);
        } else {
            out += fmt::format("  {} not available\n", pad_right(row.label, 16));
            ++missing;
        }
    }
    // The two are equal only when the conversion changed nothing, so a name with broken bytes
    // drops this line instead of appearing altered.
    if (gpu_name && unicode::valid_utf8(*gpu_name) == *gpu_name) {
        out += fmt::format("\nNVIDIA GPU monitored: {}\n", *gpu_name);
    }
    if (missing > 0) {
        out += fmt::format("\n{} sensor(s) unavailable. `tw why` simply skips rules that need them.\n", missing);
    }
    return out;
}

std::expected<void, std::string> cmd_sensors(const command::Sensors&) {
    Sensors sensors = Sensors::open();
    // The rate counters need two readings; only the second, a second later, is shown.
    (void)sensors.read();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const SensorReading reading = sensors.read();
    const auto rows = sensors::report(reading);
    const auto name = sensors.nvidia_gpu_name();
    const std::string text = sensors_text(rows, name ? std::optional<std::string_view>(*name) : std::nullopt);
    print_out(text);
    return {};
}

}  // namespace tw::cli
