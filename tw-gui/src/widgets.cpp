/*
 * Draws the window's building blocks, from text, pills, frames and buttons up to card bodies and
 * header rows. The larger pieces measure their right-hand parts first, give the left text what
 * remains, place the parts by screen position and close them in a group, so the caller sees one
 * item. They read the application state and the reply but change neither; clicks are returned or
 * appended to the frame's actions. The animation flag and the text sink are shared variables
 * without a lock, so the calls belong on the drawing thread.
 */
#include "widgets.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "keyboard.h"
#include "metric_tabs_model.h"
#include "window_text.h"

namespace tw::gui::ui {

namespace {

// Raised by keep_animating while widgets are drawn; take_animation_request reads and lowers it in
// one step, so a request is reported once.
bool animation_requested = false;

constexpr TextStyle small_style{Family::proportional, 13};
constexpr TextStyle pill_style{Family::proportional, 12};
constexpr TextStyle strip_label_style{Family::proportional, 11};

ImVec2 text_size(const TextStyle& style, std::string_view text) {
    ImGui::PushFont(font(style));
    const ImVec2 s = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    ImGui::PopFont();
    return s;
}

// The right edge of the region the cursor is in, in screen coordinates.
float right_edge() { return ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x; }

// Shrinks the right side of the window's content region while a frame's body is drawn, so that
// the body's right part, wrapping and "fills the width" stop at the frame's right margin.
class RightMargin {
public:
    // Saves both right edges, then moves them left by px. Nested margins add up, and they must end
    // in reverse order, while the window still exists, for the saved values to be right.
    explicit RightMargin(float px) : w_(ImGui::GetCurrentWindow()) {
        content_ = w_->ContentRegionRect.Max.x;
        work_ = w_->WorkRect.Max.x;
        w_->ContentRegionRect.Max.x -= px;
        w_->WorkRect.Max.x -= px;
    }
    ~RightMargin() {
        w_->ContentRegionRect.Max.x = content_;
        w_->WorkRect.Max.x = work_;
    }
    RightMargin(const RightMargin&) = delete;
    RightMargin& operator=(const RightMargin&) = delete;

private:
    ImGuiWindow* w_;
    float content_ = 0;
    float work_ = 0;
};

// Text drawn where the cursor is, through the toolkit's text path (so it is part of the log
// that tests read), without taking layout space.
void paint_text(ImVec2 at, const TextStyle& style, Rgba colour, std::string_view text) {
    trace_text(text);
    ImGui::PushFont(font(style));
    ImGui::PushStyleColor(ImGuiCol_Text, col4(colour));
    ImGui::RenderText(at, text.data(), text.data() + text.size(), false);
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

Rgba rgba(const ImVec4& c) {
    // The 0.5 rounds to the nearest step instead of down: 0.5 becomes 127.5 + 0.5 = 128. Clamping
    // first keeps the result within a byte.
    const auto ch = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.f, 1.f) * 255.f + 0.5f); };
    return Rgba{ch(c.x), ch(c.y), ch(c.z), ch(c.w)};
}

std::string* text_trace = nullptr;

}  // namespace

float line_height(const TextStyle& style) {
    ImGui::PushFont(font(style));
    const float h = ImGui::GetTextLineHeight();
    ImGui::PopFont();
    return h;
}

// The string is borrowed and must outlive its use as the sink. Null turns the trace off.
void set_text_trace(std::string* sink) { text_trace = sink; }

// Adds one line per text, in drawing order. Labels and buttons report before the toolkit decides
// on clipping, so text scrolled out of view is included; a pill reports only when it is visible.
void trace_text(std::string_view text) {
    if (!text_trace) return;
    text_trace->append(text);
    text_trace->push_back('\n');
}

namespace {

void styled_text(const TextStyle& style, Rgba colour, std::string_view text) {
    trace_text(text);
    ImGui::PushFont(font(style));
    ImGui::PushStyleColor(ImGuiCol_Text, col4(colour));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

}  // namespace

void label(const TextStyle& style, Rgba colour, std::string_view text) {
    // Text wraps at the region's right edge, as long as no one asked for another wrap position.
    const bool wrap = ImGui::GetCurrentWindow()->DC.TextWrapPos < 0;
    // Zero means the region's right edge, a negative value no wrapping. A position a caller has
    // pushed, as slowdown_card_body does to keep clear of its pill, stays in force.
    if (wrap) ImGui::PushTextWrapPos(0.f);
    styled_text(style, colour, text);
    if (wrap) ImGui::PopTextWrapPos();
}

// Goes past label, which would read the -1 as no position set and wrap after all. Right-aligned
// texts use this, since a rounding difference in width could otherwise break them.
void one_line_label(const TextStyle& style, Rgba colour, std::string_view text) {
    ImGui::PushTextWrapPos(-1.f);
    styled_text(style, colour, text);
    ImGui::PopTextWrapPos();
}

void plain_label(std::string_view text) { label(body_text_style, rgba(ImGui::GetStyle().Colors[ImGuiCol_Text]), text); }

void small_text(Rgba colour, std::string_view text) { label(small_style, colour, text); }

void section_caption(Rgba colour, std::string_view text) {
    space(14);
    small_text(colour, text);
    space(2);
}

void space(float px) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + px); }

void hspace(float px) { ImGui::SetCursorPosX(ImGui::GetCursorPosX() + px); }

// The drop moves the item itself, not just the circle: a SameLine afterwards returns to the
// lowered top, so callers have to set the height back for text beside it.
void dot(float size, float radius, Rgba colour, float drop) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    if (drop > 0) ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + drop));
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(top.x + size / 2, top.y + size / 2), radius, col32(colour));
}

void rule_line(Rgba colour) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    // Half a unit past a whole coordinate is the middle of a pixel row at a scale of 1, so the
    // line fills that row: 100.7 gives 100.5. No layout space is taken.
    const float y = std::floor(ImGui::GetCursorScreenPos().y) + 0.5f;
    w->DrawList->AddLine(ImVec2(w->WorkRect.Min.x, y), ImVec2(w->WorkRect.Max.x, y), col32(colour), 1.f);
}

// 8 at each side and 3 above and below the text. pill subtracts the same 16 and 6 to get the
// text's size back, so both must change together.
ImVec2 pill_size(std::string_view text) {
    const ImVec2 t = text_size(pill_style, text);
    return ImVec2(t.x + 16, t.y + 6);
}

void pill(Rgba fill, Rgba text_colour, std::string_view text) {
    const ImVec2 size = pill_size(text);
    const ImVec2 t(size.x - 16, size.y - 6);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImRect r(at, ImVec2(at.x + size.x, at.y + size.y));
    // The space is taken before the visibility test, so a pill scrolled out of view is not painted
    // but still holds its place. The id 0 makes it an item without input.
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(r, 0)) return;
    ImGui::GetWindowDrawList()->AddRectFilled(r.Min, r.Max, col32(fill), 6.f);
    const ImVec2 c = r.GetCenter();
    paint_text(ImVec2(c.x - t.x / 2, c.y - t.y / 2), pill_style, text_colour, text);
}

std::string_view confidence_word(Confidence c) {
    switch (c) {
        case Confidence::low: return "Maybe";
        case Confidence::medium: return "Possible";
        case Confidence::high: return "Likely";
    }
    return "Maybe";
}

namespace {

struct PillColours {
    Rgba fill;
    Rgba text;
};

PillColours confidence_colours(const Palette& p, Confidence c) {
    const ConfidenceRoles r = confidence_roles(c);
    return {colour_of(p, r.fill), colour_of(p, r.text)};
}

}  // namespace

void confidence_pill(const Palette& p, Confidence c) {
    const PillColours k = confidence_colours(p, c);
    pill(k.fill, k.text, confidence_word(c));
}

FrameStyle card_frame(const Palette& p) { return {p.card, p.border, 12, 14, 14, 12, 12}; }
FrameStyle advice_frame(const Palette& p) { return {p.accent_bg, std::nullopt, 8, 14, 14, 10, 10}; }
FrameStyle status_frame(const Palette& p) { return {p.panel, std::nullopt, 8, 12, 12, 6, 6}; }
FrameStyle range_frame(const Palette& p) { return {p.panel, std::nullopt, 8, 3, 3, 3, 3}; }
FrameStyle verdict_frame(Rgba tone_fill) { return {tone_fill, std::nullopt, 8, 14, 14, 10, 10}; }

// Draws the body first, inset by the style, then sizes the frame around it and paints the fill on
// the layer below. The body runs once, before this returns, so it may capture locals by reference.
// With fill_width the frame takes the available width, otherwise the body's width plus both
// insets.
Framed framed(const FrameStyle& style, bool fill_width, const std::function<void()>& body, const char* click_id) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The body goes on top of the frame's fill, which can only be painted once its size is known.
    ImDrawListSplitter layers;
    // The splitter is local, so a body may call framed again: each level has its own two channels.
    layers.Split(dl, 2);
    layers.SetCurrentChannel(dl, 1);

    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float full = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(start.x + style.left, start.y + style.top));
    ImRect inner;
    {
        const RightMargin margin(style.right);
        ImGui::BeginGroup();
        body();
        ImGui::EndGroup();
        inner = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
    const float width = fill_width ? full : inner.GetWidth() + style.left + style.right;
    // The inner bottom already includes the top inset: a body 40 high under a top of 12 gives 52,
    // and a bottom of 12 makes 64.
    const float height = std::max(inner.Max.y - start.y, style.top) + style.bottom;
    Framed out;
    out.rect = ImRect(start, ImVec2(start.x + width, start.y + height));

    // The frame itself takes the layout space, and is the click target when it has an id.
    ImGui::SetCursorScreenPos(start);
    bool focused = false;
    if (click_id) {
        // Submitted after the body over the same area, so a button inside the body gets the mouse
        // first. The queries below refer to the last item and must come before another one is
        // submitted.
        out.clicked = ImGui::InvisibleButton(click_id, out.rect.GetSize());
        out.hovered = ImGui::IsItemHovered();
        focused = keyboard_focused(ImGui::GetItemID());
        tab_stop();
    } else {
        ImGui::Dummy(out.rect.GetSize());
    }

    // The merge puts channel 0 below channel 1, and so the fill and stroke behind the body. The
    // focus ring is drawn after the merge and lies on top.
    layers.SetCurrentChannel(dl, 0);
    dl->AddRectFilled(out.rect.Min, out.rect.Max, col32(style.fill), style.rounding);
    if (style.stroke) {
        dl->AddRect(ImVec2(out.rect.Min.x + 0.5f, out.rect.Min.y + 0.5f),
                    ImVec2(out.rect.Max.x - 0.5f, out.rect.Max.y - 0.5f), col32(*style.stroke), style.rounding, 0, 1.f);
    }
    layers.Merge(dl);
    // The keyboard's focus ring, on the frame's edge as the hover outline is.
    if (focused) {
        dl->AddRect(ImVec2(out.rect.Min.x + 1, out.rect.Min.y + 1), ImVec2(out.rect.Max.x - 1, out.rect.Max.y - 1),
                    ImGui::GetColorU32(ImGuiCol_NavHighlight), style.rounding, 0, 2.f);
    }
    return out;
}

// One fill for the idle, hovered and pressed states stops the button from changing under the
// pointer. Each call needs its pop_fixed_fill, which takes off these three colours.
void push_fixed_fill(Rgba fill) {
    for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive}) {
        ImGui::PushStyleColor(c, col4(fill));
    }
}

void pop_fixed_fill() { ImGui::PopStyleColor(3); }

void keep_animating() { animation_requested = true; }

bool take_animation_request() { return std::exchange(animation_requested, false); }

void spinner() {
    const float size = ImGui::GetFrameHeight();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    const ImVec2 c(at.x + size / 2, at.y + size / 2);
    const float r = size / 2 - 2;
    // 6 radians a second is a turn in about 1.05 seconds, and the arc of 4.2 radians covers two
    // thirds of the circle. The angle comes from the clock, so the speed doesn't depend on the
    // frame rate.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, r, start, start + 4.2f, 24);
    dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.f);
    keep_animating();
}

void tooltip(std::string_view text) {
    trace_text(text);
    ImGui::PushStyleColor(ImGuiCol_Border, window_border_colour());
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
    ImGui::PopStyleColor();
}

// The text is also the item's id, so equal texts in one id scope would clash, and anything from
// "##" on would not be shown. The copy supplies the terminated string that a view need not have.
bool button(std::string_view text, ImVec2 size, const TextStyle& style) {
    trace_text(text);
    ImGui::PushFont(font(style));
    const bool clicked = ImGui::Button(std::string(text).c_str(), size);
    tab_stop();
    ImGui::PopFont();
    return clicked;
}

// Draws an ordinary label, then lays a clickable item over the rectangle it took. A wrapped text
// gives one rectangle over all its lines, with the underline below the last. The text doubles as
// the id, so it has to be unique in its scope.
bool link(const Palette& p, std::string_view text) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    label(body_text_style, p.accent_text, text);
    const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const ImGuiID id = ImGui::GetID(std::string(text).c_str());
    // The label took the space; the link is an item over it, for the pointer and the keyboard.
    if (!ImGui::ItemAdd(r, id)) return false;
    tab_stop();
    bool hovered = false;
    bool held = false;
    const bool clicked = ImGui::ButtonBehavior(r, id, &hovered, &held);
    ImGui::RenderNavHighlight(r, id);
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const float y = r.Max.y - 1;
        ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, y), ImVec2(r.Max.x, y), col32(p.accent_text), 1.f);
    }
    return clicked;
}

void busy_line(const Palette& p, std::string_view text) {
    space(24);
    spinner();
    ImGui::SameLine();
    const float drop = (ImGui::GetFrameHeight() - line_height(small_style)) / 2;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + drop);
    small_text(p.muted, text);
}

// True means that a waiting line or the error stands in for the page's content. After false the
// data is present and holds no error.
bool reply_placeholder(const Palette& p, const App& app) {
    if (!app.data) {
        busy_line(p, "Reading the recording");
        return true;
    }
    if (app.data->error) {
        space(24);
        label(body_text_style, p.bad_text, *app.data->error);
        return true;
    }
    return false;
}

void status_banner(const Palette& p, std::string_view text) {
    framed(status_frame(p), true, [&] { small_text(p.muted, text); });
    space(8);
}

void slowdown_card_body(const Palette& p, const SlowdownBand& band, std::int64_t now) {
    const std::string_view arrow = "\u203A";
    constexpr TextStyle arrow_style{Family::proportional, 20};
    const ImVec2 arrow_size = text_size(arrow_style, arrow);
    const ImVec2 pill_sz = pill_size(confidence_word(band.confidence));
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const float right = right_edge();
    // One gap lies between pill and arrow and two between text and pill. With 400 free, an arrow
    // of 8, a pill of 60 and a gap of 8, the text gets 400 - 8 - 60 - 24 = 308. The minimum of 1
    // keeps the wrap position right of the cursor.
    const float left_width = std::max(right - ImGui::GetCursorScreenPos().x - arrow_size.x - pill_sz.x - 3 * gap, 1.f);

    ImGui::BeginGroup();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    // Wrap positions are relative to the window, unlike the screen coordinates used for placing,
    // hence GetCursorPosX.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + left_width);
    label({Family::bold, 15}, p.text, cause_headline(band.cause));
    small_text(p.muted,
               fmt::format("{} to {} \u00B7 {} \u00B7 {}", short_time_text(band.from_ts, now),
                           short_time_text(band.to_ts, now), duration_text(band.to_ts - band.from_ts), band.title));
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // Read right after EndGroup, while the left column is still the last item. Arrow and pill are
    // centred on its middle, however many lines it wrapped to.
    const float mid = (top.y + ImGui::GetItemRectMax().y) / 2;
    const float after_left = ImGui::GetItemRectMax().y;

    ImGui::SetCursorScreenPos(ImVec2(right - arrow_size.x, mid - arrow_size.y / 2));
    one_line_label(arrow_style, p.faint, arrow);
    ImGui::SetCursorScreenPos(ImVec2(right - arrow_size.x - gap - pill_sz.x, mid - pill_sz.y / 2));
    confidence_pill(p, band.confidence);
    ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(after_left, mid + arrow_size.y / 2)));
    // The empty item makes the group reach down to the cursor; a moved cursor alone is no item.
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::EndGroup();
}

void finding_card_body(const Palette& p, const Finding& f) {
    constexpr TextStyle title_style{Family::bold, 14};
    const ImVec2 pill_sz = pill_size(confidence_word(f.confidence));
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const float right = right_edge();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float title_h = line_height(title_style);
    // The first row is as high as the taller of one title line and the pill, and both are centred
    // in it: a title of 17 beside a pill of 21 starts 2 lower. A title that wraps grows downwards
    // while the pill stays at the first line.
    const float row_h = std::max(title_h, pill_sz.y);

    ImGui::BeginGroup();
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + (row_h - title_h) / 2));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(right - top.x - pill_sz.x - gap, 1.f));
    label(title_style, p.text, f.title);
    ImGui::PopTextWrapPos();
    const float title_bottom = ImGui::GetItemRectMax().y;
    ImGui::SetCursorScreenPos(ImVec2(right - pill_sz.x, top.y + (row_h - pill_sz.y) / 2));
    confidence_pill(p, f.confidence);
    ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(title_bottom, top.y + row_h) + ImGui::GetStyle().ItemSpacing.y));
    for (const std::string& line : f.evidence) {
        small_text(p.muted, line);
    }
    ImGui::EndGroup();
}

void empty_state_body(const Palette& p, const LoadReply& reply) {
    label({Family::bold, 15}, p.text, "Nothing slowed this computer down in the last 24 hours");
    small_text(p.muted, reply.points.empty() ? "There's no recording for this period yet."
                                             : "When something does, it shows up here with the reason.");
}

void advice_box_body(const Palette& p, std::string_view advice) {
    label({Family::bold, 13}, p.accent_text, "What you can do");
    plain_label(advice);
}

void finding_head(const Palette& p, const Finding& f) {
    const std::string badge = fmt::format("{} cause", confidence_word(f.confidence));
    const std::string_view headline = cause_headline(f.cause);
    const float head_h = line_height(headline_style);
    const ImVec2 pill_sz = pill_size(badge);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    label(headline_style, p.text, headline);
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top.y + (head_h - pill_sz.y) / 2));
    const PillColours k = confidence_colours(p, f.confidence);
    pill(k.fill, k.text, badge);
    ImGui::EndGroup();
}

void bullet_row(const Palette& p, std::string_view text) {
    ImGui::BeginGroup();
    const float line = line_height(body_text_style);
    dot(5, 2.5f, p.faint, (line - 5) / 2);
    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - (line - 5) / 2);
    plain_label(text);
    ImGui::EndGroup();
}

void sensor_row(const Palette& p, std::string_view name, const std::optional<std::string>& value) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float right = right_edge();
    ImGui::BeginGroup();
    label(body_text_style, p.muted, name);
    const std::string_view shown = value ? std::string_view(*value) : std::string_view("not available here");
    const float w = text_size(body_text_style, shown).x;
    ImGui::SetCursorScreenPos(ImVec2(right - w, top.y));
    one_line_label(body_text_style, value ? rgba(ImGui::GetStyle().Colors[ImGuiCol_Text]) : p.faint, shown);
    ImGui::EndGroup();
}

void feedback_widget(const Palette& p, const App& app, UiActions& actions) {
    if (app.feedback_given) {
        small_text(p.muted, "Thanks. Saved on this computer only.");
        return;
    }
    struct Choice {
        std::string_view label;
        std::string_view verdict;
    };
    // The recorded action keeps a view of the verdict beyond this call, which is why these are
    // literals.
    static constexpr Choice choices[] = {{"Yes", "right"}, {"Partly", "partly"}, {"No", "wrong"}};
    ImGui::BeginGroup();
    const float drop = (ImGui::GetFrameHeight() - line_height(small_style)) / 2;
    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(y + drop);
    small_text(p.muted, "Was this right?");
    ImGui::BeginDisabled(app.storing_verdict.has_value());  // until the write comes back
    for (const Choice& c : choices) {
        ImGui::SameLine();
        // SameLine would continue at the question's lowered top, so the row's own top is set again
        // for each button.
        ImGui::SetCursorPosY(y);
        if (button(c.label)) actions.push_back(action::Feedback{c.verdict});
    }
    ImGui::EndDisabled();
    ImGui::EndGroup();
}

// The button is sized first, because the headline's wrap position depends on it. Without
// reply.latest there is no button: the headline gets the full width and the returned button
// rectangle keeps its initial value.
StatusRowLayout status_row(Rgba tone, std::string_view headline, const LoadReply& reply, bool explaining,
                           UiActions& actions) {
    static constexpr std::string_view explain_text = "Explain the last 10 minutes";
    const float head_h = line_height(headline_style);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float right = right_edge();
    const ImGuiStyle& st = ImGui::GetStyle();
    // The button keeps its place at the right; the headline wraps before it, however narrow.
    ImVec2 button_size(0, 0);
    if (reply.latest) {
        ImGui::PushFont(font(button_text_style));
        // Whole pixels, so that its outline is crisp.
        const float text_w = ImGui::CalcTextSize(explain_text.data(), explain_text.data() + explain_text.size()).x;
        button_size = ImVec2(std::ceil(text_w + 2 * st.FramePadding.x), ImGui::GetFrameHeight());
        ImGui::PopFont();
    }
    StatusRowLayout out;
    ImGui::BeginGroup();
    hspace(2);
    dot(12, 6, tone, (head_h - 12) / 2);
    ImGui::SameLine();
    // The text starts 2 + 12 + 4 plus one item spacing from the left; with a spacing of 8 that is
    // the 26 status_subline indents by.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x + 4, top.y));
    const float text_x = ImGui::GetCursorScreenPos().x;
    const float wrap_x = reply.latest ? right - button_size.x - st.ItemSpacing.x : right;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(wrap_x - text_x, 1.f));
    label(headline_style, rgba(st.Colors[ImGuiCol_Text]), headline);
    ImGui::PopTextWrapPos();
    out.headline = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    if (reply.latest) {
        ImGui::SetCursorScreenPos(
            ImVec2(right - button_size.x, std::round(top.y + std::max((head_h - button_size.y) / 2, 0.f))));
        ImGui::BeginDisabled(explaining);
        // The 600 seconds are the 10 minutes of the button's text, counted back from the reply's
        // time rather than the clock's.
        if (button(explain_text, button_size)) actions.push_back(action::Explain{reply.now - 600, reply.now});
        ImGui::EndDisabled();
        out.button = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
    ImGui::EndGroup();
    return out;
}

void status_subline(const Palette& p, std::string_view text) {
    hspace(26);
    small_text(p.muted, text);
}

void strip_labels(const Palette& p, const LoadReply& reply) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float right = right_edge();
    ImGui::BeginGroup();
    label(strip_label_style, p.faint, short_time_text(reply.now - 86400, reply.now));
    ImGui::SetCursorScreenPos(ImVec2(right - text_size(strip_label_style, "Now").x, top.y));
    one_line_label(strip_label_style, p.faint, "Now");
    ImGui::EndGroup();
}

void strip_legend(const Palette& p) {
    struct Entry {
        Rgba swatch;
        std::string_view text;
    };
    const Entry entries[] = {{p.good_bg, "No slowdowns"}, {p.warn_bg, "Slowdown"}, {p.panel, "Not recording"}};
    const float line = line_height(strip_label_style);
    ImGui::BeginGroup();
    bool first = true;
    for (const Entry& e : entries) {
        if (!first) ImGui::SameLine();
        first = false;
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const float drop = (line - 10) / 2;
        ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + drop));
        ImGui::Dummy(ImVec2(10, 10));
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, at.y + drop), ImVec2(at.x + 10, at.y + drop + 10),
                                                  col32(e.swatch), 2.f);
        ImGui::SameLine();
        // Only x is taken from SameLine; y goes back to the row's top, because the swatch was
        // lowered.
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y));
        label(strip_label_style, p.faint, e.text);
        ImGui::SameLine();
        hspace(8);
        // SameLine continues from the last item, so without an empty item here the extra 8 would
        // be lost.
        ImGui::Dummy(ImVec2(0, 0));
    }
    ImGui::EndGroup();
}

void range_selector(const Palette& p, const App& app, UiActions& actions) {
    constexpr TextStyle range_style{Family::proportional, 13};
    const ImGuiStyle& st = ImGui::GetStyle();
    float buttons = 0;
    for (std::string_view l : range_labels) buttons += text_size(range_style, l).x + 2 * st.FramePadding.x;
    const FrameStyle fs = range_frame(p);
    // The left edge is needed before framed can measure the frame, so the width is added up here
    // from the same parts. Texts of 160 in total with a padding of 8 give 160 + 64, plus 6 for the
    // three gaps and 6 for the insets: 236. A change to the spacing or padding of the buttons
    // below has to be made here too.
    const float width = buttons + 2 * static_cast<float>(range_labels.size() - 1) + fs.left + fs.right;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float right = right_edge();
    const float frame_x = right - width;

    ImGui::BeginGroup();
    ImGui::SetCursorScreenPos(ImVec2(frame_x, top.y));
    const Framed f = framed(fs, false, [&] {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, st.ItemSpacing.y));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.f);
        ImGui::PushFont(font(range_style));
        for (std::size_t i = 0; i < range_labels.size(); ++i) {
            const auto r = static_cast<RangeIndex>(i);
            const bool chosen = r == app.metric_range;
            if (i > 0) ImGui::SameLine();
            // Five colours go on here: text, three fills and the border. The pops below take off 2
            // and then 3; just the sum has to agree, since the toolkit removes the newest first.
            ImGui::PushStyleColor(ImGuiCol_Text, col4(chosen ? p.text : p.muted));
            push_fixed_fill(chosen ? p.card : Rgba{}.with_alpha(0));
            ImGui::PushStyleColor(ImGuiCol_Border, col4(chosen ? p.border : Rgba{}.with_alpha(0)));
            ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, chosen ? 1.f : 0.f);
            if (button(range_labels[i], ImVec2(0, 0), range_style) && !chosen) actions.push_back(action::SetRange{r});
            ImGui::PopStyleVar();
            ImGui::PopStyleColor(2);
            pop_fixed_fill();
        }
        ImGui::PopFont();
        ImGui::PopStyleVar(2);
    });
    if (app.pending) {
        const float size = ImGui::GetFrameHeight();
        // Left of the frame and outside its width, so the selector doesn't move when a request
        // begins or ends.
        ImGui::SetCursorScreenPos(ImVec2(f.rect.Min.x - st.ItemSpacing.x - size, f.rect.GetCenter().y - size / 2));
        spinner();
    }
    ImGui::SetCursorScreenPos(ImVec2(top.x, f.rect.Max.y));
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::EndGroup();
}

void metric_header(const Palette& p, const std::optional<std::string>& value, MetricTab tab, const App& app,
                   UiActions& actions) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    ImGui::BeginGroup();
    small_text(p.muted, metric_caption(tab));
    label({Family::bold, 28}, p.text, value ? std::string_view(*value) : std::string_view("\u2013"));
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y;
    // The selector is centred on the column at its left.
    const float selector_h = ImGui::GetFrameHeight() + range_frame(p).top + range_frame(p).bottom;
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + std::max((bottom - top.y - selector_h) / 2, 0.f)));
    range_selector(p, app, actions);
    ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(bottom, ImGui::GetItemRectMax().y)));
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::EndGroup();
}

}  // namespace tw::gui::ui
