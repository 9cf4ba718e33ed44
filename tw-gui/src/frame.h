#pragma once
// One frame of the window, between the toolkit's NewFrame and Render: the App's update, the
// theme and palette of this frame, the side panel and the central panel with their pages, and
// then the actions the drawing code recorded.

#include <cstdint>

#include <imgui.h>

#include "app.h"
#include "palette.h"

namespace tw::gui::ui {

inline constexpr float side_panel_width = 176;

// The toolkit's window names of the two panels.
inline constexpr const char* side_panel_name = "##side_panel";
inline constexpr const char* central_panel_name = "##central_panel";

// Draws one frame for the theme given by `dark` and returns the palette it drew with.
Palette draw_frame(App& app, bool dark);

// A digest of everything a rendered frame would put on the screen (geometry, colours, clipping,
// textures, size). Two frames with the same digest look the same, so the second one need not be
// drawn again: with software OpenGL, drawing is most of what an idle window costs.
std::uint64_t frame_digest(const ImDrawData& d);

}  // namespace tw::gui::ui
