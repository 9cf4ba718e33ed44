#pragma once
// The metric tabs: the header with the newest value and the range buttons, then the tab's chart
// with the slowdowns shaded; a click on a shaded stretch asks for its explanation.

#include "app.h"
#include "palette.h"
#include "ui_action.h"

namespace tw::gui::ui {

// The tab app.view.tab names, Heat included (with the heat page under its chart).
void metric_page(const App& app, const Palette& p, UiActions& actions);

}  // namespace tw::gui::ui
