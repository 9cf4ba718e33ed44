/*
 * Turns the newest sample, the database path and the loader's reply into label and value strings
 * for two pages; it keeps no state and draws nothing.
 */
#include "info_pages_model.h"

#include <fmt/format.h>

#include "window_text.h"

namespace tw::gui {

namespace {

// Binary units under the labels GB and MB: 8589934592 bytes print as 8.0 GB.
constexpr double gib = 1024.0 * 1024.0 * 1024.0;
constexpr double mib = 1024.0 * 1024.0;

}  // namespace

std::vector<sensors::SensorRow> sensor_rows(const Sample& s) {
    std::vector<sensors::SensorRow> rows = {
        {"CPU", fmt::format("{:.0f}%", s.cpu)},
        {"Memory", fmt::format("{:.1f} of {:.1f} GB used", static_cast<double>(s.mem_used) / gib,
                               static_cast<double>(s.mem_total) / gib)},
        {"Swap / pagefile", fmt::format("{:.1f} GB in use", static_cast<double>(s.swap_used) / gib)},
        {"Disk throughput", fmt::format("{:.1f} MB/s", static_cast<double>(s.disk) / mib)},
    };
    for (sensors::SensorRow& r : sensors::report(s.sensors)) rows.push_back(std::move(r));
    return rows;
}

std::vector<AboutRow> about_rows(const std::filesystem::path& db_path, const LoadReply* reply,
                                 const std::optional<std::filesystem::path>& cli_path) {
    std::vector<AboutRow> rows = {{"Database", db_path.string()}};
    if (reply) {
        rows.push_back({"Samples recorded", fmt::format("{}", reply->span.count)});
        // Both ends of the span must be present, otherwise the count stands without a Covers row.
        // The times are worded against the reply's now, not the wall clock, so they agree with the
        // rest of that reply.
        if (reply->span.first_ts && reply->span.last_ts) {
            rows.push_back({"Covers", fmt::format("{} to {}", short_time_text(*reply->span.first_ts, reply->now),
                                                  short_time_text(*reply->span.last_ts, reply->now))});
        }
    }
    rows.push_back({"Recorder program", cli_path ? cli_path->string() : std::string("not found")});
    return rows;
}

}  // namespace tw::gui
