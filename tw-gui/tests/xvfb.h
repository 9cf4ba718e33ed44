#pragma once
// The window under a private X server that the test starts itself (never the user's display),
// looked at and driven the way a user would: found by its title, measured, clicked, photographed
// and closed through the window manager's close request.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "server.h"

namespace tw::test {

class XServer {
public:
    // Xvfb on a display number it picks itself; check ok() before use.
    explicit XServer(const std::filesystem::path& dir);

    bool ok() const { return display_.has_value(); }
    const std::string& display() const { return *display_; }

    // Runs an X tool (xdotool, xwininfo, xprop, import) on this display.
    RunResult tool(const std::string& program, const std::vector<std::string>& args) const;

    // The id of the top-level window with exactly this title, once it is shown (up to 20 s).
    std::optional<std::string> find_window(const std::string& title) const;

    // Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
    bool close_window(const std::string& id) const;

    // A left click at (x, y) inside the window.
    void click(const std::string& id, int x, int y) const;

    // A screenshot of the window as PNG; the colour of one pixel of it as "#RRGGBB".
    bool screenshot(const std::string& id, const std::filesystem::path& png) const;
    std::string pixel(const std::filesystem::path& png, int x, int y) const;

private:
    std::optional<ServerProcess> server_;
    std::optional<std::string> display_;
};

// Where the X tools and Xvfb are, or absent when one is missing (the test then skips).
std::optional<std::string> missing_x_tool();

// Keeps a copy of a screenshot in $TW_GUI_SCREENSHOTS, when that names a folder, to look at.
void keep_screenshot(const std::filesystem::path& png, const std::string& name);

}  // namespace tw::test
