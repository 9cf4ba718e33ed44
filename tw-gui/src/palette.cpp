/*
 * Holds the colours of the light and the dark theme as compile-time constants and hands them out
 * in two steps. palette picks a theme and returns a copy of it, and colour_of looks up a role in
 * whichever palette it is given. Code that settles on a role, such as a status tone, therefore
 * needs no knowledge of the theme.
 */
#include "palette.h"

namespace tw::gui {

namespace {

constexpr Rgba c(std::uint32_t rgb) { return Rgba::hex(rgb); }

constexpr Palette light{
    .accent = c(0x378add),
    .good = c(0x1d9e75),
    .warn = c(0xba7517),
    .bad = c(0xe24b4a),
    .bg = c(0xffffff),
    .panel = c(0xf7f7f5),
    .card = c(0xffffff),
    .selected = c(0xe8e8e4),
    .border = c(0xe2e1dc),
    .border_hover = c(0xc4c3bc),
    .text = c(0x1a1a19),
    .muted = c(0x5f5e5a),
    .faint = c(0x888780),
    .accent_text = c(0x185fa5),
    .accent_bg = c(0xe6f1fb),
    .good_text = c(0x3b6d11),
    .good_bg = c(0xeaf3de),
    .warn_text = c(0x854f0b),
    .warn_bg = c(0xfaeeda),
    .bad_text = c(0xa32d2d),
    .bad_bg = c(0xfcebeb),
};

// Some roles that differ in the light theme coincide here: accent equals accent_text, and bad
// equals bad_text. The faint colour is the same in both themes.
constexpr Palette dark{
    .accent = c(0x85b7eb),
    .good = c(0x5dcaa5),
    .warn = c(0xef9f27),
    .bad = c(0xf09595),
    .bg = c(0x181817),
    .panel = c(0x1e1e1d),
    .card = c(0x222221),
    .selected = c(0x343432),
    .border = c(0x363634),
    .border_hover = c(0x545450),
    .text = c(0xededea),
    .muted = c(0xb4b2a9),
    .faint = c(0x888780),
    .accent_text = c(0x85b7eb),
    .accent_bg = c(0x0c2c4c),
    .good_text = c(0x97c459),
    .good_bg = c(0x27500a),
    .warn_text = c(0xfac775),
    .warn_bg = c(0x503208),
    .bad_text = c(0xf09595),
    .bad_bg = c(0x641e1e),
};

}  // namespace

Palette palette(bool is_dark) { return is_dark ? dark : light; }

// The switch has no default, so compilers that check enum switches can point out a role added
// without a case. The return after it covers values outside the listed roles, which get the text
// colour.
Rgba colour_of(const Palette& p, ColourRole role) {
    switch (role) {
        case ColourRole::accent: return p.accent;
        case ColourRole::good: return p.good;
        case ColourRole::warn: return p.warn;
        case ColourRole::bad: return p.bad;
        case ColourRole::bg: return p.bg;
        case ColourRole::panel: return p.panel;
        case ColourRole::card: return p.card;
        case ColourRole::selected: return p.selected;
        case ColourRole::border: return p.border;
        case ColourRole::border_hover: return p.border_hover;
        case ColourRole::text: return p.text;
        case ColourRole::muted: return p.muted;
        case ColourRole::faint: return p.faint;
        case ColourRole::accent_text: return p.accent_text;
        case ColourRole::accent_bg: return p.accent_bg;
        case ColourRole::good_text: return p.good_text;
        case ColourRole::good_bg: return p.good_bg;
        case ColourRole::warn_text: return p.warn_text;
        case ColourRole::warn_bg: return p.warn_bg;
        case ColourRole::bad_text: return p.bad_text;
        case ColourRole::bad_bg: return p.bad_bg;
    }
    return p.text;
}

}  // namespace tw::gui
