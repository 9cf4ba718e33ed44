/*
 * Plain value types for the page and tab on show; a View is made through its named factories and
 * compared with an equality that looks at the tab on metric pages alone.
 */
#pragma once
// The page the window shows and the metric tabs.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tw::gui {

enum class MetricTab : std::uint8_t { cpu = 0, memory = 1, disk = 2, gpu = 3, heat = 4 };

inline constexpr std::array<MetricTab, 5> metric_tabs = {MetricTab::cpu, MetricTab::memory, MetricTab::disk,
                                                         MetricTab::gpu, MetricTab::heat};
// Indexed by the enum's value, so the order must follow MetricTab: disk is 2 and gives "Disk".
inline constexpr std::array<std::string_view, 5> metric_tab_labels = {"CPU", "Memory", "Disk", "GPU", "Heat"};

constexpr std::string_view metric_tab_label(MetricTab t) { return metric_tab_labels[std::to_underlying(t)]; }

// One of the pages; `tab` means something only on a metric page.
struct View {
    enum class Page : std::uint8_t { metric, home, explain, sensors, about };

    Page page = Page::home;
    MetricTab tab = MetricTab::cpu;

    static constexpr View metric(MetricTab t) { return View{Page::metric, t}; }
    static constexpr View home() { return View{Page::home}; }
    static constexpr View explain() { return View{Page::explain}; }
    static constexpr View sensors() { return View{Page::sensors}; }
    static constexpr View about() { return View{Page::about}; }

    constexpr bool is_metric() const { return page == Page::metric; }

    // Two home views are equal even if one holds cpu and the other heat; two metric views with
    // those tabs differ.
    friend constexpr bool operator==(View a, View b) {
        return a.page == b.page && (a.page != Page::metric || a.tab == b.tab);
    }
};

}  // namespace tw::gui
