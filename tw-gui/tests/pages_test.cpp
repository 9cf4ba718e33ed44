// The pages drawn headless: what a click records, where the pointer turns into a hand, what the
// tooltips and each variant of the explanation page say.

#include "pages.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "headless.h"
#include "temp_dir.h"
#include "widgets.h"

namespace {

using namespace tw::gui;
using tw::CauseId;
using tw::Confidence;
using tw::test::HeadlessUi;

constexpr std::int64_t now = 1'700'000'000;
constexpr std::int64_t day_start = now - 86400;

class PagesTest : public testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<App>(LaunchOptions{dir.path() / "tw.db", std::nullopt, std::nullopt},
                                    AppEnv{.start_loader = [](auto, auto, auto, auto) {},
                                           .find_cli = [] { return std::optional<std::filesystem::path>("/bin/tw"); }});
        LoadReply r;
        r.now = now;
        tw::Sample s;
        s.ts = now - 5;
        r.latest = s;
        for (int i = 0; i < 48; ++i) {
            ChartPoint pt;
            pt.ts = static_cast<double>(day_start + 1800 * i + 900);
            r.points.push_back(pt);
        }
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

    app->data->span = {120, now - 3600, now - 5, 0};
    text = ui.frame(about);
    EXPECT_NE(text.find("Samples recorded\n120\nCovers\n21:13 to 22:13\nRecorder program\n/bin/tw\n"
                        "Project page and documentation\n"),
              std::string::npos)
        << text;

    // A range without samples; then no reply at all.
    app->data->latest.reset();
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
        LoadReply x;
        x.range = r;
        x.now = now;
        tw::Sample s;
        s.ts = now - 5;
        x.latest = s;
        for (int i = 0; i < 60; ++i) {
            ChartPoint pt;
            pt.ts = static_cast<double>(now - 3600 + 60 * i);
            x.points.push_back(pt);
        }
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
