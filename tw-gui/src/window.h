#pragma once
// The native window: GLFW with an OpenGL 3.2 core context, Dear ImGui through its GLFW and
// OpenGL 3 backends, and the event loop that runs the App's frames.

#include <expected>
#include <string>

#include "launch.h"

namespace tw::gui {

inline constexpr const char* window_title = "tarnwick";
inline constexpr int window_width = 1040;  // points
inline constexpr int window_height = 760;
inline constexpr int window_min_width = 760;
inline constexpr int window_min_height = 520;

// Opens the window, runs it until it is closed, and closes the toolkit. The error is the
// toolkit's own text when it cannot give a window (no display, no OpenGL 3.2 core context).
std::expected<void, std::string> run_window(LaunchOptions options);

}  // namespace tw::gui
