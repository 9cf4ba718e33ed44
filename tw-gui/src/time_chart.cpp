/*
 * Turns a chart model into one frame of toolkit drawing and an answer to the pointer. time_chart
 * computes the layout, submits the button, paints, and then tests hover and click against that
 * same layout, so a reported time belongs to the picture on screen. Nothing is kept between
 * frames. Fonts and the draw list come from the toolkit's current context, so the calls belong
 * inside a frame.
 */
#include "time_chart.h"

#include <algorithm>
#include <cfloat>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "look.h"
#include "widgets.h"

namespace tw::gui::ui {

namespace {

// Tick labels are tertiary text.
constexpr TextStyle axis_label_style{Family::proportional, 11};
constexpr float hover_marker_radius = 3.5f;

ImVec2 im(Vec2 v) { return ImVec2(v.x, v.y); }

ImU32 colour(const Palette& p, Tint t) { return col32(colour_of(p, t)); }

// Later shapes cover earlier ones, so the order is the stacking: grid, tick labels, bands,
// reference lines, series. Only the last two are clipped.
void draw_layout(ImDrawList& dl, const Palette& p, const ChartLayout& l) {
    // Grid lines fill whole device pixels: a line between two rows would blur over both.
    const ImU32 grid = colour(p, grid_tint);
    const float scale = ImGui::GetIO().DisplayFramebufferScale.x;
    for (const auto& t : l.x_ticks) {
        const PixelSpan x = pixel_line(t.pos, scale);
        dl.AddRectFilled(ImVec2(x.lo, l.plot.min.y), ImVec2(x.hi, l.plot.max.y), grid);
    }
    for (const auto& t : l.y_ticks) {
        const PixelSpan y = pixel_line(t.pos, scale);
        dl.AddRectFilled(ImVec2(l.plot.min.x, y.lo), ImVec2(l.plot.max.x, y.hi), grid);
    }

    ImFont* f = font(axis_label_style);
    const ImU32 label = colour(p, axis_label_tint);
    for (const auto* ticks : {&l.x_ticks, &l.y_ticks}) {
        for (const auto& t : *ticks) dl.AddText(f, font_points(f), im(t.label_at), label, t.label.c_str());
    }

    for (const auto& b : l.bands) dl.AddRectFilled(im(b.rect.min), im(b.rect.max), colour(p, b.tint));

    // The true intersects this clip with the window's own, so the lines of a half-scrolled chart
    // don't spill out of the page.
    dl.PushClipRect(im(l.clip.min), im(l.clip.max), true);
    for (const auto& r : l.ref_lines) {
        const ImU32 c = colour(p, r.tint);
        for (std::uint32_t i = r.first; i < r.first + r.count; ++i) {
            dl.AddLine(im(l.dashes[i].a), im(l.dashes[i].b), c, r.width);
        }
    }
    // The points go to the toolkit in place, without a copy, so Vec2 has to stay two floats, x
    // before y. The assertion stops the build when the size differs.
    static_assert(sizeof(Vec2) == sizeof(ImVec2));
    for (const auto& r : l.lines) {
        const ImU32 c = colour(p, r.tint);
        const auto* pts = reinterpret_cast<const ImVec2*>(l.points.data() + r.first);
        // A run of one sample has no segment to draw; it shows as a dot the line's width across.
        if (r.count == 1) {
            dl.AddCircleFilled(pts[0], r.width, c);
        } else {
            dl.AddPolyline(pts, static_cast<int>(r.count), c, ImDrawFlags_None, r.width);
        }
    }
    dl.PopClipRect();
}

}  // namespace

// Measures the labels with the font and size draw_layout paints them in; another style here would
// reserve the wrong room.
ChartLayout time_chart_layout(const ChartModel& model, Rect frame, std::int64_t now) {
    ImFont* f = font(axis_label_style);
    const float size = font_points(f);
    const TextMetrics metrics{
        [f, size](std::string_view s) { return f->CalcTextSizeA(size, FLT_MAX, 0, s.data(), s.data() + s.size()).x; },
        size};
    return layout_chart(model, frame, metrics, now);
}

std::optional<std::int64_t> time_chart(const Palette& p, const ChartModel& model, std::int64_t now) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // An invisible button must not have a zero side, and the available width can drop to zero or
    // below in a narrow window.
    const float width = std::max(1.f, ImGui::GetContentRegionAvail().x);
    const Rect frame{{at.x, at.y}, {at.x + width, at.y + model.height}};

    const ChartLayout layout = time_chart_layout(model, frame, now);

    // The whole chart is the item; only the plot counts for hover and clicks.
    const std::string id(model.id);
    // The pointer's alone: the keyboard reaches the slowdowns through the home page's cards.
    ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
    // The press is reported when the mouse is released over the button, so the pointer read below
    // is the release position. The model's id must be unique in its id scope.
    const bool pressed = ImGui::InvisibleButton(id.c_str(), ImVec2(width, model.height));
    ImGui::PopItemFlag();
    const ImGuiIO& io = ImGui::GetIO();
    const std::optional<Vec2> pointer =
        ImGui::IsMousePosValid(&io.MousePos) ? std::optional<Vec2>(Vec2{io.MousePos.x, io.MousePos.y}) : std::nullopt;
    const bool hovered = ImGui::IsItemHovered() && pointer && layout.plot.contains(*pointer);

    ImDrawList& dl = *ImGui::GetWindowDrawList();
    draw_layout(dl, p, layout);

    if (hovered) {
        if (const auto h = chart_hover(model, layout, *pointer)) {
            dl.AddLine(im(h->line.a), im(h->line.b), colour(p, h->line_tint));
            for (const HoverMarker& m : h->markers) {
                dl.AddCircleFilled(im(m.at), hover_marker_radius, col32(colour_of(p, m.colour)));
            }
            tooltip(h->label);
        }
        if (chart_shows_hand(model, hovered)) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    return chart_click_time(layout, pressed && hovered, pointer);
}

}  // namespace tw::gui::ui
