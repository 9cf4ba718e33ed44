#pragma once
// The window's look inside the toolkit: the font files and the fonts made from them, both
// themes' visuals and spacing, and the colour conversions the drawing code uses. Installed once
// into the current ImGui context before the first frame.
//
// Sizes are in points and name the em, as type sizes do. The toolkit's size of a font is its
// ascent-to-descent height, so each font is made at the height that gives its own em the size,
// to the nearest whole device pixel (Noto Sans at 14 points: 19 points high, capitals 10). The
// fonts are rasterised at the monitor's content scale and laid out in points, so the pages never
// deal with the scale.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "palette.h"

namespace tw::gui::ui {

enum class Family : std::uint8_t { proportional, bold, monospace };

struct TextStyle {
    Family family = Family::proportional;
    float size = 14;
};

// The text styles of both themes.
inline constexpr TextStyle small_text_style{Family::proportional, 12};
inline constexpr TextStyle body_text_style{Family::proportional, 14};
inline constexpr TextStyle button_text_style{Family::proportional, 14};
inline constexpr TextStyle heading_text_style{Family::bold, 20};
inline constexpr TextStyle monospace_text_style{Family::monospace, 13};

// The sizes at which the proportional and the "bold" family are made (the sizes the pages use);
// font() gives the nearest one made.
inline constexpr std::array<float, 5> proportional_sizes = {11, 12, 13, 14, 20};
inline constexpr std::array<float, 8> bold_sizes = {13, 14, 15, 16, 17, 20, 22, 28};

// Font files tried in order, the first usable one of each list wins.
struct FontCandidates {
    std::vector<std::filesystem::path> regular;
    std::vector<std::filesystem::path> bold;
};

// Debian's Noto Sans (fonts-noto-core) with DejaVu Sans (fonts-dejavu-core) as the fall-back.
const FontCandidates& system_font_candidates();

struct FontFile {
    std::filesystem::path path;
    std::string data;
};

// "ui" is the regular font, "ui-bold" the semibold one.
struct FontChoice {
    std::optional<FontFile> ui;
    std::optional<FontFile> bold;
};

// The first candidate of each list that can be read whole and holds a font the toolkit can use;
// the others are skipped without a message.
FontChoice choose_fonts(const FontCandidates& candidates);

// The fonts of each family by name, first font first: "ui" and "ui-bold" as above, "toolkit" for
// the toolkit's own font. A glyph missing from a font is taken from the next one.
inline constexpr std::string_view toolkit_font = "toolkit";
struct FontFamilies {
    std::vector<std::string_view> proportional;
    std::vector<std::string_view> bold;

    friend bool operator==(const FontFamilies&, const FontFamilies&) = default;
};
FontFamilies font_families(const FontChoice& choice);

// Fonts, both themes and the spacing, into the current ImGui context; the font atlas is built on
// the CPU here, the renderer uploads it.
void install_look(const FontCandidates& candidates, float content_scale);

// Makes the dark or the light theme the toolkit's style.
void use_theme(bool dark);

// The border of floating windows (tooltips) in the theme in use: the toolkit has one border
// colour, the widgets'.
ImVec4 window_border_colour();

// The style of a theme as installed.
const ImGuiStyle& theme_style(bool dark);

// The font of a family at the nearest made size (monospace is made at 13 only).
ImFont* font(Family family, float size);
inline ImFont* font(TextStyle s) { return font(s.family, s.size); }

// The height a font's lines take in the layout, in points (for drawing with a font directly).
float font_points(const ImFont* f);

// What install_look found.
const FontChoice& installed_fonts();
const FontFamilies& installed_families();

// Palette colours as the toolkit takes them. (Links, which the toolkit has no colour for, are the
// palette's accent_text: the themes give links that very colour.)
inline ImU32 col32(Rgba c) { return c.packed(); }
inline ImVec4 col4(Rgba c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }

}  // namespace tw::gui::ui
