#include "look.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <stb_truetype.h>

#include "tw/files.h"

namespace tw::gui::ui {

namespace fs = std::filesystem;

namespace {

struct Look {
    FontChoice files;
    FontFamilies families;
    std::array<ImFont*, proportional_sizes.size()> proportional{};
    std::array<ImFont*, bold_sizes.size()> bold{};
    ImFont* monospace = nullptr;
    ImGuiStyle dark{};
    ImGuiStyle light{};
    bool dark_now = false;
};

// Made on first use and shared by the whole file without a lock.
Look& look() {
    static Look l;
    return l;
}

// Latin with its supplement and Extended-A, general punctuation (dashes, "‹", "›", bullets),
// the four arrows, and the replacement character that stands in for broken text.
constexpr ImWchar glyph_ranges[] = {0x0020, 0x017F, 0x2010, 0x205E, 0x2190, 0x2193, 0xFFFD, 0xFFFD, 0};

// The toolkit aborts on data it cannot parse, so a file is only taken when it really holds a font.
bool usable_font(const std::string& data) {
    // The upper limit is there because the size is later passed to the atlas as an int.
    if (data.size() < 12 || data.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // Index 0 takes the first font of a collection and also works for a plain font file; a
    // negative offset means the data is neither.
    const int offset = stbtt_GetFontOffsetForIndex(bytes, 0);
    if (offset < 0) return false;
    stbtt_fontinfo info{};
    return stbtt_InitFont(&info, bytes, offset) != 0;
}

// The pixel height the toolkit rasterises a font at is its ascent-to-descent height (from the
// hhea table, as stb_truetype reads it), not its em: this is the height whose em is `em_px`,
// rounded to whole device pixels so that lines of text keep the layout on whole pixels (the em
// is then within a third of a pixel of the size).
float height_for_em(const unsigned char* data, float em_px) {
    stbtt_fontinfo info{};
    if (stbtt_InitFont(&info, data, stbtt_GetFontOffsetForIndex(data, 0)) == 0) return em_px;
    int ascent = 0;
    int descent = 0;
    int gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    const float h = std::round(static_cast<float>(ascent - descent) * stbtt_ScaleForMappingEmToPixels(&info, em_px));
    return h > 0 && std::isfinite(h) ? h : em_px;
}

std::optional<FontFile> first_usable(const std::vector<fs::path>& candidates) {
    for (const fs::path& p : candidates) {
        auto data = files::read_file(p);
        if (data && usable_font(*data)) return FontFile{p, std::move(*data)};
    }
    return std::nullopt;
}

ImVec4 rgb(std::uint32_t hex) {
    // Takes 0xRRGGBB and makes it opaque: 0xEDEDEA becomes 237, 237 and 234 over 255, about 0.93,
    // 0.93 and 0.92.
    return ImVec4(((hex >> 16) & 0xFF) / 255.f, ((hex >> 8) & 0xFF) / 255.f, (hex & 0xFF) / 255.f, 1.f);
}
const ImVec4 none{0, 0, 0, 0};

// The colours a theme sets; everything else keeps the toolkit's standard value of that theme.
struct ThemeColors {
    std::uint32_t text;
    std::uint32_t noninteractive_border;  // separators
    std::uint32_t widget_border;          // frames and buttons; the toolkit has one border colour
    std::uint32_t hovered_fill;
    std::uint32_t active_fill;
    std::uint32_t selection_border;
    std::uint32_t selection_fill;
    std::uint32_t faint_bg;
    std::uint32_t extreme_bg;
    std::uint32_t window_fill;
    std::uint32_t window_border;  // floating windows: tooltips and pop-ups
    std::uint32_t panel_fill;
};

constexpr ThemeColors dark_colors{
    .text = 0xEDEDEA,
    .noninteractive_border = 0x363634,
    .widget_border = 0x545450,
    .hovered_fill = 0x2C2C2A,
    .active_fill = 0x343432,
    .selection_border = 0x85B7EB,
    .selection_fill = 0x0C2C4C,
    .faint_bg = 0x1E1E1D,
    .extreme_bg = 0x181817,
    .window_fill = 0x222221,
    .window_border = 0x363634,
    .panel_fill = 0x181817,
};

constexpr ThemeColors light_colors{
    .text = 0x1A1A19,
    .noninteractive_border = 0xE2E1DC,
    .widget_border = 0xC4C3BC,
    .hovered_fill = 0xF1F1EE,
    .active_fill = 0xE8E8E4,
    .selection_border = 0x185FA5,
    .selection_fill = 0xE6F1FB,
    .faint_bg = 0xF7F7F5,
    .extreme_bg = 0xFFFFFF,
    .window_fill = 0xFFFFFF,
    .window_border = 0xE2E1DC,
    .panel_fill = 0xFFFFFF,
};

ImGuiStyle theme(bool dark) {
    ImGuiStyle s;
    // Fills every colour of the style, so it has to come before the assignments below, which
    // replace only some of them.
    if (dark) ImGui::StyleColorsDark(&s);
    else ImGui::StyleColorsLight(&s);
    const ThemeColors& t = dark ? dark_colors : light_colors;
    ImVec4* c = s.Colors;
    c[ImGuiCol_Text] = rgb(t.text);
    c[ImGuiCol_Separator] = rgb(t.noninteractive_border);
    c[ImGuiCol_Border] = rgb(t.widget_border);
    c[ImGuiCol_BorderShadow] = none;
    // Clickable widgets at rest have no fill of their own.
    c[ImGuiCol_Button] = none;
    c[ImGuiCol_ButtonHovered] = rgb(t.hovered_fill);
    c[ImGuiCol_ButtonActive] = rgb(t.active_fill);
    c[ImGuiCol_FrameBg] = rgb(t.extreme_bg);
    c[ImGuiCol_FrameBgHovered] = rgb(t.hovered_fill);
    c[ImGuiCol_FrameBgActive] = rgb(t.active_fill);
    // A selected row keeps the selection fill at rest, but takes the ordinary hover and active
    // fills under the pointer.
    c[ImGuiCol_Header] = rgb(t.selection_fill);
    c[ImGuiCol_HeaderHovered] = rgb(t.hovered_fill);
    c[ImGuiCol_HeaderActive] = rgb(t.active_fill);
    c[ImGuiCol_TextSelectedBg] = rgb(t.selection_fill);
    c[ImGuiCol_NavHighlight] = rgb(t.selection_border);
    c[ImGuiCol_CheckMark] = rgb(t.selection_border);
    c[ImGuiCol_TableRowBgAlt] = rgb(t.faint_bg);
    // The window itself takes panel_fill, while window_fill goes to popups. The two differ only in
    // the dark theme.
    c[ImGuiCol_WindowBg] = rgb(t.panel_fill);
    c[ImGuiCol_PopupBg] = rgb(t.window_fill);

    s.FrameRounding = 8;
    s.FrameBorderSize = 1;
    s.WindowBorderSize = 1;
    s.PopupBorderSize = 1;
    s.ItemSpacing = ImVec2(8, 6);
    s.FramePadding = ImVec2(12, 5);
    s.WindowPadding = ImVec2(16, 16);
    return s;
}

// One font of a family at one size: its first font, the others merged in behind it. Each one's
// em is the size, measured by its own metrics, so that a glyph taken from the next font matches.
ImFont* add_family_font(ImFontAtlas& atlas, const Look& l, const std::vector<std::string_view>& names, float size,
                        float scale) {
    ImFont* made = nullptr;
    const float em_px = size * scale;
    for (std::size_t i = 0; i < names.size(); ++i) {
        ImFontConfig cfg;
        cfg.SizePixels = em_px;
        cfg.MergeMode = i > 0;
        cfg.OversampleH = 2;
        std::snprintf(cfg.Name, sizeof cfg.Name, "%.*s %g", static_cast<int>(names[i].size()), names[i].data(),
                      static_cast<double>(size));
        const std::optional<FontFile>* file = names[i] == "ui"        ? &l.files.ui
                                              : names[i] == "ui-bold" ? &l.files.bold
                                                                      : nullptr;
        ImFont* f = nullptr;
        if (file && *file) {
            cfg.FontDataOwnedByAtlas = false;  // the data lives in Look
            cfg.GlyphRanges = glyph_ranges;
            auto& data = const_cast<std::string&>((*file)->data);
            cfg.SizePixels = height_for_em(reinterpret_cast<const unsigned char*>(data.data()), em_px);
            f = atlas.AddFontFromMemoryTTF(data.data(), static_cast<int>(data.size()), cfg.SizePixels, &cfg);
        } else {
            f = atlas.AddFontDefault(&cfg);
            // The toolkit's own font is unpacked by the call above; its metrics are known from then.
            ImFontConfig& added = atlas.ConfigData.back();
            added.SizePixels = height_for_em(static_cast<const unsigned char*>(added.FontData), em_px);
        }
        if (!made) made = f;
    }
    return made;
}

}  // namespace

const FontCandidates& system_font_candidates() {
    static const FontCandidates c{
        .regular = {"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", "/usr/share/fonts/noto/NotoSans-Regular.ttf",
                    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
        // Debian ships no semibold cut of Noto Sans: its bold keeps the one typeface, and DejaVu
        // comes in only where Noto is missing.
        .bold = {"/usr/share/fonts/truetype/noto/NotoSans-SemiBold.ttf", "/usr/share/fonts/noto/NotoSans-SemiBold.ttf",
                 "/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf", "/usr/share/fonts/noto/NotoSans-Bold.ttf",
                 "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
    };
    return c;
}

// The two lists are searched independently, so a bold file may be found without a regular one, or
// the reverse.
FontChoice choose_fonts(const FontCandidates& candidates) {
    return FontChoice{.ui = first_usable(candidates.regular), .bold = first_usable(candidates.bold)};
}

// With both files the bold family is "ui-bold", "ui", "toolkit"; with neither, both families are
// just "toolkit". The toolkit's own font is always last, so no family is ever empty.
FontFamilies font_families(const FontChoice& choice) {
    FontFamilies f;
    if (choice.ui) f.proportional.push_back("ui");
    f.proportional.push_back(toolkit_font);
    if (choice.bold) f.bold.push_back("ui-bold");
    f.bold.insert(f.bold.end(), f.proportional.begin(), f.proportional.end());
    return f;
}

void install_look(const FontCandidates& candidates, float content_scale) {
    // Zero, negative, NaN and infinite scales all become 1, since the scale multiplies the font
    // sizes and is divided by below.
    const float scale = content_scale > 0 && std::isfinite(content_scale) ? content_scale : 1.f;
    Look& l = look();
    l = Look{};
    // The files must be in their final place in Look before any font is added, because the atlas
    // keeps pointers into their data.
    l.files = choose_fonts(candidates);
    l.families = font_families(l.files);

    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas& atlas = *io.Fonts;
    // Drops fonts of an earlier install, so ImFont pointers taken before this call must not be
    // used after it.
    atlas.Clear();
    // Fourteen fonts share this atlas (5 proportional, 8 bold, 1 monospace), so its height is not
    // rounded up to a power of two.
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    for (std::size_t i = 0; i < proportional_sizes.size(); ++i) {
        l.proportional[i] = add_family_font(atlas, l, l.families.proportional, proportional_sizes[i], scale);
    }
    for (std::size_t i = 0; i < bold_sizes.size(); ++i) {
        l.bold[i] = add_family_font(atlas, l, l.families.bold, bold_sizes[i], scale);
    }
    l.monospace = add_family_font(atlas, l, {toolkit_font}, monospace_text_style.size, scale);
    atlas.Build();
    // Rasterised at the content scale, laid out in points.
    io.FontGlobalScale = 1.f / scale;
    // font() reads the static Look, so the proportional fonts must be stored by now.
    io.FontDefault = font(body_text_style);

    l.dark = theme(true);
    l.light = theme(false);
}

void use_theme(bool dark) {
    look().dark_now = dark;
    ImGui::GetStyle() = theme_style(dark);
}

ImVec4 window_border_colour() { return rgb(look().dark_now ? dark_colors.window_border : light_colors.window_border); }

float font_points(const ImFont* f) { return f->FontSize * ImGui::GetIO().FontGlobalScale; }

const ImGuiStyle& theme_style(bool dark) { return dark ? look().dark : look().light; }

namespace {

template <std::size_t N>
ImFont* nearest(const std::array<float, N>& sizes, const std::array<ImFont*, N>& fonts, float size) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < N; ++i) {
        // The strict comparison keeps the earlier entry on a tie: 17 lies 3 from both 14 and 20 in
        // the proportional sizes and gets 14.
        if (std::fabs(sizes[i] - size) < std::fabs(sizes[best] - size)) best = i;
    }
    return fonts[best];
}

}  // namespace

// The fonts are null until install_look has run, and the requested size is ignored for monospace.
ImFont* font(Family family, float size) {
    const Look& l = look();
    switch (family) {
        case Family::monospace: return l.monospace;
        case Family::bold: return nearest(bold_sizes, l.bold, size);
        case Family::proportional: break;
    }
    return nearest(proportional_sizes, l.proportional, size);
}

// These refer into the static Look, so their contents change with the next install_look.
const FontChoice& installed_fonts() { return look().files; }
const FontFamilies& installed_families() { return look().families; }

}  // namespace tw::gui::ui
