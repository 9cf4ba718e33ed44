#pragma once
// What the two panels draw: the side panel, the dispatch to the page app.view names, and the home,
// explanation, sensors and about pages (the metric tabs are in metric_page.h). Drawing code reads
// the App and the frame's palette and only records UiActions; it never changes the App.

#include <cstddef>
#include <string>
#include <string_view>

#include "app.h"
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

// What the explanation page says while its answer is worked out.
inline constexpr std::string_view explaining_text = "Explaining this stretch";

// The toolkit's name of the 24-hour strip and of slowdown card `band` (an index into the reply's
// bands), for whoever needs to find them.
inline constexpr const char* strip_id = "##strip";
std::string card_id(std::size_t band);

}  // namespace tw::gui::ui
