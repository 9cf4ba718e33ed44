#pragma once
// The pieces the pages are built from: texts, captions, badges, framed cards and boxes, the rows
// of the home, explanation and sensors pages, the metric header with its range buttons. Each one
// draws at the toolkit's cursor in the current window, reads the App and the palette, and records
// what the user asked for in the frame's action list; none keeps anything between frames but the
// spinner's request for the next one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "app.h"
#include "bands.h"
#include "loader.h"
#include "look.h"
#include "palette.h"
#include "tw/rules.h"
#include "ui_action.h"
#include "view.h"

namespace tw::gui::ui {

// The pages' headings.
inline constexpr TextStyle headline_style{Family::bold, 22};

// The height of one line of text in `style`.
float line_height(const TextStyle& style);

// Every text the widgets draw is also appended, one per line, to the sink while one is set; the
// tests read the pages this way.
void set_text_trace(std::string* sink);
void trace_text(std::string_view text);

// A label in a font and colour, wrapped at the right edge of the current region (or where a
// pushed wrap position says).
void label(const TextStyle& style, Rgba colour, std::string_view text);
// The same on one line, never wrapped.
void one_line_label(const TextStyle& style, Rgba colour, std::string_view text);
// A label in the body style and the theme's text colour, wrapped.
void plain_label(std::string_view text);

// Size 13.
void small_text(Rgba colour, std::string_view text);
// 14 px of space, the caption at size 13, 2 px of space.
void section_caption(Rgba colour, std::string_view text);

// Moves the cursor down by `px`, no more (the toolkit adds its item spacing to a Dummy).
void space(float px);
// Moves the cursor right by `px` on the current line.
void hspace(float px);

// A `size` x `size` square taken from the layout with a filled circle of `radius` at its centre;
// its top is `drop` below the cursor, to centre it on a taller neighbour.
void dot(float size, float radius, Rgba colour, float drop = 0);

// A 1 px line in `colour` across the whole width of the window's work area at the cursor; it
// takes no layout space.
void rule_line(Rgba colour);

// A rounded badge that senses hover only: the text at size 12, 8 px of padding left and right
// and 3 px top and bottom, corner radius 6.
void pill(Rgba fill, Rgba text_colour, std::string_view text);
ImVec2 pill_size(std::string_view text);

// "Maybe", "Possible", "Likely".
std::string_view confidence_word(Confidence c);
void confidence_pill(const Palette& p, Confidence c);

// A container with inner margins, a fill, an optional stroke and rounded corners.
struct FrameStyle {
    Rgba fill;
    std::optional<Rgba> stroke;  // 1 px, inside the frame's edge
    float rounding = 0;
    float left = 0, right = 0, top = 0, bottom = 0;
};
FrameStyle card_frame(const Palette& p);
FrameStyle advice_frame(const Palette& p);
FrameStyle status_frame(const Palette& p);
FrameStyle range_frame(const Palette& p);
FrameStyle verdict_frame(Rgba tone_fill);

struct Framed {
    ImRect rect;  // the frame's outer rectangle, in screen coordinates
    bool hovered = false;
    bool clicked = false;  // with the primary button
};

// Draws `body` inside the frame. With `fill_width` the frame spans the available width,
// otherwise it fits the body. With a `click_id` the whole frame is a click target of that id
// (hover and clicks are in the result, Enter and Space count as a click) and a stop of the Tab
// order; without one it is not interactive.
Framed framed(const FrameStyle& style, bool fill_width, const std::function<void()>& body,
              const char* click_id = nullptr);

// The spinner and `text` in muted: work under way.
void busy_line(const Palette& p, std::string_view text);

// The loading line while no reply has arrived, the error line while the reply carries one;
// true when it drew either (the page then draws nothing else).
bool reply_placeholder(const Palette& p, const App& app);

// The status line above every page, in a status frame across the width, and 8 px of space.
void status_banner(const Palette& p, std::string_view text);

// Bodies of the framed pieces; `now` is the reply's, for the times of day.
void slowdown_card_body(const Palette& p, const SlowdownBand& band, std::int64_t now);
void finding_card_body(const Palette& p, const Finding& f);
void empty_state_body(const Palette& p, const LoadReply& reply);
void advice_box_body(const Palette& p, std::string_view advice);

// The best finding's headline and its "{} cause" badge.
void finding_head(const Palette& p, const Finding& f);

void bullet_row(const Palette& p, std::string_view text);
// The value, or "not available here" in faint when it is absent.
void sensor_row(const Palette& p, std::string_view label, const std::optional<std::string>& value);

// "Was this right?" with Yes, Partly and No, or the thanks once a verdict was stored.
void feedback_widget(const Palette& p, const App& app, UiActions& actions);

// Where the status row put the headline and the button, in screen coordinates.
struct StatusRowLayout {
    ImRect headline;
    std::optional<ImRect> button;  // absent without a newest sample
};

// The home page's headline with its tone dot and, when the reply has a newest sample, the button
// that explains the 10 minutes before the reply's `now`, at the right edge, disabled while an
// explanation runs. The headline wraps before the button, so the two never meet at any width.
StatusRowLayout status_row(Rgba tone, std::string_view headline, const LoadReply& reply, bool explaining,
                           UiActions& actions);
void status_subline(const Palette& p, std::string_view text);
void strip_labels(const Palette& p, const LoadReply& reply);
void strip_legend(const Palette& p);

// "{tab} now" over the value (or "–"), and the range selector at the right.
void metric_header(const Palette& p, const std::optional<std::string>& value, MetricTab tab, const App& app,
                   UiActions& actions);
// "1 hour" ... "7 days" in a range frame at the right edge, with the spinner to its left while
// a load is pending.
void range_selector(const Palette& p, const App& app, UiActions& actions);

// The toolkit has no spinner: a turning arc of the text colour, one line high. It asks for the
// next frame to come soon (keep_animating).
void spinner();

// Drawing code that animates asks for the next frame to come soon, not only after the next second
// or the next input.
void keep_animating();

// Whether anything asked for that during the last frame; clears the request.
bool take_animation_request();

// Underlined on hover, with a pointing hand; a stop of the Tab order; true when clicked.
bool link(const Palette& p, std::string_view text);

// A tooltip at the pointer holding `text`, with the border of floating windows.
void tooltip(std::string_view text);

// The buttons drawn until the pop keep `fill` when hovered and pressed: where a fill is the
// button's own, the theme's hover fills do not replace it.
void push_fixed_fill(Rgba fill);
void pop_fixed_fill();

// A plain button with its label in `style`, a stop of the Tab order; true when clicked with the
// primary button or pressed from the keyboard.
bool button(std::string_view text, ImVec2 size = ImVec2(0, 0), const TextStyle& style = button_text_style);

}  // namespace tw::gui::ui
