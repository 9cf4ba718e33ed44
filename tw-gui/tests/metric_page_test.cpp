// The metric tabs and the heat page drawn in a headless ImGui context: what each tab shows for
// the reply it has, and a click on the chart that asks to explain a shaded stretch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app.h"
#include "headless.h"
#include "metric_page.h"
#include "metric_tabs_model.h"
#include "temp_dir.h"
#include "time_chart.h"

namespace {

using tw::gui::App;
using tw::gui::ChartPoint;
using tw::gui::LoadReply;
using tw::gui::MetricTab;
using tw::gui::RangeIndex;
using tw::gui::SlowdownBand;
using tw::gui::View;
namespace ui = tw::gui::ui;

// Fixed, so that the replies, the bands and the click times are offsets from one moment and no
// expectation depends on the real clock.
constexpr std::int64_t now = 1'700'000'000;

// An App whose loader never answers: the test hands it the reply itself.
struct Page {
    // Members are destroyed in reverse order, so the App goes before the channel ends and before
    // the directory its database path points into.
    tw::test::TempDir dir{"tw-gui-metric-page"};
    tw::gui::Receiver<tw::gui::LoadRequest> loader_in;
    tw::gui::Sender<LoadReply> loader_out;
    std::unique_ptr<App> app;
    tw::test::HeadlessUi ui;

    explicit Page(MetricTab tab) {
        tw::gui::AppEnv env;
        // Keeps the loader's ends of both channels in the Page instead of starting a thread. The
        // lambda holds `this`, so a Page has to stay where it was built.
        env.start_loader = [this](auto rq, auto rp, auto, auto) {
            loader_in = std::move(rq);
            loader_out = std::move(rp);
        };
        // Finding no program keeps the result independent of what is installed on the machine
        // running the tests.
        env.find_cli = [] { return std::nullopt; };
        app = std::make_unique<App>(tw::gui::LaunchOptions{dir.path() / "tw.db", std::nullopt, View::metric(tab)}, env);
    }

    tw::test::HeadlessUi::Draw draw() {
        return [this](tw::gui::UiActions& a) { ui::metric_page(*app, ui.palette(), a); };
    }
    std::string frame() { return ui.frame(draw()); }
};

// An hour of points a minute apart, with a temperature and a clock share when asked.
LoadReply hour_reply(bool temps, bool gpu) {
    LoadReply r;
    r.range = RangeIndex::hour;
    r.now = now;
    for (int i = 0; i < 60; ++i) {
        ChartPoint p;
        // Points sit in the middle of their minute: the first at now - 3570, the last at now - 30,
        // so all 60 fall inside the hour.
        p.ts = double(now - 3600 + 30 + 60 * i);
        p.cpu = 20 + i % 7;
        p.mem_pct = 40;
        p.disk_mb = 1;
        if (temps) {
            p.temp = 50 + i % 5;
            p.fpct = 100;
        }
        // Odd points keep no GPU figure, which gives the GPU tab a series with gaps rather than
        // one that is simply present or absent.
        if (gpu && i % 2 == 0) p.gpu = 10;
        r.points.push_back(p);
    }
    // The heat summary is filled in by hand and has to agree with the points: i % 5 reaches 4, so
    // the highest temperature is 50 + 4 = 54. Without temperatures it keeps its defaults.
    if (temps) {
        r.heat.peak_c = 54;
        r.heat.peak_ts = now - 600;
        r.heat.idle_typical_c = 50;
    }
    return r;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(MetricPage, EachTabShowsWhatItsReplyHolds) {
    // These notes are expected in some cases and ruled out in others. If the page's wording
    // changes, the cases that expect them fail, so the checks for absence can't go on passing
    // unnoticed.
    const std::string_view note_bands = "Shaded stretches are slowdowns. Click one to see why.";
    const std::string_view note_none = "No slowdowns in this range.";
    const std::string_view heat_verdict_none =
        "No temperature readings in this range. This machine may not expose a temperature sensor.";
    // Carries temperatures and GPU load as well as a band, so the CPU case also shows that the
    // heat summary ("This range") stays off the other tabs.
    LoadReply with_band = hour_reply(true, true);
    with_band.bands.push_back({"busy", tw::CauseId::cpu_hog, now - 3000, now - 2400, tw::Confidence::high});
    LoadReply failed;
    failed.now = now;
    failed.error = "can't open database x: no such file";
    LoadReply empty;
    empty.now = now;

    struct Case {
        const char* what;
        MetricTab tab;
        // Empty means no reply has come yet, which the page must tell apart from a reply that
        // holds no points.
        std::optional<LoadReply> reply;
        std::vector<std::string_view> shown;
        std::vector<std::string_view> not_shown;
    };
    const Case cases[] = {
        {"no reply yet",
         MetricTab::cpu,
         std::nullopt,
         {"CPU now", "\u2013", "Reading the recording", "7 days"},
         {note_none}},
        {"a failed load",
         MetricTab::memory,
         failed,
         {"Memory now", "can't open database x: no such file"},
         {note_none}},
        {"nothing recorded",
         MetricTab::disk,
         empty,
         {"Disk now", "Nothing recorded in this range", "Pick a longer range, or start recording from the sidebar."},
         {note_none}},
        {"CPU with a band", MetricTab::cpu, with_band, {"CPU now", note_bands}, {note_none, "This range"}},
        {"memory without bands", MetricTab::memory, hour_reply(false, false), {note_none}, {note_bands}},
        {"a GPU without load figures",
         MetricTab::gpu,
         hour_reply(false, false),
         {"GPU now", "This computer doesn't report GPU load."},
         {note_none}},
        {"a GPU reporting on some points",
         MetricTab::gpu,
         hour_reply(false, true),
         {note_none},
         {"This computer doesn't report GPU load."}},
        {"heat without any temperature",
         MetricTab::heat,
         hour_reply(false, false),
         {"Heat now", heat_verdict_none},
         {note_none, "This range", "Peak"}},
        {"heat with temperatures",
         MetricTab::heat,
         with_band,
         {note_bands, "Temperatures look healthy (peak 54 C).", "This range", "Peak", "54 C at", "Typical when idle",
          "50 C", "Time at 80 C or more", "0 s", "Slowed down while hot",
          "CPU speed and load. Speed dropping while it's busy and hot means heat is slowing it down."},
         {heat_verdict_none}},
    };
    for (const auto& c : cases) {
        // A new Page for each case, so nothing drawn or recorded in one can reach the next.
        Page page(c.tab);
        page.app->data = c.reply;
        const std::string text = page.frame();
        for (const auto s : c.shown) EXPECT_TRUE(has(text, s)) << c.what << ": no \"" << s << "\" in\n" << text;
        for (const auto s : c.not_shown) EXPECT_FALSE(has(text, s)) << c.what << ": \"" << s << "\" in\n" << text;
        // Drawing alone must not record an action, whatever the reply holds.
        EXPECT_TRUE(page.ui.actions.empty()) << c.what;
    }
}

TEST(MetricPage, AClickOnAShadedStretchExplainsItAndElsewhereNothing) {
    Page page(MetricTab::cpu);
    LoadReply r = hour_reply(false, false);
    const SlowdownBand first{"busy", tw::CauseId::cpu_hog, now - 3000, now - 2400, tw::Confidence::high};
    // Starts and ends on the same second, so it has no width in time and can be hit only if the
    // chart allows some slack around a band.
    const SlowdownBand second{"memory", tw::CauseId::memory, now - 1200, now - 1200, tw::Confidence::low};
    r.bands = {first, second};
    page.app->data = r;
    // The window and its layout exist only once a frame has been drawn; the lookup below depends
    // on this one.
    page.frame();

    // The chart spans the page's width; find its height by moving the pointer down the page.
    ImGuiWindow* w = ImGui::FindWindowByName("##headless");
    ASSERT_NE(w, nullptr);
    const ImGuiID chart_id = w->GetID("cpu");
    const float x = w->WorkRect.Min.x + w->WorkRect.GetWidth() / 2;
    std::optional<float> chart_y;
    // The hovered item is worked out while a frame is drawn, hence a frame after each move. The
    // sweep stops at the first hit, so chart_y lies within one 10-pixel step of the chart's top
    // edge.
    for (float y = 0; y < 760 && !chart_y; y += 10) {
        page.ui.move(ImVec2(x, y));
        page.frame();
        if (ImGui::GetHoveredID() == chart_id) chart_y = y;
    }
    ASSERT_TRUE(chart_y) << "no chart under the pointer";
    const auto model = tw::gui::metric_chart(MetricTab::cpu, r, RangeIndex::hour, 200);
    // Rebuilt with the page's own left and right edges so that times map to the same x as on the
    // drawn chart. Only screen_x is used from it; the heights 0 to 200 are not the chart's place
    // on the page.
    const auto l = ui::time_chart_layout(model, {{w->WorkRect.Min.x, 0}, {w->WorkRect.Max.x, 200}}, now);

    struct Case {
        const char* what;
        std::int64_t t;
        std::optional<SlowdownBand> want;
    };
    // The near misses are 20 s outside a band, such as now - 3020 against a start of now - 3000,
    // and still count as hits. The clicks that must do nothing are at least 600 s from either
    // band.
    const Case cases[] = {
        {"inside the first band", now - 2700, first},
        {"just before it", now - 3020, first},
        {"a one-second band, clicked just after", now - 1180, second},
        {"between the two", now - 1800, std::nullopt},
        {"long after both", now - 300, std::nullopt},
    };
    for (const auto& c : cases) {
        // Drops what the previous click recorded, so the checks below count this one alone.
        page.ui.actions.clear();
        page.ui.click(ImVec2(l.map.screen_x(double(c.t)), *chart_y + 10), page.draw());
        if (!c.want) {
            EXPECT_TRUE(page.ui.actions.empty()) << c.what;
            continue;
        }
        // Stops the test here if nothing was recorded, since the next check reads the first
        // element.
        ASSERT_EQ(page.ui.actions.size(), 1u) << c.what;
        // The action carries the band's own ends, not the clicked time: a click at now - 2700 asks
        // about now - 3000 to now - 2400.
        EXPECT_EQ(page.ui.actions[0], tw::gui::UiAction(tw::gui::action::Explain{c.want->from_ts, c.want->to_ts}))
            << c.what;
    }
}

}  // namespace
