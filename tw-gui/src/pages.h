#pragma once
// What the two panels draw. Drawing code reads the App and the frame's palette and only records
// UiActions; it never changes the App.

#include <cstdint>
#include <string>
#include <string_view>

#include "app.h"
#include "loader.h"
#include "palette.h"
#include "ui_action.h"

namespace tw::gui::ui {

// The left column: the product name, the navigation and the recorder.
void side_panel(const App& app, const Palette& p, UiActions& actions);

// A navigation entry across the panel's width; true when clicked.
bool nav_item(const Palette& p, std::string_view label, bool highlighted);

// The entry the side panel highlights: the page shown, or on the explanation page the one the
// user came from.
View highlighted_view(const App& app);

// The rest of the window: the status banner and, scrolling under it, the page that app.view names.
void central_area(const App& app, const Palette& p, UiActions& actions);

// The page that app.view names, at the cursor.
void central_panel(const App& app, const Palette& p, UiActions& actions);

void home_page(const App& app, const Palette& p, UiActions& actions);
void explain_page(const App& app, const Palette& p, UiActions& actions);
void sensors_page(const App& app, const Palette& p);
void about_page(const App& app, const Palette& p);

// A metric tab (app.view.tab), Heat included; drawn by the chart pages.
void metric_page(const App& app, const Palette& p, UiActions& actions);
// The heat page under the Heat tab's chart, for the range [start, end] of the reply.
void heat_page(const Palette& p, const LoadReply& reply, std::int64_t start, std::int64_t end);

// The toolkit's name of the 24-hour strip and of slowdown card `band` (an index into the reply's
// bands), for whoever needs to find them.
inline constexpr const char* strip_id = "##strip";
std::string card_id(std::size_t band);

}  // namespace tw::gui::ui
