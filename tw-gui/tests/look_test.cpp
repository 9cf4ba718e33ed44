// The look without a window: a headless ImGui context with the font atlas built on the CPU. The
// font chain, both themes, the palette, and the frame's panels in the theme of the moment.

#include "look.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app.h"
#include "frame.h"
#include "palette.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tw::gui::Palette;
using tw::gui::Rgba;
namespace ui = tw::gui::ui;

// Absolute paths of installed font files. The tests that need them assert that they exist or load
// them directly, so a machine without these packages fails rather than skips.
const fs::path noto_regular = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";
const fs::path dejavu_bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
const fs::path noto_bold = "/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf";

// Gives each test a fresh ImGui context with no window or renderer behind it. The fixture fills in
// the display size and frame time that a platform backend would otherwise supply, so derived
// fixtures can run whole frames.
class Headless : public testing::Test {
protected:
    void SetUp() override {
        // A new context becomes the current one only if no other is current, which holds because
        // TearDown destroys the context of the test before.
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Keeps ImGui from reading or writing its layout file, so no window positions carry over
        // from one run to another.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1040, 760);
        // ImGui requires a time step above zero once the first frame has passed, and nothing else
        // here sets it.
        io.DeltaTime = 1.f / 60;
    }
    void TearDown() override { ImGui::DestroyContext(ctx_); }

    // A font may be merged from several sources; this gives the name of the first, the one tried
    // first for a glyph. A null font or one without sources gives an empty string, which matches
    // no expected name.
    static std::string first_font_name(ImFont* f) {
        return f && f->ConfigDataCount > 0 ? std::string(f->ConfigData[0].Name) : std::string();
    }

    ImGuiContext* ctx_ = nullptr;
};

// The regular and bold lists are searched separately, each for its first usable file. All cases
// run in one context, so every install_look must also replace the fonts and the choice left by the
// one before.
TEST_F(Headless, FontChainTakesTheFirstUsableFileOfEachList) {
    tw::test::TempDir dir{"tw-gui-fonts"};
    // Checked before the copies, since copy_file would throw on a missing source and hide the hint
    // about scripts/deps.
    ASSERT_TRUE(fs::exists(noto_regular) && fs::exists(dejavu_bold)) << "scripts/deps installs the fonts";
    const fs::path regular = dir.path() / "regular.ttf";
    const fs::path bold = dir.path() / "bold.ttf";
    const fs::path garbage = dir.path() / "garbage.ttf";
    const fs::path folder = dir.path() / "folder.ttf";
    const fs::path missing = dir.path() / "missing.ttf";
    fs::copy_file(noto_regular, regular);
    fs::copy_file(dejavu_bold, bold);
    // This file exists and can be read but holds no font, so a choice based on readability alone
    // would fail the cases below.
    tw::test::write_bytes(garbage, std::string(5000, '\x01'));
    fs::create_directory(folder);

    struct Case {
        const char* what;
        ui::FontCandidates candidates;
        std::optional<fs::path> ui_file;
        std::optional<fs::path> bold_file;
        ui::FontFamilies families;
        std::string body_font;     // first font of the body text
        std::string heading_font;  // first font of the headings
    };
    // In "both" the regular list skips the garbage and stops at regular.ttf, and the bold list
    // skips the missing file and stops at bold.ttf. In "only regular" no bold file is usable, so
    // the headings fall back to the "ui" face at their own size of 20.
    const Case cases[] = {
        {"none readable",
         {{missing, garbage, folder}, {missing, folder}},
         std::nullopt,
         std::nullopt,
         {{"toolkit"}, {"toolkit"}},
         "toolkit 14",
         "toolkit 20"},
        {"only regular",
         {{missing, regular}, {garbage}},
         regular,
         std::nullopt,
         {{"ui", "toolkit"}, {"ui", "toolkit"}},
         "ui 14",
         "ui 20"},
        {"both",
         {{garbage, regular, bold}, {missing, bold, regular}},
         regular,
         bold,
         {{"ui", "toolkit"}, {"ui-bold", "ui", "toolkit"}},
         "ui 14",
         "ui-bold 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui::install_look(c.candidates, 1);
        const ui::FontChoice& got = ui::installed_fonts();
        // Turns the choice into an optional path, so that "no file chosen" compares equal to the
        // nullopt in the table.
        EXPECT_EQ(got.ui ? std::optional(got.ui->path) : std::nullopt, c.ui_file);
        EXPECT_EQ(got.bold ? std::optional(got.bold->path) : std::nullopt, c.bold_file);
        EXPECT_EQ(ui::installed_families(), c.families);
        EXPECT_EQ(first_font_name(ui::font(ui::body_text_style)), c.body_font);
        EXPECT_EQ(first_font_name(ui::font(ui::heading_text_style)), c.heading_font);
        // Compares pointers: text drawn without a pushed font must use the body font of the latest
        // install, not one from an earlier case.
        EXPECT_EQ(ImGui::GetIO().FontDefault, ui::font(ui::body_text_style));
        // The monospace style is the toolkit's own font in every case, whatever the two lists
        // hold.
        EXPECT_EQ(first_font_name(ui::font(ui::monospace_text_style)), "toolkit 13");
        EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    }
}

// The lookup without fallback returns null for a character the font lacks. The ordinary lookup
// would return the replacement glyph instead and hide the gap. Headings are checked as well
// because they start from a different file.
TEST_F(Headless, UiFontCarriesThePunctuationThePagesUse) {
    ui::install_look({{noto_regular}, {dejavu_bold}}, 1);
    for (ImWchar c :
         {ImWchar(0x203A), ImWchar(0x2039), ImWchar(0x2013), ImWchar(0x00B7), ImWchar(0x00B0), ImWchar(0xFFFD)}) {
        EXPECT_NE(ui::font(ui::body_text_style)->FindGlyphNoFallback(c), nullptr) << std::hex << c;
        EXPECT_NE(ui::font(ui::heading_text_style)->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    }
}

// Checks the built-in candidate lists against the fonts on this machine, so the expected bold file
// depends on whether a semibold cut is installed.
TEST_F(Headless, SystemCandidatesAreDebiansFontFiles) {
    const ui::FontChoice c = ui::choose_fonts(ui::system_font_candidates());
    ASSERT_TRUE(c.ui && c.bold);
    EXPECT_EQ(c.ui->path, noto_regular);
    // fonts-noto-core has no semibold cut: its bold keeps the one typeface, DejaVu only stands in
    // where Noto is missing.
    const fs::path noto_semibold = "/usr/share/fonts/truetype/noto/NotoSans-SemiBold.ttf";
    ASSERT_TRUE(fs::exists(noto_bold)) << "scripts/deps installs fonts-noto-core";
    EXPECT_EQ(c.bold->path, fs::exists(noto_semibold) ? noto_semibold : noto_bold);
    const auto& bold = ui::system_font_candidates().bold;
    // Gives a path's position in the bold list, or the list's size when it is absent. A missing
    // noto_bold would therefore get the highest value possible and fail the comparison below.
    const auto at = [&](const fs::path& p) { return std::find(bold.begin(), bold.end(), p) - bold.begin(); };
    EXPECT_LT(at(noto_bold), at(dejavu_bold));
}

// For Noto at 14 and scale 1 the capital should be 0.714 * 14 = 9.996 pixels high, so a box of 9
// to 11 passes. Sized by the 1362-unit line height instead, it would be about 7.3 pixels and fail.
// At scale 2 the range is 19 to 21.
TEST_F(Headless, SizesAreTheEmAtAnyContentScale) {
    // Capitals are 714 of Noto Sans's 1000 units to the em and 1493 of DejaVu Sans's 2048: a size
    // that named the toolkit's ascent-to-descent height instead would make them 27% (Noto) and
    // 14% (DejaVu) smaller. The rasterised box of "H" is whole device pixels, one more at most.
    struct Case {
        const char* what;
        ui::Family family;
        float size;
        double cap_per_em;
    };
    const Case cases[] = {
        {"Noto body", ui::Family::proportional, 14, 0.714},
        {"Noto axis labels", ui::Family::proportional, 11, 0.714},
        {"DejaVu headings", ui::Family::bold, 22, 1493.0 / 2048},
        {"DejaVu metric value", ui::Family::bold, 28, 1493.0 / 2048},
    };
    for (float scale : {1.f, 2.f}) {
        // Each scale installs the fonts anew, so the loops below fetch every font again instead of
        // keeping a pointer from the previous scale.
        ui::install_look({{noto_regular}, {dejavu_bold}}, scale);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " at scale " << scale);
            // Glyph boxes are measured in device pixels, which is why the expected height is
            // multiplied by the scale, while the font size asked for stays in points.
            const ImFontGlyph* h = ui::font(c.family, c.size)->FindGlyphNoFallback('H');
            ASSERT_NE(h, nullptr);
            const double want = c.cap_per_em * c.size * scale;
            EXPECT_GE(h->Y1 - h->Y0, std::floor(want));
            EXPECT_LE(h->Y1 - h->Y0, std::ceil(want) + 1);
        }
        // Laid out in points, whatever the scale, lines a whole number of device pixels high.
        ImGui::NewFrame();
        ImGui::PushFont(ui::font(ui::Family::bold, 22));
        EXPECT_FLOAT_EQ(ImGui::GetFontSize(), ui::font_points(ui::font(ui::Family::bold, 22)));
        // At scale 1 the line is 22 * 2384 / 2048 = 25.6, rounded to 26 pixels. At scale 2 it is
        // 51.2, rounded to 51 pixels, or 25.5 points. Rounding happens in device pixels, so the
        // size in points need not be whole.
        EXPECT_FLOAT_EQ(ImGui::GetFontSize() * scale, std::round(22 * scale * (1901.0 + 483) / 2048))
            << "DejaVu's line at 22";
        // Back to the default font, which is the body font, so the next check measures Noto's
        // line: 19 pixels at scale 1 and 38 at scale 2.
        ImGui::PopFont();
        EXPECT_FLOAT_EQ(ImGui::GetFontSize() * scale, std::round(14 * scale * (1069.0 + 293) / 1000))
            << "Noto's line at 14";
        // ImGui locks the font atlas while a frame is open, so the frame has to end before the
        // next scale installs its fonts. Nothing is drawn, so Render is not needed.
        ImGui::EndFrame();
    }
}

// Brings a style colour to the packed 8-bit form that Rgba::packed gives, so the comparisons are
// exact and free of float rounding.
ImU32 packed(const ImVec4& v) { return ImGui::ColorConvertFloat4ToU32(v); }

// Compares both theme styles with literal colours, then checks one colour outside the tables
// against ImGui's own light theme, and last the spacing and rounding that both themes share.
TEST_F(Headless, ThemesFollowTheirTables) {
    ui::install_look({}, 1);
    struct Case {
        const char* what;
        ImGuiCol col;
        Rgba dark;
        Rgba light;
    };
    const Case cases[] = {
        {"text", ImGuiCol_Text, Rgba::hex(0xEDEDEA), Rgba::hex(0x1A1A19)},
        {"button at rest has no fill", ImGuiCol_Button, Rgba{0, 0, 0, 0}, Rgba{0, 0, 0, 0}},
        {"hovered fill", ImGuiCol_ButtonHovered, Rgba::hex(0x2C2C2A), Rgba::hex(0xF1F1EE)},
        {"active fill", ImGuiCol_ButtonActive, Rgba::hex(0x343432), Rgba::hex(0xE8E8E4)},
        {"widget border", ImGuiCol_Border, Rgba::hex(0x545450), Rgba::hex(0xC4C3BC)},
        {"separator", ImGuiCol_Separator, Rgba::hex(0x363634), Rgba::hex(0xE2E1DC)},
        {"selection fill", ImGuiCol_TextSelectedBg, Rgba::hex(0x0C2C4C), Rgba::hex(0xE6F1FB)},
        {"text entry", ImGuiCol_FrameBg, Rgba::hex(0x181817), Rgba::hex(0xFFFFFF)},
        {"striped rows", ImGuiCol_TableRowBgAlt, Rgba::hex(0x1E1E1D), Rgba::hex(0xF7F7F5)},
        {"pop-ups", ImGuiCol_PopupBg, Rgba::hex(0x222221), Rgba::hex(0xFFFFFF)},
        {"panels", ImGuiCol_WindowBg, Rgba::hex(0x181817), Rgba::hex(0xFFFFFF)},
    };
    // Reads the styles from theme_style directly, so neither theme has to be the active one and no
    // frame is drawn.
    for (const Case& c : cases) {
        EXPECT_EQ(packed(ui::theme_style(true).Colors[c.col]), c.dark.packed()) << "dark " << c.what;
        EXPECT_EQ(packed(ui::theme_style(false).Colors[c.col]), c.light.packed()) << "light " << c.what;
    }
    // Something the tables leave out keeps each theme's standard value.
    ImGuiStyle standard_light;
    ImGui::StyleColorsLight(&standard_light);
    EXPECT_EQ(packed(ui::theme_style(false).Colors[ImGuiCol_ScrollbarGrab]),
              packed(standard_light.Colors[ImGuiCol_ScrollbarGrab]));

    // Sizes must not depend on the theme, or the layout would shift when it is switched.
    for (bool dark : {true, false}) {
        const ImGuiStyle& s = ui::theme_style(dark);
        EXPECT_EQ(s.FrameRounding, 8);
        EXPECT_EQ(s.FrameBorderSize, 1);
        EXPECT_EQ(s.ItemSpacing.x, 8);
        EXPECT_EQ(s.ItemSpacing.y, 6);
        EXPECT_EQ(s.FramePadding.x, 12);
        EXPECT_EQ(s.FramePadding.y, 5);
        EXPECT_EQ(s.WindowPadding.x, 16);
        EXPECT_EQ(s.WindowPadding.y, 16);
    }
}

// Checks chosen roles against literal values, then looks at all 21 roles together, and last checks
// that looking a colour up by ColourRole gives the same colour as reading the field.
TEST(Palette, BothVariantsSpotChecked) {
    struct Case {
        const char* role;
        // A pointer to member lets one row read the same role from both palettes.
        Rgba Palette::*field;
        std::uint32_t light;
        std::uint32_t dark;
    };
    const Case cases[] = {
        {"accent", &Palette::accent, 0x378add, 0x85b7eb},
        {"bg", &Palette::bg, 0xffffff, 0x181817},
        {"panel", &Palette::panel, 0xf7f7f5, 0x1e1e1d},
        {"selected", &Palette::selected, 0xe8e8e4, 0x343432},
        {"text", &Palette::text, 0x1a1a19, 0xededea},
        {"muted", &Palette::muted, 0x5f5e5a, 0xb4b2a9},
        {"faint", &Palette::faint, 0x888780, 0x888780},
        {"border_hover", &Palette::border_hover, 0xc4c3bc, 0x545450},
        {"good_text", &Palette::good_text, 0x3b6d11, 0x97c459},
        {"warn_bg", &Palette::warn_bg, 0xfaeeda, 0x503208},
        {"bad_text", &Palette::bad_text, 0xa32d2d, 0xf09595},
        {"bad_bg", &Palette::bad_bg, 0xfcebeb, 0x641e1e},
        {"accent_bg", &Palette::accent_bg, 0xe6f1fb, 0x0c2c4c},
    };
    const Palette light = tw::gui::palette(false);
    const Palette dark = tw::gui::palette(true);
    for (const Case& c : cases) {
        EXPECT_EQ(light.*c.field, Rgba::hex(c.light)) << c.role;
        EXPECT_EQ(dark.*c.field, Rgba::hex(c.dark)) << c.role;
    }
    // Every colour opaque, and faint the only role shared by both.
    const auto roles = [](const Palette& p) {
        // The order here must match the ColourRole list further down, because the two are compared
        // by index. A new role has to go into both at the same position, and the expected count of
        // 21 has to follow.
        return std::vector<Rgba>{p.accent,  p.good,        p.warn,      p.bad,          p.bg,      p.panel,
                                 p.card,    p.selected,    p.border,    p.border_hover, p.text,    p.muted,
                                 p.faint,   p.accent_text, p.accent_bg, p.good_text,    p.good_bg, p.warn_text,
                                 p.warn_bg, p.bad_text,    p.bad_bg};
    };
    const auto l = roles(light);
    const auto d = roles(dark);
    ASSERT_EQ(l.size(), 21u);
    int same = 0;
    for (std::size_t i = 0; i < l.size(); ++i) {
        EXPECT_EQ(l[i].a, 255);
        EXPECT_EQ(d[i].a, 255);
        // Adds one for each role with the same colour in both themes. The table above has faint as
        // 0x888780 in both, so a total of one means that every other role differs.
        same += l[i] == d[i];
    }
    EXPECT_EQ(same, 1);
    // hex takes red, green, blue from the high byte down and makes the colour opaque; packed must
    // then give the same byte order as ImGui's own macro.
    EXPECT_EQ(Rgba::hex(0x123456).packed(), IM_COL32(0x12, 0x34, 0x56, 0xFF));

    // Roles named by code without the toolkit find their colour, each its own.
    using tw::gui::ColourRole;
    const std::vector<ColourRole> order = {
        ColourRole::accent,  ColourRole::good,         ColourRole::warn,      ColourRole::bad,
        ColourRole::bg,      ColourRole::panel,        ColourRole::card,      ColourRole::selected,
        ColourRole::border,  ColourRole::border_hover, ColourRole::text,      ColourRole::muted,
        ColourRole::faint,   ColourRole::accent_text,  ColourRole::accent_bg, ColourRole::good_text,
        ColourRole::good_bg, ColourRole::warn_text,    ColourRole::warn_bg,   ColourRole::bad_text,
        ColourRole::bad_bg,
    };
    // Guards the loop below, which indexes `l` and `d` by positions in `order`.
    ASSERT_EQ(order.size(), l.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(tw::gui::colour_of(light, order[i]), l[i]) << i;
        EXPECT_EQ(tw::gui::colour_of(dark, order[i]), d[i]) << i;
    }
    // A tint is a role with its own opacity: the red, green and blue are those of warn_text in the
    // dark palette, and the alpha of 255 is replaced by 34.
    EXPECT_EQ(tw::gui::colour_of(dark, tw::gui::Tint{ColourRole::warn_text, 34}), (Rgba{0xfa, 0xc7, 0x75, 34}));
}

// Adds an App whose loader start does nothing and whose search for the program finds nothing. No
// reply arrives by itself, so the app's data changes only when a test sets it.
class HeadlessFrame : public Headless {
protected:
    void SetUp() override {
        // The base must run first, since install_look works on the context it creates. The
        // inherited TearDown is enough for the rest.
        Headless::SetUp();
        ui::install_look({}, 1);
        app = std::make_unique<tw::gui::App>(
            tw::gui::LaunchOptions{dir.path() / "tw.db", std::nullopt, std::nullopt},
            tw::gui::AppEnv{.start_loader = [](auto, auto, auto, auto) {}, .find_cli = [] { return std::nullopt; }});
    }

    // Runs one whole frame in the given theme. Render closes the frame and prepares the draw data,
    // so callers may inspect windows and GetDrawData() afterwards, until the next call starts a
    // new frame.
    Palette frame(bool dark) {
        ImGui::NewFrame();
        const Palette p = ui::draw_frame(*app, dark);
        ImGui::Render();
        return p;
    }
    // Returns null for a name that has not been drawn in this context yet, so callers check the
    // result.
    static ImGuiWindow* window(const char* name) { return ImGui::FindWindowByName(name); }
    // The first thing a panel draws is its fill.
    static ImU32 fill_of(const char* name) {
        // Reads the colour of the first vertex, which is the fill only as long as nothing is drawn
        // before it. A window that is missing or drew nothing gives 0, which equals no opaque
        // palette colour.
        ImGuiWindow* w = window(name);
        return w && w->DrawList->VtxBuffer.Size > 0 ? w->DrawList->VtxBuffer[0].col : 0;
    }

    // Declared before app, so the folder holding its database path outlives it.
    tw::test::TempDir dir{"tw-gui-frame"};
    // Lives until the fixture is destroyed, which is after TearDown has already destroyed the
    // ImGui context.
    std::unique_ptr<tw::gui::App> app;
};

// Goes from light to dark and back, so a colour that sticks after the first switch is caught too.
// Each change has to show in the very first frame drawn with it.
TEST_F(HeadlessFrame, SwitchingTheThemeRecoloursTheNextFrame) {
    for (bool dark : {false, true, false}) {
        SCOPED_TRACE(dark);
        const Palette p = frame(dark);
        EXPECT_EQ(p, tw::gui::palette(dark));
        EXPECT_EQ(fill_of(ui::side_panel_name), p.panel.packed());
        EXPECT_EQ(fill_of(ui::central_panel_name), p.bg.packed());
        EXPECT_EQ(packed(ImGui::GetStyle().Colors[ImGuiCol_Text]), p.text.packed());
    }
}

// The side panel is 176 wide as long as the window allows it. At a width of 150 it takes all 150,
// and the central panel starts at the right edge with no room left.
TEST_F(HeadlessFrame, PanelsShareTheWindow) {
    struct Case {
        float width;
        float side;
    };
    for (const Case& c : {Case{1040, 176}, Case{760, 176}, Case{150, 150}}) {
        // Set before the frame, because NewFrame takes up the display size and the panels are laid
        // out from it.
        ImGui::GetIO().DisplaySize = ImVec2(c.width, 600);
        frame(true);
        ImGuiWindow* side = window(ui::side_panel_name);
        ImGuiWindow* central = window(ui::central_panel_name);
        ASSERT_TRUE(side && central);
        EXPECT_EQ(side->Pos.x, 0) << c.width;
        EXPECT_EQ(side->Size.x, c.side) << c.width;
        EXPECT_EQ(side->Size.y, 600) << c.width;
        EXPECT_EQ(central->Pos.x, c.side) << c.width;
        EXPECT_EQ(side->WindowPadding.x, 10);
        EXPECT_EQ(central->WindowPadding.x, 28);
        EXPECT_EQ(central->WindowPadding.y, 22);
    }
}

// Every later digest is compared with that of the first dark frame. Equal frames must give equal
// values, and each change made on its own must give another one.
TEST_F(HeadlessFrame, DigestTellsWhetherAFrameLooksDifferent) {
    // A reply, so that no loading spinner turns from frame to frame.
    app->data = tw::gui::LoadReply{};
    frame(true);
    const std::uint64_t first = ui::frame_digest(*ImGui::GetDrawData());
    frame(true);
    EXPECT_EQ(ui::frame_digest(*ImGui::GetDrawData()), first) << "nothing changed";
    frame(false);
    EXPECT_NE(ui::frame_digest(*ImGui::GetDrawData()), first) << "the theme changed";
    // Returning to the dark theme must restore the first digest, so the value may depend on what
    // is drawn but not on how many frames came before.
    frame(true);
    EXPECT_EQ(ui::frame_digest(*ImGui::GetDrawData()), first);
    app->status = "Recording started";
    app->status_since = std::chrono::steady_clock::now();
    frame(true);
    EXPECT_NE(ui::frame_digest(*ImGui::GetDrawData()), first) << "a status line appeared";
    // The status line is removed before the resize, so that the window size is the only difference
    // from the first frame.
    app->status.reset();
    ImGui::GetIO().DisplaySize = ImVec2(900, 760);
    frame(true);
    EXPECT_NE(ui::frame_digest(*ImGui::GetDrawData()), first) << "the window was resized";
}

}  // namespace
