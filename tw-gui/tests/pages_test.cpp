// The pages drawn headless: what a click records, where the pointer turns into a hand, what the
// tooltips and each variant of the explanation page say.

#include "pages.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "frame.h"
#include "headless.h"
#include "temp_dir.h"
#include "widgets.h"
#include "window.h"
#include "window_text.h"

namespace {

using namespace tw::gui;
using tw::CauseId;
using tw::Confidence;
using tw::test::HeadlessUi;

// This is 22:13:20 UTC, and the clock times expected further down are read off it: now - 5 shows
// as 22:13:15 and now - 600 as 22:03. A different value means redoing those strings.
constexpr std::int64_t now = 1'700'000'000;
// The strip divides the day before now into 48 slots of 1800 s. The day starts at 22:13:20, so
// slot borders fall at 13 and 43 minutes past the hour; slot 40 starts 72000 s, or 20 h, later at
// 18:13:20.
constexpr std::int64_t day_start = now - 86400;

// A reply at `now` whose newest sample is 5 s old, with `n` points `step` apart from `first`.
LoadReply reply_with_points(RangeIndex range, std::int64_t first, std::int64_t step, int n) {
    LoadReply r;
    r.range = range;
    r.now = now;
    tw::Sample s;
    s.ts = now - 5;
    r.latest = s;
    for (int i = 0; i < n; ++i) {
        ChartPoint pt;
        pt.ts = static_cast<double>(first + step * i);
        r.points.push_back(pt);
    }
    return r;
}

class PagesTest : public testing::Test {
protected:
    void SetUp() override {
        // The App's background work is done when asked for and taken in by the next frame.
        app = std::make_unique<App>(LaunchOptions{dir.path() / "tw.db", std::nullopt, std::nullopt},
                                    AppEnv{.start_loader = [](auto, auto, auto, auto) {},
                                           .find_cli = [] { return std::optional<std::filesystem::path>("/bin/tw"); },
                                           .run_job = [](std::function<void()> job) { job(); }});
        LoadReply r = reply_with_points(RangeIndex::day, day_start + 900, 1800, 48);
        // Slot 40 and the newest card, slot 20 and the older card.
        r.bands.push_back({"Memory was short", CauseId::memory, day_start + 1800 * 20 + 10, day_start + 1800 * 20 + 700,
                           Confidence::medium});
        r.bands.push_back({"A program was hogging the CPU", CauseId::cpu_hog, day_start + 1800 * 40 + 10,
                           day_start + 1800 * 40 + 500, Confidence::high});
        app->data = r;
        app->recorder.running = true;
    }

    HeadlessUi::Draw home() {
        return [this](UiActions& a) { ui::home_page(*app, ui.palette(), a); };
    }
    HeadlessUi::Draw side() {
        return [this](UiActions& a) { ui::side_panel(*app, ui.palette(), a); };
    }
    HeadlessUi::Draw explain() {
        return [this](UiActions& a) { ui::explain_page(*app, ui.palette(), a); };
    }

    // Where the strip is: the first line under "Last 24 hours", found by sweeping the pointer down
    // the page until the tooltip shows.
    float strip_y() {
        for (float y = 0; y < 400; y += 2) {
            ui.move(ImVec2(500, y));
            const std::string text = ui.frame(home());
            if (text.find("Click to see why.") != std::string::npos ||
                text.find(":43\nNo slowdowns") != std::string::npos ||
                text.find(":13\nNo slowdowns") != std::string::npos)
                return y;
        }
        return -1;
    }

    tw::test::TempDir dir{"tw-gui-pages"};
    std::unique_ptr<App> app;
    HeadlessUi ui{ImVec2(1040, 1400)};
};

TEST_F(PagesTest, StripSlotAndCardClicksExplainTheirBand) {
    ui.frame(home());
    const float y = strip_y();
    ASSERT_GE(y, 0) << "no strip tooltip anywhere";
    const float width = 1040 - 2 * ImGui::GetStyle().WindowPadding.x;
    const float left = ImGui::GetStyle().WindowPadding.x;
    const auto slot_x = [&](int i) { return left + (static_cast<float>(i) + 0.5f) * width / 48; };

    // A recorded slot: its tooltip, the arrow, and a click records nothing.
    ui.actions.clear();
    std::string text = ui.click(ImVec2(slot_x(10), y + 4), home());
    EXPECT_NE(text.find("No slowdowns\n"), std::string::npos) << text;
    EXPECT_EQ(ui.cursor(), ImGuiMouseCursor_Arrow);
    EXPECT_TRUE(ui.actions.empty());

    // The slowdown slot: the tooltip names it, the hand shows, a click explains the band.
    text = ui.click(ImVec2(slot_x(40), y + 4), home());
    EXPECT_NE(text.find("18:13 to 18:43\nOne program hogged the CPU. Click to see why."), std::string::npos) << text;
    EXPECT_EQ(ui.cursor(), ImGuiMouseCursor_Hand);
    ASSERT_EQ(ui.actions.size(), 1u);
    EXPECT_EQ(ui.actions[0], UiAction(action::Explain{day_start + 1800 * 40 + 10, day_start + 1800 * 40 + 500}));

    // The cards, newest first, under "Slowdowns": the second one is the older band.
    ui.actions.clear();
    float card_y = -1;
    for (float cy = y + 40; cy < 700 && card_y < 0; cy += 4) {
        ui.move(ImVec2(600, cy));
        ui.frame(home());
        if (ui.cursor() == ImGuiMouseCursor_Hand) card_y = cy;
    }
    ASSERT_GE(card_y, 0) << "no card turns the pointer into a hand";
    ui.click(ImVec2(600, card_y + 2), home());
    ASSERT_EQ(ui.actions.size(), 1u);
    EXPECT_EQ(ui.actions[0], UiAction(action::Explain{day_start + 1800 * 40 + 10, day_start + 1800 * 40 + 500}));
    ui.actions.clear();
    bool older = false;
    for (float cy = card_y + 30; cy < card_y + 200 && !older; cy += 4) {
        ui.click(ImVec2(600, cy), home());
        older = !ui.actions.empty() &&
                ui.actions.back() == UiAction(action::Explain{day_start + 1800 * 20 + 10, day_start + 1800 * 20 + 700});
    }
    EXPECT_TRUE(older) << "the second card does not explain the older band";

    // The status row's button explains the ten minutes before the reply's now.
    text = ui.frame(home());
    EXPECT_NE(text.find("Running smoothly right now\nExplain the last 10 minutes\n2 slowdowns in the last 24 hours, "
                        "explained below\nLast 24 hours\n"),
              std::string::npos)
        << text;
}

TEST_F(PagesTest, HomeHeadlineWrapsBeforeTheButtonDownToTheMinimumWidth) {
    // The status row across the central panel's content of a window `width` wide: the window less
    // the side panel and the panel's margins, in a headless window with the theme's padding.
    const float pad = ImGui::GetStyle().WindowPadding.x;
    const auto content = [](int width) { return static_cast<float>(width) - ui::side_panel_width - 2 * 28; };
    const std::string headlines[] = {
        "Slow right now: " + std::string(cause_headline(CauseId::battery_saver)),
        "Slow right now: " + std::string(cause_headline(CauseId::cpu_hog)),
        "Slow right now: " + std::string(cause_headline(CauseId::disk_heavy)),
        "Running smoothly right now",
        "Not recording",
    };
    const float one_line = ui::font_points(ui::font(ui::headline_style));
    std::optional<float> button_top;
    for (const int width : {window_min_width, 800, 903, window_width, 1280, 1920}) {
        ImGui::GetIO().DisplaySize = ImVec2(content(width) + 2 * pad, 600);
        const float right = content(width) + pad;
        for (const std::string& headline : headlines) {
            SCOPED_TRACE(testing::Message() << width << ": " << headline);
            ui::StatusRowLayout row;
            ui.frame(
                [&](UiActions& a) { row = ui::status_row(ui.palette().warn_text, headline, *app->data, false, a); });
            ASSERT_TRUE(row.button);
            // The button keeps its place: at the right edge, at the same height at every width.
            EXPECT_NEAR(row.button->Max.x, right, 0.5f);
            if (!button_top) button_top = row.button->Min.y;
            EXPECT_EQ(row.button->Min.y, *button_top);
            // The headline stops an item's spacing short of it, on every line it takes.
            EXPECT_LE(row.headline.Max.x, row.button->Min.x - ImGui::GetStyle().ItemSpacing.x + 0.5f);
            EXPECT_GE(row.headline.GetHeight(), one_line - 0.5f);
        }
    }
    // Long headlines take more lines at the minimum width, and one at a wide one.
    const auto lines = [&](int width, const std::string& headline) {
        ImGui::GetIO().DisplaySize = ImVec2(content(width) + 2 * pad, 600);
        ui::StatusRowLayout row;
        ui.frame([&](UiActions& a) { row = ui::status_row(ui.palette().warn_text, headline, *app->data, false, a); });
        return std::lround(row.headline.GetHeight() / one_line);
    };
    EXPECT_GE(lines(window_min_width, headlines[1]), 2);
    EXPECT_EQ(lines(1280, headlines[1]), 1);
    EXPECT_EQ(lines(window_min_width, headlines[4]), 1);

    // Without a newest sample there is no button, and the headline may take the whole width.
    app->data->latest.reset();
    ImGui::GetIO().DisplaySize = ImVec2(content(window_min_width) + 2 * pad, 600);
    ui::StatusRowLayout row;
    ui.frame([&](UiActions& a) { row = ui::status_row(ui.palette().faint, headlines[0], *app->data, false, a); });
    EXPECT_FALSE(row.button);
    EXPECT_GT(row.headline.Max.x, content(window_min_width) + pad - 120);
    EXPECT_LE(row.headline.Max.x, content(window_min_width) + pad + 0.5f);
}

// Whether the window's drawing holds a vertex of exactly that colour.
bool drew(const ImGuiWindow* w, tw::gui::Rgba colour) {
    if (!w) return false;
    for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
        if (v.col == colour.packed()) return true;
    }
    return false;
}

TEST_F(PagesTest, HoverKeepsTheFillsThePagesGiveAndTooltipsHaveTheFloatingBorder) {
    // Dark, where no fill here is the page's background.
    ui.set_dark(true);
    const Palette p = ui.palette();
    const Rgba hover_fill = Rgba::hex(0x2C2C2A);  // the dark theme's hovered widgets
    const auto frame = [this] { return ui.app_frame(*app); };
    const auto window_at = [] { return GImGui->HoveredWindow; };
    const auto hover = [&](const char* label, ImVec2 from, ImVec2 to) {
        return ui.find(from, to, 2, frame, [&](const std::string&) { return ui.hovering(label); });
    };
    struct Case {
        const char* label;
        ImVec2 from, to;
        std::optional<Rgba> kept;  // the fill the page gives it, in every state
        bool theme_hover;          // the toolkit's look: the theme's hover fill
    };
    const Case cases[] = {
        {"Home", {60, 0}, {60, 300}, p.selected, false},
        {"CPU", {60, 0}, {60, 300}, std::nullopt, false},
        {"Explain the last 10 minutes", {700, 0}, {1000, 120}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto at = hover(c.label, c.from, c.to);
        ASSERT_TRUE(at);
        ui.move(*at);
        frame();
        frame();
        if (c.kept) {
            EXPECT_TRUE(drew(window_at(), *c.kept));
        }
        EXPECT_EQ(drew(window_at(), hover_fill), c.theme_hover);
    }

    // The range buttons of a metric tab: the chosen one keeps its card fill, the others stay clear.
    app->view = View::metric(MetricTab::cpu);
    frame();
    for (const char* label : {"1 hour", "7 days"}) {
        SCOPED_TRACE(label);
        const auto at = hover(label, {600, 0}, {1040, 120});
        ASSERT_TRUE(at);
        ui.move(*at);
        frame();
        frame();
        EXPECT_TRUE(drew(window_at(), p.card));
        EXPECT_FALSE(drew(window_at(), hover_fill));
    }

    // A tooltip's border is the floating windows' (#363634), not the widgets' (#545450).
    app->view = View::home();
    app->cli_path.reset();
    frame();
    const auto button = ui.find({80, 1200}, {80, 1400}, 2, frame,
                                [](const std::string& text) { return text.find("wasn't found") != std::string::npos; });
    ASSERT_TRUE(button);
    ui.move(*button);
    frame();
    const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_TRUE(tip && tip->Active);
    EXPECT_TRUE(drew(tip, Rgba::hex(0x363634)));
    EXPECT_FALSE(drew(tip, Rgba::hex(0x545450)));
}

TEST_F(PagesTest, KeyboardReachesEveryButtonRangeAndCard) {
    const auto frame = [this] { return ui.app_frame(*app); };
    const auto walk = [&](bool back, int steps) {
        std::vector<std::string> seen;
        const char* labels[] = {"Home",
                                "CPU",
                                "Memory",
                                "Disk",
                                "GPU",
                                "Heat",
                                "Sensors",
                                "About",
                                "Stop recording",
                                "Start recording",
                                "Explain the last 10 minutes",
                                "##card0",
                                "##card1",
                                "1 hour",
                                "6 hours",
                                "24 hours",
                                "7 days",
                                "\u2039  Back",
                                "Yes",
                                "Partly",
                                "No"};
        ui.shift(back);
        for (int i = 0; i < steps; ++i) {
            ui.press_key(ImGuiKey_Tab, frame);
            std::string here = "?";
            for (const char* l : labels) {
                if (ui.focused(l)) here = l;
            }
            seen.push_back(here);
        }
        ui.shift(false);
        return seen;
    };
    using V = std::vector<std::string>;
    frame();
    frame();

    // Home: the side panel from the top, the page's button and its cards newest first, and round.
    EXPECT_EQ(walk(false, 12), (V{"Home", "CPU", "Memory", "Disk", "Heat", "Sensors", "About", "Stop recording",
                                  "Explain the last 10 minutes", "##card1", "##card0", "Home"}));
    EXPECT_EQ(walk(true, 3), (V{"##card0", "##card1", "Explain the last 10 minutes"}));
    // A click hides the focus; Tab then starts over.
    const auto home =
        ui.find(ImVec2(80, 0), ImVec2(80, 200), 2, frame, [&](const std::string&) { return ui.hovering("Home"); });
    ASSERT_TRUE(home);
    ui.move(*home);
    frame();
    ui.press(true);
    frame();
    ui.press(false);
    frame();
    EXPECT_FALSE(ui.focused("##card0"));
    EXPECT_EQ(walk(false, 1), V{"Home"});

    // Enter presses what has the focus, as Space does: a card explains its band.
    walk(false, 9);
    ASSERT_TRUE(ui.focused("##card1"));
    ui.press_key(ImGuiKey_Enter, frame);
    EXPECT_EQ(app->view, View::explain());
    ASSERT_TRUE(app->explanation) << app->explain_error.value_or("");
    EXPECT_EQ(app->explanation->from_ts, app->data->bands[1].from_ts);
    EXPECT_EQ(app->explanation->to_ts, app->data->bands[1].to_ts);

    // The explanation page: Back and the verdicts are stops; Escape goes back.
    app->explain_error.reset();
    app->explanation = Explanation{{}, now - 600, now, 5, 1, std::nullopt};
    frame();
    const V stops = walk(false, 13);
    for (const char* want : {"\u2039  Back", "Yes", "Partly", "No"}) {
        EXPECT_NE(std::find(stops.begin(), stops.end(), want), stops.end()) << want;
    }
    ui.press_key(ImGuiKey_Escape, frame);
    EXPECT_EQ(app->view, View::home());

    // A metric tab: its range buttons, in reading order; Enter on one chooses it; the arrows move
    // along them too.
    app->view = View::metric(MetricTab::cpu);
    app->metric_range = RangeIndex::hour;
    frame();
    frame();
    const V tab = walk(false, 13);
    const auto at = [&](const char* l) { return std::find(tab.begin(), tab.end(), l) - tab.begin(); };
    EXPECT_LT(at("Stop recording"), at("1 hour"));
    EXPECT_EQ(at("6 hours"), at("1 hour") + 1);
    EXPECT_EQ(at("24 hours"), at("1 hour") + 2);
    EXPECT_EQ(at("7 days"), at("1 hour") + 3);
    while (!ui.focused("6 hours")) walk(false, 1);
    ui.press_key(ImGuiKey_RightArrow, frame);
    EXPECT_TRUE(ui.focused("24 hours"));
    ui.press_key(ImGuiKey_KeyPadEnter, frame);
    EXPECT_EQ(app->metric_range, RangeIndex::day);
    ui.press_key(ImGuiKey_LeftArrow, frame);
    ui.press_key(ImGuiKey_Space, frame);
    EXPECT_EQ(app->metric_range, RangeIndex::six_hours);
}

TEST_F(PagesTest, SidePanelHighlightsAndRecorderButton) {
    struct Case {
        const char* what;
        View view;
        View previous;
        View highlighted;
    };
    const Case cases[] = {
        {"explain after disk", View::explain(), View::metric(MetricTab::disk), View::metric(MetricTab::disk)},
        {"explain after home", View::explain(), View::home(), View::home()},
        {"about", View::about(), View::home(), View::about()},
    };
    for (const Case& c : cases) {
        app->view = c.view;
        app->previous_view = c.previous;
        EXPECT_EQ(ui::highlighted_view(*app), c.highlighted) << c.what;
    }

    // The GPU entry shows only where the last reply had GPU load.
    std::string text = ui.frame(side());
    EXPECT_EQ(text, "tarnwick\nHome\nCPU\nMemory\nDisk\nHeat\nSensors\nAbout\nRecording\nStop recording\n");
    app->reports_gpu = true;
    text = ui.frame(side());
    EXPECT_NE(text.find("Disk\nGPU\nHeat\n"), std::string::npos) << text;
    app->reports_gpu = false;
    EXPECT_EQ(ui.frame(side()).find("GPU"), std::string::npos);

    // The recorder button sits at the bottom edge: find it by sweeping up from there.
    float button_y = -1;
    const auto press_recorder = [&]() -> bool {
        for (float y = 1390; y > 1200; y -= 2) {
            ui.actions.clear();
            const std::string t = ui.click(ImVec2(80, y), side());
            button_y = y;
            if (!ui.actions.empty() || t.find("wasn't found") != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(press_recorder());
    ASSERT_EQ(ui.actions.size(), 1u);
    EXPECT_EQ(ui.actions[0], UiAction(action::Recorder{"stop"}));

    // While a command runs its button says so, and a click records nothing.
    for (const std::string_view busy : {"start", "stop"}) {
        app->recorder.busy = busy;
        ui.actions.clear();
        text = ui.click(ImVec2(80, button_y), side());
        EXPECT_NE(text.find(busy == "start" ? "\nStarting recording\u2026\n" : "\nStopping recording\u2026\n"),
                  std::string::npos)
            << text;
        EXPECT_TRUE(ui.actions.empty()) << busy;
    }
    app->recorder.busy.reset();

    // Without tw: dimmed, the tooltip, and a click records nothing.
    app->cli_path.reset();
    app->recorder.running = false;
    ASSERT_TRUE(press_recorder());
    EXPECT_TRUE(ui.actions.empty());
    const std::string tip = ui.frame(side());
    EXPECT_NE(tip.find("Start recording\nThe tw program wasn't found next to this window or on PATH\n"),
              std::string::npos)
        << tip;
}

TEST_F(PagesTest, ExplanationPageVariants) {
    app->view = View::explain();
    tw::Finding best{"hog took a large share of the CPU",
                     {"hog used 70% of the CPU", "for 4 min"},
                     "Close hog.",
                     5,
                     Confidence::high,
                     CauseId::cpu_hog};
    tw::Finding other{"Memory was short", {"swap grew by 2 GB"}, std::nullopt, 3, Confidence::low, CauseId::memory};
    tw::Finding bare{"The disk was slow to respond", {}, std::nullopt, 1, Confidence::medium, CauseId::disk_slow};
    // The headline follows the kind the rule gave, whatever the title says.
    tw::Finding reworded{"hog kept every core busy", {}, std::nullopt, 1, Confidence::low, CauseId::cpu_hog};
    const std::string range = "22:03 to 22:13 \u00B7 10 min \u00B7 ";
    struct Case {
        const char* what;
        std::optional<std::string> error;
        std::optional<Explanation> e;
        std::string want;
    };
    const Case cases[] = {
        {"an error hides the older explanation", "can't open database x: gone",
         Explanation{{best}, now - 600, now, 120, 1, std::nullopt}, "\u2039  Back\ncan't open database x: gone\n"},
        {"nothing held", std::nullopt, std::nullopt, "\u2039  Back\n"},
        {"nothing recorded", std::nullopt, Explanation{{}, now - 600, now, 0, std::nullopt, std::nullopt},
         "\u2039  Back\n" + range +
             "0 samples\nNothing was recorded then\nThe recorder wasn't running at that time, "
             "so there's nothing to explain.\n"},
        {"no clear cause, one sample", std::nullopt, Explanation{{}, now - 600, now, 1, 1, std::nullopt},
         "\u2039  Back\n" + range +
             "1 samples\nNo clear cause\nCPU, memory, disk, GPU, heat and power all looked normal. It may be "
             "something tarnwick can't see yet, such as the network.\nWas this right?\nYes\nPartly\nNo\n"},
        {"findings with advice and also seen", std::nullopt,
         Explanation{{best, other, bare}, now - 600, now, 120, 1, std::nullopt},
         "\u2039  Back\n" + range +
             "120 samples\nOne program hogged the CPU\nLikely cause\nhog took a large share of the CPU\nEvidence\nhog "
             "used 70% of the CPU\nfor 4 min\nWhat you can do\nClose hog.\nAlso seen\nMemory was short\nMaybe\nswap "
             "grew by 2 GB\nThe disk was slow to respond\nPossible\nWas this right?\nYes\nPartly\nNo\n"},
        {"a finding without evidence or advice", std::nullopt, Explanation{{bare}, now - 600, now, 9, 1, std::nullopt},
         "\u2039  Back\n" + range +
             "9 samples\nThe disk was slow to respond\nPossible cause\nThe disk was slow to respond\nEvidence\nWas "
             "this "
             "right?\nYes\nPartly\nNo\n"},
        {"a reworded title", std::nullopt, Explanation{{reworded}, now - 600, now, 9, 1, std::nullopt},
         "\u2039  Back\n" + range +
             "9 samples\nOne program hogged the CPU\nMaybe cause\nhog kept every core busy\nEvidence\nWas this "
             "right?\nYes\nPartly\nNo\n"},
    };
    for (const Case& c : cases) {
        app->explain_error = c.error;
        app->explanation = c.e;
        EXPECT_EQ(ui.frame(explain()), c.want) << c.what;
    }
}

TEST_F(PagesTest, FeedbackButtonsRecordTheirVerdicts) {
    app->view = View::explain();
    app->explanation = Explanation{{}, now - 600, now, 5, 1, std::nullopt};
    ui.frame(explain());
    // The buttons are on the row of "Was this right?", the last line of the page.
    struct Found {
        std::string_view verdict;
        bool seen = false;
    };
    Found found[] = {{"right"}, {"partly"}, {"wrong"}};
    for (float y = 0; y < 300; y += 4) {
        for (float x = 0; x < 600; x += 6) {
            ui.actions.clear();
            ui.click(ImVec2(x, y), explain());
            for (const UiAction& a : ui.actions) {
                if (const auto* f = std::get_if<action::Feedback>(&a)) {
                    for (Found& want : found) want.seen |= f->verdict == want.verdict;
                }
            }
        }
        if (found[0].seen && found[1].seen && found[2].seen) break;
    }
    for (const Found& f : found) EXPECT_TRUE(f.seen) << f.verdict;

    app->feedback_given = "right";
    const std::string text = ui.frame(explain());
    EXPECT_NE(text.find("Thanks. Saved on this computer only.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Yes"), std::string::npos);
}

TEST_F(PagesTest, WorkUnderWayDisablesItsButtonsAndThePageSaysSo) {
    // Where a click records `want`, sweeping the top of the page.
    const auto find_click = [&](const HeadlessUi::Draw& draw, const UiAction& want) -> std::optional<ImVec2> {
        for (float y = 0; y < 300; y += 4) {
            for (float x = 0; x < 1040; x += 8) {
                ui.actions.clear();
                ui.click(ImVec2(x, y), draw);
                if (ui.actions.size() == 1 && ui.actions[0] == want) return ImVec2(x, y);
            }
        }
        return std::nullopt;
    };

    const UiAction last_ten = action::Explain{now - 600, now};
    const auto ten = find_click(home(), last_ten);
    ASSERT_TRUE(ten) << "no button explains the last 10 minutes";
    app->explaining = Explaining{now - 600, now};
    ui.actions.clear();
    ui.click(*ten, home());
    EXPECT_TRUE(ui.actions.empty()) << "the button explains again while an explanation runs";

    // The explanation page waits for its answer, whatever it held before.
    app->view = View::explain();
    app->explanation = Explanation{{}, now - 900, now - 300, 5, 1, std::nullopt};
    app->explain_error = "database is locked";
    EXPECT_EQ(ui.frame(explain()), "\u2039  Back\n" + std::string(ui::explaining_text) + "\n");

    app->explaining.reset();
    app->explain_error.reset();
    const auto yes = find_click(explain(), action::Feedback{"right"});
    ASSERT_TRUE(yes) << "no Yes button";
    app->storing_verdict = "partly";
    ui.actions.clear();
    const std::string text = ui.click(*yes, explain());
    EXPECT_NE(text.find("Was this right?\nYes\nPartly\nNo\n"), std::string::npos) << text;
    EXPECT_TRUE(ui.actions.empty()) << "a second verdict while the first is written";
}

TEST_F(PagesTest, SensorsAndAboutPagesFollowTheReply) {
    const auto sensors = [this](UiActions&) { ui::sensors_page(*app, ui.palette()); };
    const auto about = [this](UiActions&) { ui::about_page(*app, ui.palette()); };
    const std::string none = "Sensors\nNo recent readings. Start recording to see them.\n";

    // The newest sample: its time, then each row with its value or the missing mark.
    app->data->latest->cpu = 37.5f;
    app->data->latest->sensors.temp = 54.3f;
    std::string text = ui.frame(sensors);
    EXPECT_TRUE(text.starts_with("Sensors\nWhat this computer reports, as of 22:13:15\nCPU\n38%\n")) << text;
    EXPECT_NE(text.find("Battery / power\nnot available here\nTemperature\n54 C (hottest system sensor)\n"),
              std::string::npos)
        << text;

    // The span starts with the sample count and the first and last time: now - 3600 is 21:13:20
    // and now - 5 is 22:13:15, both shown to the minute.
    app->data->span = {120, now - 3600, now - 5, 0};
    text = ui.frame(about);
    EXPECT_NE(text.find("Samples recorded\n120\nCovers\n21:13 to 22:13\nRecorder program\n/bin/tw\n"
                        "Project page and documentation\n"),
              std::string::npos)
        << text;

    // A range without samples; then no reply at all.
    app->data->latest.reset();
    // The sensors page depends on the latest sample and About on the span, so losing the sample
    // empties just the first.
    EXPECT_EQ(ui.frame(sensors), none);
    EXPECT_NE(ui.frame(about).find("Samples recorded\n120\n"), std::string::npos);
    app->data.reset();
    EXPECT_EQ(ui.frame(sensors), none);
    EXPECT_EQ(ui.frame(about).find("Samples recorded"), std::string::npos);
}

// Leaving a tab for Home: until the reply for Home's 24 hours arrives the page says it is loading,
// and the tab's reply, or a late one for its range, never fills it.
TEST(HomeWhileLoading, NeverDrawsTheReplyOfAnotherRange) {
    tw::test::TempDir dir{"tw-gui-stale"};
    Receiver<LoadRequest> loader_in;
    Sender<LoadReply> loader_out;
    App app(LaunchOptions{dir.path() / "tw.db", std::nullopt, View::metric(MetricTab::cpu)},
            AppEnv{.start_loader =
                       [&](Receiver<LoadRequest> rq, Sender<LoadReply> rp, auto, auto) {
                           loader_in = std::move(rq);
                           loader_out = std::move(rp);
                       },
                   .find_cli = [] { return std::optional<std::filesystem::path>(); }});
    // An hour without slowdowns, which Home would call a quiet day.
    const auto reply = [](RangeIndex r, std::size_t bands) {
        LoadReply x = reply_with_points(r, now - 3600, 60, 60);
        for (std::size_t b = 0; b < bands; ++b) {
            x.bands.push_back(
                {"A program was hogging the CPU", CauseId::cpu_hog, now - 900, now - 700, Confidence::high});
        }
        return x;
    };
    HeadlessUi ui;
    const std::string quiet = "Nothing slowed this computer down";
    ASSERT_TRUE(loader_out.send(reply(RangeIndex::hour, 0)));
    std::string text = ui.app_frame(app);
    ASSERT_NE(text.find("CPU now"), std::string::npos) << text;

    app.apply(std::vector<UiAction>{action::SetView{View::home()}});
    for (const bool late_reply : {false, true}) {
        if (late_reply) {
            ASSERT_TRUE(loader_out.send(reply(RangeIndex::hour, 0)));
        }
        text = ui.app_frame(app);
        EXPECT_EQ(text.find(quiet), std::string::npos) << text;
        EXPECT_NE(text.find("Reading the recording"), std::string::npos) << text;
    }

    ASSERT_TRUE(loader_out.send(reply(RangeIndex::day, 1)));
    text = ui.app_frame(app);
    EXPECT_NE(text.find("Slowdowns\nOne program hogged the CPU\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(quiet), std::string::npos) << text;
}

}  // namespace
