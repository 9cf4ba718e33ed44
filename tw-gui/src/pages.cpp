#include "pages.h"

#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "look.h"

namespace tw::gui::ui {

namespace {

void text(const TextStyle& style, Rgba color, const std::string& s) {
    ImGui::PushFont(font(style));
    ImGui::PushStyleColor(ImGuiCol_Text, col4(color));
    ImGui::TextUnformatted(s.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

void small(Rgba color, const std::string& s) { text({Family::proportional, 13}, color, s); }

std::string page_title(const View& v) {
    switch (v.page) {
        case View::Page::metric: return std::string(metric_tab_label(v.tab));
        case View::Page::home: return "Home";
        case View::Page::explain: return "Explanation";
        case View::Page::sensors: return "Sensors";
        case View::Page::about: return "About";
    }
    return {};
}

void range_buttons(const App& app, const Palette& p, UiActions& actions) {
    for (std::size_t i = 0; i < range_labels.size(); ++i) {
        const auto r = static_cast<RangeIndex>(i);
        if (i > 0) ImGui::SameLine();
        const bool chosen = r == app.metric_range;
        ImGui::PushStyleColor(ImGuiCol_Text, col4(chosen ? p.text : p.muted));
        ImGui::PushStyleColor(ImGuiCol_Button, col4(chosen ? p.card : Rgba{}.with_alpha(0)));
        if (ImGui::Button(std::string(range_labels[i]).c_str()) && !chosen) actions.push_back(action::SetRange{r});
        ImGui::PopStyleColor(2);
    }
}

void reply_summary(const App& app, const Palette& p) {
    if (!app.data) {
        small(p.muted, "Reading the recording");
        return;
    }
    if (app.data->error) {
        text(body_text_style, p.bad_text, *app.data->error);
        return;
    }
    const LoadReply& d = *app.data;
    small(p.muted, fmt::format("{} samples recorded; {} chart points and {} slowdowns in the last {}", d.span.count,
                               d.points.size(), d.bands.size(), range_label(d.range)));
}

void explanation_summary(const App& app, const Palette& p, UiActions& actions) {
    if (ImGui::Button("\u2039  Back")) actions.push_back(action::Back{});
    if (app.explain_error) {
        text(body_text_style, p.bad_text, *app.explain_error);
        return;
    }
    if (!app.explanation) return;
    const Explanation& e = *app.explanation;
    small(p.muted, fmt::format("{} samples", e.sample_count));
    for (const Finding& f : e.findings) text(body_text_style, p.text, f.title);
    if (e.sample_count == 0) return;
    if (app.feedback_given) {
        small(p.muted, "Thanks. Saved on this computer only.");
        return;
    }
    small(p.muted, "Was this right?");
    ImGui::SameLine();
    if (ImGui::Button("Yes")) actions.push_back(action::Feedback{"right"});
    ImGui::SameLine();
    if (ImGui::Button("Partly")) actions.push_back(action::Feedback{"partly"});
    ImGui::SameLine();
    if (ImGui::Button("No")) actions.push_back(action::Feedback{"wrong"});
}

}  // namespace

void side_panel(const App& app, const Palette& p, UiActions& actions) {
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::Indent(8);
    text({Family::bold, 17}, p.text, "tarnwick");
    ImGui::Unindent(8);

    // The recorder at the bottom edge.
    const float button_h = 28;
    const float bottom = ImGui::GetWindowHeight() - ImGui::GetStyle().WindowPadding.y;
    ImGui::SetCursorPosY(bottom - 6 - button_h - 4 - ImGui::GetTextLineHeight() - 4);
    ImGui::Indent(8);
    const ImVec2 dot = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(dot.x + 4, dot.y + ImGui::GetTextLineHeight() / 2), 4,
                                                col32(app.recorder.running ? p.good_text : p.faint));
    ImGui::Dummy(ImVec2(8, 8));
    ImGui::SameLine();
    small(p.muted, app.recorder.running ? "Recording" : "Not recording");
    ImGui::Unindent(8);
    ImGui::Dummy(ImVec2(0, 4));

    const bool can_run = app.cli_path.has_value();
    ImGui::BeginDisabled(!can_run);
    if (ImGui::Button(app.recorder.running ? "Stop recording" : "Start recording", ImVec2(-1, button_h))) {
        actions.push_back(action::Recorder{app.recorder.running ? "stop" : "start"});
    }
    ImGui::EndDisabled();
    if (!can_run && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("The tw program wasn't found next to this window or on PATH");
    }
}

void central_area(const App& app, const Palette& p, UiActions& actions) {
    if (app.status) {
        ImGui::PushStyleColor(ImGuiCol_ChildBg, col4(p.panel));
        ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8.f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 6));
        ImGui::BeginChild("##status", ImVec2(0, ImGui::GetTextLineHeight() + 12), false,
                          ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
        small(p.muted, *app.status);
        ImGui::EndChild();
        ImGui::PopStyleVar(2);
        ImGui::PopStyleColor();
        ImGui::Dummy(ImVec2(0, 8));
    }
    text({Family::bold, 22}, p.text, page_title(app.view));
    if (app.view.page == View::Page::explain) {
        explanation_summary(app, p, actions);
        return;
    }
    if (app.view.is_metric()) range_buttons(app, p, actions);
    reply_summary(app, p);
}

}  // namespace tw::gui::ui
