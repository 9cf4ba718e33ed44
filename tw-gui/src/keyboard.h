#pragma once
// The window without a pointer: Tab and Shift+Tab move the keyboard focus through every button,
// range button, card and link in drawing order, from the side panel into the page and round
// again; the arrows move within a panel (the toolkit's own navigation); Enter, like Space,
// presses what has the focus; Escape leaves the explanation page. The toolkit tabs only through
// text fields and takes Enter only for them, so the Tab order and Enter are ours.

#include <imgui.h>

namespace tw::gui::ui {

// Turns the toolkit's keyboard navigation on in the current context.
void enable_keyboard();

// Before the toolkit's NewFrame: a held Enter (or the keypad's) is the toolkit's activate input.
void map_keys();

// After NewFrame, before anything is drawn: a Tab press this frame moves the focus to the stop
// after the focused one (Shift: before it) among the last frame's stops, or to the first (last)
// when none of them shows the focus; then this frame's stops are gathered anew.
void begin_tab_order();

// Makes the item just drawn a stop of the Tab order, unless it is disabled. It counts only in a
// frame that began the order.
void tab_stop();

// Whether the item `id` has the keyboard focus and shows it (not after the pointer took over).
bool keyboard_focused(ImGuiID id);

// Whether Escape went down this frame.
bool escape_pressed();

}  // namespace tw::gui::ui
