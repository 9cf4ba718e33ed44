#pragma once
// The window's own colours: backgrounds, borders, text shades and the four tone groups, in a
// light and a dark variant. The frame builds one from the current theme at the start of every
// frame, so a change of the desktop's theme recolours the next frame.

#include <cstdint>

#include "colour_role.h"

namespace tw::gui {

// 8 bits per channel, sRGB, straight (not premultiplied) alpha.
struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;

    // 0xRRGGBB, opaque.
    static constexpr Rgba hex(std::uint32_t rgb) {
        return Rgba{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                    static_cast<std::uint8_t>(rgb), 255};
    }

    constexpr Rgba with_alpha(std::uint8_t alpha) const { return Rgba{r, g, b, alpha}; }

    // Packed as the toolkit packs a colour: red in the lowest byte, alpha in the highest.
    constexpr std::uint32_t packed() const {
        return std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 | std::uint32_t{a} << 24;
    }

    friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Palette {
    // Line colours of the charts.
    Rgba accent, good, warn, bad;
    // Surfaces and strokes.
    Rgba bg, panel, card, selected, border, border_hover;
    // Text shades.
    Rgba text, muted, faint;
    // Tone groups: text on the page and the pale (light) or deep (dark) background behind it.
    Rgba accent_text, accent_bg, good_text, good_bg, warn_text, warn_bg, bad_text, bad_bg;

    friend bool operator==(const Palette&, const Palette&) = default;
};

// The whole record of one theme: dark when `dark`, else light.
Palette palette(bool dark);

// The colour of a role, as code without the toolkit names it; a tint keeps the role's red, green
// and blue and takes its own alpha.
Rgba colour_of(const Palette& p, ColourRole role);
inline Rgba colour_of(const Palette& p, Tint t) { return colour_of(p, t.role).with_alpha(t.alpha); }

}  // namespace tw::gui
