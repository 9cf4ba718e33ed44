/*
 * Draws the heat page from top to bottom: the verdict in its tone's colours, the table of figures,
 * then the speed chart. Wording and values come from the model functions, and a range without
 * figures ends the page after the verdict.
 */
#include "heat_page.h"

#include <algorithm>
#include <array>

#include <imgui.h>

#include "heat_model.h"
#include "time_chart.h"
#include "widgets.h"

namespace tw::gui::ui {

namespace {

constexpr float grid_column_gap = 32;
constexpr float grid_row_gap = 6;

void figures(const Palette& p, const std::array<HeatRow, 5>& rows) {
    // CalcTextSize measures in the current font, so the labels' own font is pushed while the
    // widest is found.
    ImGui::PushFont(font(body_text_style));
    float label_w = 0;
    for (const auto& r : rows)
        label_w = std::max(label_w, ImGui::CalcTextSize(r.label.data(), r.label.data() + r.label.size()).x);
    ImGui::PopFont();
    const float x0 = ImGui::GetCursorPosX();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The toolkit adds its item spacing between rows by itself, so only the difference is
        // added: 2 px for a spacing of 4.
        if (i > 0) space(grid_row_gap - ImGui::GetStyle().ItemSpacing.y);
        one_line_label(body_text_style, p.muted, rows[i].label);
        ImGui::SameLine(x0 + label_w + grid_column_gap);
        one_line_label(body_text_style, p.text, rows[i].value);
    }
}

}  // namespace

void heat_page(const Palette& p, const LoadReply& reply, std::int64_t start, std::int64_t end) {
    space(8);
    const HeatVerdict verdict = heat_verdict(reply.heat);
    const ToneColours tone = tone_colours(verdict.tone);
    framed(verdict_frame(colour_of(p, tone.fill)), true,
           [&] { label(body_text_style, colour_of(p, tone.text), verdict.text); });

    const auto rows = heat_rows(reply.heat, reply.now);
    if (!rows) return;
    section_caption(p.muted, heat_table_caption);
    figures(p, *rows);

    section_caption(p.muted, speed_chart_caption);
    // A click on the speed chart asks for nothing.
    time_chart(p, speed_chart(reply, start, end), reply.now);
}

}  // namespace tw::gui::ui
