#pragma once
// Opens a web address in the desktop's browser through xdg-open.

#include <string>
#include <string_view>

namespace tw::gui {

// Starts xdg-open (the first on `search_path`) with the address as its only argument, without a
// shell and detached from the window, and reaps it on a thread of its own when it ends. Nothing
// happens when there is no xdg-open; false then, or when it could not be started.
bool open_address(std::string_view address, std::string_view search_path);
bool open_address(std::string_view address);

}  // namespace tw::gui
