// The real window under a private X server: how it opens, what it shows over a recording, that
// it follows the desktop's theme, that it starts and stops the recorder when clicked, and that
// it closes at once, even in the middle of a week's load.
//
// Click positions are in the window's points (the content scale under Xvfb is 1) and follow the
// layout of the panels.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child.h"
#include "palette.h"
#include "portal.h"
#include "tw/db.h"
#include "tw/recorder_check.h"
#include "window_builder.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::test::XServer;

// Where the placeholder panels put their buttons.
constexpr int recorder_button_x = 87;
constexpr int recorder_button_y = 731;
constexpr int week_button_x = 439;
constexpr int week_button_y = 62;

std::string hex(tw::gui::Rgba c) { return fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b); }

class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        if (auto missing = tw::test::missing_x_tool()) GTEST_SKIP() << *missing << " is not installed";
        fs::create_directories(run_dir());
        fs::permissions(run_dir(), fs::perms::owner_all);
        x.emplace(sb.root());
        ASSERT_TRUE(x->ok()) << "Xvfb did not start";
    }

    fs::path run_dir() const { return sb.root() / "run"; }

    // The window's environment: the sandbox's folders, our display, no session bus unless given.
    tw::test::EnvChanges env(std::optional<std::string> bus = std::nullopt) const {
        auto e = sb.env();
        e["DISPLAY"] = x->display();
        e["XAUTHORITY"] = std::nullopt;
        e["WAYLAND_DISPLAY"] = std::nullopt;
        e["XDG_RUNTIME_DIR"] = run_dir().string();
        e["DBUS_SESSION_BUS_ADDRESS"] = bus;
        return e;
    }

    tw::test::Child start(const std::vector<std::string>& args, std::optional<std::string> bus = std::nullopt) {
        tw::test::RunOptions o;
        o.env = env(std::move(bus));
        o.timeout = 120s;
        auto c = tw::test::Child::spawn(TW_GUI_EXE, args, o);
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }

    // The window that start() opened, or a failure that says what became of the program.
    std::string window_of(tw::test::Child& gui) {
        if (auto found = x->find_window("tarnwick")) return *found;
        const bool alive = tw::test::process_alive(gui.pid());
        gui.signal(SIGKILL);
        const auto r = gui.wait();
        ADD_FAILURE() << "no window named tarnwick; the program was " << (alive ? "still running" : "gone")
                      << ", exit " << r.exit_code << ", signal " << r.signal << ", stderr: " << r.err;
        return {};
    }

    // Closes the window as its close button would and waits for the program to end.
    tw::test::RunResult close_and_wait(const std::string& id, tw::test::Child& gui, const char* when) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(x->close_window(id));
        auto r = gui.wait();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        RecordProperty("close_ms", static_cast<int>(took.count()));
        std::printf("closed %lld ms after the request%s\n", static_cast<long long>(took.count()), when);
        return r;
    }

    // Screenshots until the pixel has the colour (up to 15 s); the last screenshot.
    fs::path shot_when(const std::string& id, const std::string& name, int px, int py, const std::string& want) {
        fs::path png;
        for (int i = 0; i < 60; ++i) {
            png = shot(id, name);
            if (x->pixel(png, px, py) == want) break;
            std::this_thread::sleep_for(250ms);
        }
        return png;
    }

    fs::path shot(const std::string& id, const std::string& name) {
        const fs::path png = sb.root() / name;
        EXPECT_TRUE(x->screenshot(id, png));
        tw::test::keep_screenshot(png, name);
        return png;
    }

    tw::test::Sandbox sb;
    std::optional<XServer> x;
};

TEST(WindowWithoutDisplay, FailsWithAnError) {
    tw::test::Sandbox sb;
    tw::test::RunOptions o;
    o.env = sb.env();
    o.env["DISPLAY"] = std::nullopt;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    const auto r = tw::test::run(TW_GUI_EXE, {}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(r.out, "");
}

TEST_F(WindowTest, OpensWithItsTitleAndSizesAndClosesCleanly) {
    auto gui = start({"--db", (sb.root() / "tw.db").string()});
    const auto id = window_of(gui);
    if (id.empty()) return;

    const auto info = x->tool("xwininfo", {"-id", id}).out;
    EXPECT_NE(info.find("Width: 1040"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 760"), std::string::npos) << info;
    const auto hints = x->tool("xprop", {"-id", id, "WM_NORMAL_HINTS", "WM_CLASS"}).out;
    EXPECT_NE(hints.find("minimum size: 760 by 520"), std::string::npos) << hints;
    EXPECT_NE(hints.find("WM_CLASS(STRING) = \"tarnwick\", \"tarnwick\""), std::string::npos) << hints;

    EXPECT_EQ(close_and_wait(id, gui, "").out, "");
}

TEST_F(WindowTest, ShowsTheRecordingAndFollowsTheDesktopTheme) {
    // A recording of the last ten minutes, a program taking most of the CPU.
    const fs::path db = sb.root() / "tw.db";
    {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        auto conn = tw::db::open(db);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(
            tw::db::insert_samples(*conn, twtest::Window(600, 1, now - 600).cpu(92).program("hog", 70).mhz(2400)));
    }
    tw::test::PrivateBus bus(sb.root());
    if (!bus.address()) GTEST_SKIP() << "dbus-daemon is not installed or did not start";
    tw::test::FakePortal portal(*bus.address(), 2);
    ASSERT_TRUE(portal.ready());

    auto gui = start({"--db", db.string()}, bus.address());
    const auto id = window_of(gui);
    if (id.empty()) return;
    // Light once the portal has answered.
    const tw::gui::Palette lp = tw::gui::palette(false);
    const fs::path light = shot_when(id, "window-light.png", 80, 400, hex(lp.panel));
    EXPECT_EQ(x->pixel(light, 80, 400), hex(lp.panel));
    EXPECT_EQ(x->pixel(light, 600, 500), hex(lp.bg));
    std::this_thread::sleep_for(1s);  // the recording's summary, for whoever looks at the picture
    shot(id, "window-light.png");

    // The desktop switches to dark while the window is open.
    portal.announce("org.freedesktop.appearance", "color-scheme", 1);
    const tw::gui::Palette dp = tw::gui::palette(true);
    const fs::path dark = shot_when(id, "window-dark.png", 80, 400, hex(dp.panel));
    EXPECT_EQ(x->pixel(dark, 80, 400), hex(dp.panel));
    EXPECT_EQ(x->pixel(dark, 600, 500), hex(dp.bg));

    close_and_wait(id, gui, "");
}

TEST_F(WindowTest, StartsAndStopsTheRecorderWhenClicked) {
    // tw-gui finds the real `tw` beside itself in the build folder.
    const fs::path db = sb.localappdata() / "tarnwick" / "tw.db";
    struct StopAtEnd {
        fs::path db;
        ~StopAtEnd() { tw::test::run(TW_EXE, {"--db", db.string(), "stop"}); }
    } stop_at_end{db};

    auto gui = start({});
    const auto id = window_of(gui);
    if (id.empty()) return;
    std::this_thread::sleep_for(500ms);

    x->click(id, recorder_button_x, recorder_button_y);
    for (int i = 0; i < 150 && !tw::recorder::recorder_pid(db); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(tw::recorder::recorder_pid(db)) << "the click did not start a recorder for the default database";
    std::this_thread::sleep_for(1s);
    shot(id, "window-recording.png");

    x->click(id, recorder_button_x, recorder_button_y);
    for (int i = 0; i < 150 && tw::recorder::recorder_pid(db); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(tw::recorder::recorder_pid(db)) << "the second click did not stop it";

    close_and_wait(id, gui, "");
}

TEST_F(WindowTest, ClosesPromptlyInTheMiddleOfAWeeksLoad) {
    const fs::path db = sb.root() / "week.db";
    const auto made = tw::test::run(TW_MAKE_BENCH_DB, {db.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    auto gui = start({"--db", db.string(), "--view", "cpu"});
    const auto id = window_of(gui);
    if (id.empty()) return;
    std::this_thread::sleep_for(1500ms);  // the hour has loaded

    // "7 days" asks for a forced week: hundreds of band chunks, loaded with their programs.
    x->click(id, week_button_x, week_button_y);
    // Chosen (not only hovered) once the pointer has moved away: the week was asked for.
    x->tool("xdotool", {"mousemove", "--window", id, "600", "500"});
    const std::string chosen = hex(tw::gui::palette(true).card);
    const fs::path png = shot_when(id, "window-week-asked.png", week_button_x - 21, week_button_y, chosen);
    EXPECT_EQ(x->pixel(png, week_button_x - 21, week_button_y), chosen);
    close_and_wait(id, gui, ", during the week's load");
}

}  // namespace
