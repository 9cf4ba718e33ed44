#pragma once
// The desktop's light or dark preference, from the freedesktop settings portal on the session
// bus. It is read on a thread of its own and followed while the window is open, so the frame
// only looks at the last answer and never waits for the bus.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tw::gui {

enum class ColorScheme : std::uint8_t { no_preference, dark, light };

// The portal's "color-scheme" value: 1 prefers dark, 2 prefers light, anything else neither.
ColorScheme color_scheme_of(std::uint32_t portal_value);

// Whether the window draws dark; without a preference the toolkit's standard theme, dark, holds.
bool dark_mode(ColorScheme s);

// The session bus: $DBUS_SESSION_BUS_ADDRESS, else the socket $XDG_RUNTIME_DIR/bus when there is
// one. Never a bus started for the occasion.
std::optional<std::string> session_bus_address();

class ColorSchemeWatcher {
public:
    // Connects to the bus at `address` (none: no preference, for good) and calls `changed` from
    // its own thread whenever the answer changes.
    ColorSchemeWatcher(std::optional<std::string> address, std::function<void()> changed);
    ~ColorSchemeWatcher();
    ColorSchemeWatcher(const ColorSchemeWatcher&) = delete;
    ColorSchemeWatcher& operator=(const ColorSchemeWatcher&) = delete;

    ColorScheme current() const { return static_cast<ColorScheme>(scheme_.load(std::memory_order_relaxed)); }

    // Called on the watcher's thread.
    void set(ColorScheme s);

private:
    struct Bus;
    void run(std::string address);

    std::function<void()> changed_;
    std::atomic<std::uint8_t> scheme_{static_cast<std::uint8_t>(ColorScheme::no_preference)};
    Bus* bus_ = nullptr;
    std::thread thread_;
};

}  // namespace tw::gui
