#pragma once
// The window's colour roles by name, so that code without the toolkit can say which colour a
// thing is drawn in and the drawing code looks the role up in the frame's palette.

#include <cstdint>

#include "tw/rules.h"

namespace tw::gui {

// One entry per palette colour, named as the palette names them.
enum class ColourRole : std::uint8_t {
    accent,
    good,
    warn,
    bad,
    bg,
    panel,
    card,
    selected,
    border,
    border_hover,
    text,
    muted,
    faint,
    accent_text,
    accent_bg,
    good_text,
    good_bg,
    warn_text,
    warn_bg,
    bad_text,
    bad_bg,
};

// A role drawn with an alpha of its own. The toolkit blends straight alpha, so a see-through
// colour keeps the role's red, green and blue and only takes this alpha.
struct Tint {
    ColourRole role = ColourRole::text;
    std::uint8_t alpha = 255;

    friend constexpr bool operator==(Tint, Tint) = default;
};

// The roles that show how sure a finding is, wherever it is shown: a badge, a strip slot, a band.
struct ConfidenceRoles {
    ColourRole text = ColourRole::muted;
    ColourRole fill = ColourRole::panel;
};

constexpr ConfidenceRoles confidence_roles(Confidence c) {
    switch (c) {
        case Confidence::medium: return {ColourRole::warn_text, ColourRole::warn_bg};
        case Confidence::high: return {ColourRole::bad_text, ColourRole::bad_bg};
        case Confidence::low: break;
    }
    return {ColourRole::muted, ColourRole::panel};
}

}  // namespace tw::gui
