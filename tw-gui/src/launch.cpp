/*
 * Turns the command line into start options: parse_launch walks the arguments once and resolves
 * page names through the fixed table in view_of_name. Nothing here reports an error.
 */
#include "launch.h"

#include <array>
#include <utility>

namespace tw::gui {

std::optional<View> view_of_name(std::string_view name) {
    // Some names share a page: "thermal" opens the heat tab, "timeline" and "why" open home.
    static constexpr std::array<std::pair<std::string_view, View>, 11> names = {{
        {"cpu", View::metric(MetricTab::cpu)},
        {"memory", View::metric(MetricTab::memory)},
        {"disk", View::metric(MetricTab::disk)},
        {"gpu", View::metric(MetricTab::gpu)},
        {"heat", View::metric(MetricTab::heat)},
        {"thermal", View::metric(MetricTab::heat)},
        {"home", View::home()},
        {"timeline", View::home()},
        {"why", View::home()},
        {"sensors", View::sensors()},
        {"about", View::about()},
    }};
    for (const auto& [n, v] : names) {
        if (n == name) return v;
    }
    return std::nullopt;
}

LaunchOptions parse_launch(std::span<const std::string> args, const std::filesystem::path& default_db) {
    LaunchOptions o;
    o.db_path = default_db;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& item = args[i];
        // False on the last item, so no ++i below reads past the end. In "--db --view cpu" the
        // path becomes "--view" and "cpu" is then ignored.
        const bool has_value = i + 1 < args.size();
        if (item == "--db") {
            o.db_path = has_value ? std::filesystem::path(args[++i]) : default_db;
        } else if (item == "--view" || item == "--tab") {
            // An unknown name or a missing value also clears a view set by an earlier option.
            o.start_view = has_value ? view_of_name(args[++i]) : std::nullopt;
        } else if (item == "--explain") {
            o.explain_text = has_value ? std::optional<std::string>(args[++i]) : std::nullopt;
        }
    }
    return o;
}

}  // namespace tw::gui
