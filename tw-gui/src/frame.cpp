/*
 * Draws a window frame as two panels side by side and condenses rendered draw data into one
 * number. draw_frame updates the App and sets the theme before drawing the panels, which share one
 * UiActions; it is applied after both are drawn, so a recorded action does not change the App
 * halfway through a frame. frame_digest needs the draw data that exists once the toolkit has
 * rendered.
 */
#include "frame.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include <imgui.h>

#include "keyboard.h"
#include "look.h"
#include "pages.h"

namespace tw::gui::ui {

namespace {

constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

struct PanelFrame {
    Rgba fill;
    float stroke = 0;
    Rgba stroke_color;
    ImVec2 margin;  // inner margin: left and right, top and bottom
};

// A panel: a fixed toolkit window with its own fill, stroke and inner margin, no rounding.
template <typename F>
void panel(const char* name, ImVec2 pos, ImVec2 size, const PanelFrame& f, F content) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    // Begin reads these values, so they are pushed before it. The counts popped below must match:
    // two colours and three variables.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, col4(f.fill));
    ImGui::PushStyleColor(ImGuiCol_Border, col4(f.stroke_color));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, f.stroke);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, f.margin);
    ImGui::Begin(name, nullptr, panel_flags);
    // The panel's own frame is set; what is drawn inside keeps the theme's values.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    content();
    // The toolkit wants End for each Begin, whatever Begin returned.
    ImGui::End();
}

}  // namespace

// Blocks are folded in one after another, so the same draws in another order give another digest.
// std::hash promises equal results only within one run of the program, so a digest must not be
// stored for a later run.
std::uint64_t frame_digest(const ImDrawData& d) {
    std::uint64_t h = 1469598103934665603ULL;
    const auto mix = [&h](const void* data, std::size_t size) {
        const std::size_t part = std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), size));
        h = (h ^ part) * 1099511628211ULL;
    };
    mix(&d.DisplayPos, sizeof d.DisplayPos);
    mix(&d.DisplaySize, sizeof d.DisplaySize);
    mix(&d.FramebufferScale, sizeof d.FramebufferScale);
    for (int i = 0; i < d.CmdListsCount; ++i) {
        const ImDrawList* l = d.CmdLists[i];
        mix(l->VtxBuffer.Data, sizeof(ImDrawVert) * static_cast<std::size_t>(l->VtxBuffer.Size));
        mix(l->IdxBuffer.Data, sizeof(ImDrawIdx) * static_cast<std::size_t>(l->IdxBuffer.Size));
        for (const ImDrawCmd& c : l->CmdBuffer) {
            // Mixed field by field, which keeps any padding bytes and the callback's data out of
            // the digest.
            mix(&c.ClipRect, sizeof c.ClipRect);
            mix(&c.TextureId, sizeof c.TextureId);
            mix(&c.VtxOffset, sizeof c.VtxOffset);
            mix(&c.IdxOffset, sizeof c.IdxOffset);
            mix(&c.ElemCount, sizeof c.ElemCount);
            // Whether there is a callback counts, not which one.
            const bool callback = c.UserCallback != nullptr;
            mix(&callback, sizeof callback);
        }
    }
    return h;
}

Palette draw_frame(App& app, bool dark) {
    app.before_frame();
    begin_tab_order();

    use_theme(dark);
    const Palette p = palette(dark);
    UiActions actions;

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // A display 1000 wide splits into 176 and 824; one 100 wide goes wholly to the side panel and
    // leaves the central one 0.
    const float side = std::clamp(side_panel_width, 0.f, std::max(display.x, 0.f));
    panel(side_panel_name, ImVec2(0, 0), ImVec2(side, display.y),
          PanelFrame{.fill = p.panel, .stroke = 1, .stroke_color = p.border, .margin = ImVec2(10, 10)},
          [&] { side_panel(app, p, actions); });
    panel(central_panel_name, ImVec2(side, 0), ImVec2(std::max(display.x - side, 0.f), display.y),
          PanelFrame{.fill = p.bg, .stroke = 0, .stroke_color = p.bg, .margin = ImVec2(28, 22)},
          [&] { central_area(app, p, actions); });

    app.apply(actions);
    return p;
}

}  // namespace tw::gui::ui
