#pragma once
// What the two panels draw. Drawing code reads the App and the frame's palette and only records
// UiActions; it never changes the App.

#include "app.h"
#include "palette.h"
#include "ui_action.h"

namespace tw::gui::ui {

// The left column: the product name, the navigation and the recorder.
void side_panel(const App& app, const Palette& p, UiActions& actions);

// The rest of the window: the status banner and the page that app.view names.
void central_area(const App& app, const Palette& p, UiActions& actions);

}  // namespace tw::gui::ui
