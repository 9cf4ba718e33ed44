/*
 * Turns the App into the side panel and the page beside it, drawn anew each frame. Control runs
 * from central_area through central_panel to a single page, while side_panel handles navigation
 * and the recorder. Clicks are appended to actions, such as SetView or Explain, so the state being
 * drawn stays the same for the whole pass. The link on the about page is the exception and is
 * opened on the spot. Slowdowns are passed around as indices into reply.bands by the strip, the
 * cards and the card names, so an index is only meaningful with the reply it came from.
 */
#include "pages.h"

#include <algorithm>
#include <cfloat>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "home_model.h"
#include "info_pages_model.h"
#include "keyboard.h"
#include "look.h"
#include "metric_page.h"
#include "metric_tabs_model.h"
#include "open_address.h"
#include "tw/version.h"
#include "widgets.h"
#include "window_settings.h"
#include "window_text.h"

namespace tw::gui::ui {

namespace {

// The frame height of a button whose label is in `style`.
float button_height(const TextStyle& style) { return line_height(style) + 2 * ImGui::GetStyle().FramePadding.y; }

void recorder_status_row(const App& app, const Palette& p) {
    constexpr TextStyle style{Family::proportional, 13};
    const float line = line_height(style);
    ImGui::BeginGroup();
    hspace(8);
    dot(8, 4, app.recorder.running ? p.good_text : p.faint, (line - 8) / 2);
    ImGui::SameLine();
    // Takes back the offset given to the dot, so the text starts at the top of the row. With a
    // line height of 18 the offset is 5.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - (line - 8) / 2);
    label(style, p.muted, app.recorder.running ? "Recording" : "Not recording");
    ImGui::EndGroup();
}

void recorder_button(const App& app, UiActions& actions) {
    constexpr TextStyle style{Family::proportional, 13};
    const bool can_run = app.cli_path.has_value();
    // Disabled while a command runs; its label says which.
    const auto& busy = app.recorder.busy;
    ImGui::BeginDisabled(!can_run || busy);
    const bool running = app.recorder.running;
    // A running command decides the label before the recorder's state does, so the button reads
    // "Starting recording…" even though the recorder is not running yet.
    const std::string_view text = busy ? (*busy == "start" ? "Starting recording\u2026" : "Stopping recording\u2026")
                                  : running ? "Stop recording"
                                            : "Start recording";
    // A width of -FLT_MIN makes the toolkit stretch the button to the right edge; 0 would size it
    // to its label, which changes with the state.
    if (button(text, ImVec2(-FLT_MIN, std::max(28.f, button_height(style))), style)) {
        actions.push_back(action::Recorder{running ? "stop" : "start"});
    }
    ImGui::EndDisabled();
    // The toolkit reports disabled items as not hovered unless asked otherwise, and this hint is
    // for a disabled button. It appears only when the program is missing, not while a command
    // runs.
    if (!can_run && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        tooltip("The tw program wasn't found next to this window or on PATH");
    }
}

}  // namespace

// The explanation page has no navigation entry, so comparing app.view itself would leave the panel
// with nothing highlighted there.
View highlighted_view(const App& app) { return app.view.page == View::Page::explain ? app.previous_view : app.view; }

bool nav_item(const Palette& p, std::string_view text, bool highlighted) {
    constexpr TextStyle style{Family::proportional, 14};
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.f);
    ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.f, 0.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, col4(highlighted ? p.text : p.muted));
    // An entry that isn't highlighted gets a fully transparent fill, so the panel shows through.
    // The fill is pushed last and popped first because the toolkit's style stacks unwind in
    // reverse order.
    push_fixed_fill(highlighted ? p.selected : Rgba{}.with_alpha(0));
    const bool clicked = button(text, ImVec2(-FLT_MIN, std::max(32.f, button_height(style))), style);
    pop_fixed_fill();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    return clicked;
}

void side_panel(const App& app, const Palette& p, UiActions& actions) {
    space(6);
    hspace(8);
    label({Family::bold, 17}, p.text, "tarnwick");
    space(14);

    // Pushed before anything is measured: button_height reads FramePadding and the gap below reads
    // ItemSpacing, so the heights computed for the bottom group hold only while these two are in
    // force.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 6));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
    const View current = highlighted_view(app);
    struct Entry {
        std::string_view label;
        View view;
    };
    const auto entry = [&](const Entry& e) {
        // Views are compared whole, so the metric entries, which differ only in their tab, are
        // highlighted one at a time.
        if (nav_item(p, e.label, current == e.view)) actions.push_back(action::SetView{e.view});
    };
    entry({"Home", View::home()});
    entry({"CPU", View::metric(MetricTab::cpu)});
    entry({"Memory", View::metric(MetricTab::memory)});
    entry({"Disk", View::metric(MetricTab::disk)});
    if (app.reports_gpu) entry({"GPU", View::metric(MetricTab::gpu)});
    entry({"Heat", View::metric(MetricTab::heat)});

    // The bottom group, laid out from the panel's bottom edge upwards.
    const float gap = ImGui::GetStyle().ItemSpacing.y;
    const float nav_h = std::max(32.f, button_height({Family::proportional, 14}));
    const float button_h = std::max(28.f, button_height({Family::proportional, 13}));
    const float status_h = std::max(8.f, line_height({Family::proportional, 13}));
    const float bottom =
        ImGui::GetWindowPos().y + ImGui::GetWindowHeight() - ImGui::GetCurrentWindow()->WindowPadding.y;
    // Must mirror the drawing calls below term by term, or the group drifts from the bottom edge.
    // With entries of 32, a gap of 2, a status row of 18 and a button of 28 it is 32 + 2 + 32 + 2
    // + 10 + 18 + 2 + 4 + 28 + 6 = 136.
    const float group_h = nav_h + gap + nav_h + gap + 10 + status_h + gap + 4 + button_h + 6;
    // In a window too short for both groups the bottom one starts right after the entries above
    // instead of covering them.
    const float top = std::max(bottom - group_h, ImGui::GetCursorScreenPos().y);
    const float x = ImGui::GetCursorScreenPos().x;
    ImGui::SetCursorScreenPos(ImVec2(x, top));
    entry({"Sensors", View::sensors()});
    entry({"About", View::about()});
    space(10);
    recorder_status_row(app, p);
    space(4);
    recorder_button(app, actions);
    ImGui::PopStyleVar(2);
}

// The toolkit shows nothing of a label from "##" on but still hashes it into the item's identity,
// so band 3 becomes "##card3" with no visible text.
std::string card_id(std::size_t band) { return fmt::format("##card{}", band); }

namespace {

// A single invisible button takes the input for the whole strip, and the slots are then painted
// over its area. The slot under the pointer is worked out from the horizontal position alone, so
// it counts only once the button is known to be hovered.
void strip(const Palette& p, const LoadReply& reply, UiActions& actions) {
    const StripSlots slots = strip_slots(reply);
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.f);
    constexpr float height = 30;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The pointer's alone: each slowdown has its card for the keyboard.
    ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
    const bool clicked = ImGui::InvisibleButton(strip_id, ImVec2(width, height));
    ImGui::PopItemFlag();
    const bool hovered = ImGui::IsItemHovered();
    const std::size_t under = strip_slot_at(ImGui::GetIO().MousePos.x - at.x, width);

    const float w = width / static_cast<float>(strip_slot_count);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (std::size_t i = 0; i < strip_slot_count; ++i) {
        const SlotLook look = slot_look(slots[i]);
        Rgba fill = colour_of(p, look.fill);
        if (hovered && i == under) fill = hovered_slot_fill(fill);
        const float x0 = at.x + static_cast<float>(i) * w;
        const ImVec2 a(x0, at.y);
        // Leaves 2 points between slots but keeps each at least 1 wide: a slot pitch of 10 paints
        // 8, a pitch of 2.5 paints 1.
        const ImVec2 b(x0 + std::max(w - 2, 1.f), at.y + height);
        dl->AddRectFilled(a, b, col32(fill), 3.f);
        if (look.outline) {
            dl->AddRect(ImVec2(a.x + 0.5f, a.y + 0.5f), ImVec2(b.x - 0.5f, b.y - 0.5f),
                        col32(colour_of(p, *look.outline)), 3.f, 0, 1.f);
        }
    }
    if (!hovered) return;
    const StripSlot& slot = slots[under];
    if (slot.state == SlotState::slowdown) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    tooltip(strip_tooltip(reply, slots, under));
    // slot.band is read only for slots in the slowdown state; a click on another slot does
    // nothing.
    if (clicked && slot.state == SlotState::slowdown) {
        const SlowdownBand& band = reply.bands[slot.band];
        actions.push_back(action::Explain{band.from_ts, band.to_ts});
    }
}

void slowdown_cards(const Palette& p, const LoadReply& reply, UiActions& actions) {
    if (reply.bands.empty()) {
        framed(card_frame(p), true, [&] { empty_state_body(p, reply); });
        return;
    }
    // These are indices into reply.bands, not positions in the list of cards, so a card's name
    // follows its band.
    for (std::size_t b : card_bands(reply)) {
        const SlowdownBand& band = reply.bands[b];
        const std::string id = card_id(b);
        const Framed f = framed(
            card_frame(p), true, [&] { slowdown_card_body(p, band, reply.now); }, id.c_str());
        // The outline is drawn after the card's body, and thus on top of it, because hovering is
        // known only once the card has been laid out.
        if (f.hovered) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            ImGui::GetWindowDrawList()->AddRect(ImVec2(f.rect.Min.x + 0.5f, f.rect.Min.y + 0.5f),
                                                ImVec2(f.rect.Max.x - 0.5f, f.rect.Max.y - 0.5f), col32(p.border_hover),
                                                12.f, 0, 1.f);
        }
        if (f.clicked) actions.push_back(action::Explain{band.from_ts, band.to_ts});
        space(2);
    }
}

}  // namespace

void home_page(const App& app, const Palette& p, UiActions& actions) {
    if (reply_placeholder(p, app)) return;
    const LoadReply& reply = *app.data;
    const HomeStatus status = home_status(reply, app.recorder.running);
    status_row(colour_of(p, tone_role(status.tone)), status.headline, reply, app.explaining.has_value(), actions);
    status_subline(p, status.subline);
    section_caption(p.muted, "Last 24 hours");
    strip(p, reply, actions);
    strip_labels(p, reply);
    strip_legend(p);
    section_caption(p.muted, "Slowdowns");
    slowdown_cards(p, reply, actions);
}

// The states are tested in order of precedence: a pending request hides an earlier error or
// answer, and an error hides an earlier answer. An answer without samples is told apart from one
// without findings, since no recording says nothing about the computer's health.
void explain_page(const App& app, const Palette& p, UiActions& actions) {
    // Going back is only recorded here, so the rest of the page is still drawn in this pass.
    if (button("\u2039  Back") || escape_pressed()) actions.push_back(action::Back{});
    space(10);
    if (app.explaining) {
        busy_line(p, explaining_text);
        return;
    }
    if (app.explain_error) {
        label(body_text_style, p.bad_text, *app.explain_error);
        return;
    }
    if (!app.explanation) return;
    const Explanation& e = *app.explanation;
    // Times of day against the reply's clock; before any reply, the explained window's end.
    const std::int64_t now = app.data ? app.data->now : e.to_ts;
    small_text(p.muted, fmt::format("{} to {} \u00B7 {} \u00B7 {} samples", short_time_text(e.from_ts, now),
                                    short_time_text(e.to_ts, now), duration_text(e.to_ts - e.from_ts), e.sample_count));
    space(4);
    if (e.sample_count == 0) {
        label(headline_style, p.text, "Nothing was recorded then");
        small_text(p.muted, "The recorder wasn't running at that time, so there's nothing to explain.");
        return;
    }
    if (e.findings.empty()) {
        label(headline_style, p.text, "No clear cause");
        space(4);
        small_text(p.muted,
                   "CPU, memory, disk, GPU, heat and power all looked normal. It may be something tarnwick can't "
                   "see yet, such as the network.");
        space(16);
        feedback_widget(p, app, actions);
        return;
    }
    const Finding& best = e.findings.front();
    finding_head(p, best);
    small_text(p.muted, best.title);
    section_caption(p.muted, "Evidence");
    for (const std::string& line : best.evidence) {
        space(4);
        bullet_row(p, line);
        space(4);
        rule_line(p.border);
    }
    if (best.advice) {
        space(12);
        framed(advice_frame(p), true, [&] { advice_box_body(p, *best.advice); });
    }
    if (e.findings.size() > 1) {
        section_caption(p.muted, "Also seen");
        // Starts at 1 because the first finding already fills the upper part of the page.
        for (std::size_t i = 1; i < e.findings.size(); ++i) {
            // These cards are framed without a name of their own, so the index keeps toolkit items
            // inside different cards from sharing an identity.
            ImGui::PushID(static_cast<int>(i));
            framed(card_frame(p), true, [&] { finding_card_body(p, e.findings[i]); });
            ImGui::PopID();
            space(4);
        }
    }
    space(16);
    feedback_widget(p, app, actions);
}

void sensors_page(const App& app, const Palette& p) {
    label(headline_style, p.text, "Sensors");
    // Two absences share one message: no reply at all, and a reply without a newest sample.
    if (!app.data || !app.data->latest) {
        small_text(p.muted, "No recent readings. Start recording to see them.");
        return;
    }
    const Sample& latest = *app.data->latest;
    small_text(p.muted, fmt::format("What this computer reports, as of {}", window_clock_text(latest.ts)));
    space(10);
    for (const sensors::SensorRow& row : sensor_rows(latest)) {
        sensor_row(p, row.label, row.value);
        space(3);
        rule_line(p.border);
        space(3);
    }
}

void about_page(const App& app, const Palette& p) {
    label(headline_style, p.text, "tarnwick");
    small_text(p.muted, fmt::format("Desktop window, version {}", tw::version));
    space(10);
    plain_label(
        "tarnwick records your computer's vitals in the background, so when something felt slow it can tell you "
        "why. Everything stays on this computer.");
    space(10);
    // 32 px between the columns, 6 px between the rows.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(16, 3));
    if (ImGui::BeginTable("##about", 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX)) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
        for (const AboutRow& row : about_rows(app.db_path, app.data ? &*app.data : nullptr, app.cli_path)) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            one_line_label(body_text_style, p.muted, row.label);
            ImGui::TableNextColumn();
            plain_label(row.value);
        }
        // The toolkit wants EndTable only when BeginTable returned true, whereas the padding
        // pushed before it is popped in either case.
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    space(10);
    if (link(p, "Project page and documentation")) open_address(project_page_address);
}

void central_panel(const App& app, const Palette& p, UiActions& actions) {
    switch (app.view.page) {
        case View::Page::home: home_page(app, p, actions); return;
        case View::Page::explain: explain_page(app, p, actions); return;
        case View::Page::sensors: sensors_page(app, p); return;
        case View::Page::about: about_page(app, p); return;
        case View::Page::metric: metric_page(app, p, actions); return;
    }
}

void central_area(const App& app, const Palette& p, UiActions& actions) {
    if (app.status) status_banner(p, *app.status);
    // The page scrolls under the banner; the scroll area keeps the whole space left.
    ImGui::BeginChild("##page", ImVec2(0, 0), false, ImGuiWindowFlags_None);
    central_panel(app, p, actions);
    // EndChild is due whatever BeginChild returned, which is why that result is not tested.
    ImGui::EndChild();
}

}  // namespace tw::gui::ui
