// The real window under a private X server: how it opens, what it shows over a recording, that
// it follows the desktop's theme, that it starts and stops the recorder when clicked, and that
// it closes at once, even in the middle of a week's load.
//
// Click positions are in the window's points (the content scale under Xvfb is 1). They are found
// the way a user finds a control: the same frame is drawn headless over the same state and the
// pointer swept over it until it is over the control.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stb_truetype.h>

#include "app.h"
#include "chart_math.h"
#include "child.h"
#include "frame.h"
#include "headless.h"
#include "loader.h"
#include "palette.h"
#include "portal.h"
#include "temp_dir.h"
#include "tw/cause_id.h"
#include "tw/db.h"
#include "tw/recorder_check.h"
#include "window.h"
#include "window_builder.h"
#include "window_settings.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::test::XServer;

std::string hex(tw::gui::Rgba c) { return fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b); }

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The window's frame drawn headless over an App like the real window's (no loader: the test
// hands it the reply the real window's loader reads from the same database).
struct HeadlessWindow {
    // Its background work is done as soon as it is asked for and taken in by the next frame.
    explicit HeadlessWindow(const fs::path& db, std::optional<fs::path> cli = std::nullopt)
        : app(tw::gui::LaunchOptions{db, std::nullopt, std::nullopt},
              tw::gui::AppEnv{.start_loader = [](auto, auto, auto, auto) {},
                              .find_cli = [cli] { return cli; },
                              .run_job = [](std::function<void()> job) { job(); }}) {}

    // The middle of the points of the area where `hit` holds with the pointer there.
    std::optional<ImVec2> find(ImVec2 from, ImVec2 to, float step, const std::function<bool(const std::string&)>& hit) {
        const auto frame = [this] { return ui.app_frame(app); };
        return ui.find(from, to, step, frame, hit);
    }
    std::optional<ImVec2> find_control(const char* label, ImVec2 from, ImVec2 to) {
        return find(from, to, 2, [this, label](const std::string&) { return ui.hovering(label); });
    }

    tw::test::HeadlessUi ui;
    tw::gui::App app;
};

// A recording of the last two hours, one sample a second, with a program hogging the CPU for
// five minutes twice: two slowdowns.
void two_slowdowns(const fs::path& db, std::int64_t now) {
    auto conn = tw::db::open(db);
    ASSERT_TRUE(conn) << conn.error();
    twtest::Window w(7200, 1, now - 7200);
    w.cpu(6).mhz(2400).program("editor", 2);
    const auto hog = [](tw::Sample& s) {
        s.cpu = 94;
        s.procs.push_back(twtest::prog("hog", 80, 0, 0, 1));
    };
    w.range(1500, 1800, hog);  // 95 to 90 minutes ago
    w.range(5000, 5300, hog);  // 36 to 31 minutes ago
    ASSERT_TRUE(tw::db::insert_samples(*conn, w));
}

// 50 minutes ending `now`, one sample each 2 s: quiet but for minutes 20 to 30, when "hog" takes
// most of the CPU and the machine runs hot and slower.
constexpr std::int64_t hog_from_s = 20 * 60;
constexpr std::int64_t hog_to_s = 30 * 60;

void write_hog_recording(const fs::path& db, std::int64_t now) {
    const std::int64_t start = now - 50 * 60;
    twtest::Window w(1500, 2, start);
    w.cpu(6).mhz(2400).program("editor", 2).each([](tw::Sample& s) {
        s.sensors.temp = 52;
        s.sensors.fpct = 100;
        s.sensors.gpu = 12;
        s.sensors.gtemp = 45;
    });
    w.range(hog_from_s / 2, hog_to_s / 2, [](tw::Sample& s) {
        s.cpu = 96;
        s.procs.push_back(twtest::prog("hog", 88));
        s.sensors.temp = 84;
        s.sensors.fpct = 78;
    });
    auto conn = tw::db::open(db);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(tw::db::insert_samples(*conn, w));
}

// A screenshot's pixels, 8-bit RGB rows top to bottom.
struct Picture {
    int width = 0;
    int height = 0;
    std::string rgb;

    tw::gui::Rgba at(int x, int y) const {
        const auto i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {static_cast<std::uint8_t>(rgb[i]), static_cast<std::uint8_t>(rgb[i + 1]),
                static_cast<std::uint8_t>(rgb[i + 2]), 255};
    }
};

// The picture of the window, or absent when ImageMagick could not read it.
std::optional<Picture> read_picture(const XServer& x, const fs::path& png) {
    const auto size = x.tool("identify", {"-format", "%w %h", png.string()});
    Picture p;
    if (std::sscanf(size.out.c_str(), "%d %d", &p.width, &p.height) != 2) return std::nullopt;
    const fs::path raw = png.string() + ".rgb";
    if (x.tool("convert", {png.string(), "-depth", "8", "rgb:" + raw.string()}).exit_code != 0) return std::nullopt;
    p.rgb = tw::test::read_file(raw);
    if (p.rgb.size() != static_cast<std::size_t>(p.width) * p.height * 3) return std::nullopt;
    return p;
}

bool near(tw::gui::Rgba a, tw::gui::Rgba b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// `over` seen through `tint` of straight alpha, as the toolkit blends it.
tw::gui::Rgba blend(tw::gui::Rgba over, tw::gui::Rgba tint) {
    auto ch = [&](std::uint8_t b, std::uint8_t t) {
        return static_cast<std::uint8_t>(std::lround(b + (t - b) * (tint.a / 255.0)));
    };
    return {ch(over.r, tint.r), ch(over.g, tint.g), ch(over.b, tint.b), 255};
}

// The box of some pixels of a picture, and how many they are.
struct Found {
    int count = 0;
    int min_x = 1 << 30, max_x = -1, min_y = 1 << 30, max_y = -1;

    void add(int x, int y) {
        ++count;
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
};

// The pixels of [x0, x1) x [y0, y1) whose colour `hit` takes.
template <typename Hit>
Found find_pixels(const Picture& p, int x0, int x1, int y0, int y1, Hit hit) {
    Found f;
    for (int y = std::max(y0, 0); y < std::min(y1, p.height); ++y) {
        for (int x = std::max(x0, 0); x < std::min(x1, p.width); ++x) {
            if (hit(p.at(x, y))) f.add(x, y);
        }
    }
    return f;
}

// The pixels of the page area (right of the side panel) near `colour`.
Found find_colour(const Picture& p, tw::gui::Rgba colour, int tolerance) {
    return find_pixels(p, static_cast<int>(tw::gui::ui::side_panel_width), p.width, 0, p.height,
                       [&](tw::gui::Rgba c) { return near(c, colour, tolerance); });
}

// A stretch of the hog's recording is shaded on the CPU tab: where its tint is.
std::optional<Found> find_band(const Picture& pic) {
    const tw::gui::Palette p = tw::gui::palette(true);
    for (const tw::Confidence c : {tw::Confidence::low, tw::Confidence::medium, tw::Confidence::high}) {
        const Found f = find_colour(pic, blend(p.bg, tw::gui::colour_of(p, tw::gui::band_tint(c))), 2);
        if (f.count > 2000) return f;
    }
    return std::nullopt;
}

// How far a pixel is from `c`, by its largest channel difference.
int distance(tw::gui::Rgba a, tw::gui::Rgba b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// The box of the pixels in [x0, x1) x [y0, y1) that stand out from `bg` by more than half of the
// way to `ink`: text on that background, its anti-aliased edges cut in the middle.
Found ink_box(const Picture& p, tw::gui::Rgba bg, tw::gui::Rgba ink, int x0, int x1, int y0, int y1) {
    const int half = distance(bg, ink) / 2;
    return find_pixels(p, x0, x1, y0, y1, [&](tw::gui::Rgba c) { return distance(c, bg) > half; });
}

// The width, in pixels, of the ink of `text` set in the font file at an em of `em` pixels: from
// the left edge of its first glyph to the right edge of its last, advances between (the toolkit
// does not kern).
double ink_width(const fs::path& font_file, std::string_view text, double em) {
    const std::string data = tw::test::read_file(font_file);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    stbtt_fontinfo info{};
    if (data.empty() || !stbtt_InitFont(&info, bytes, stbtt_GetFontOffsetForIndex(bytes, 0))) return 0;
    const double scale = stbtt_ScaleForMappingEmToPixels(&info, static_cast<float>(em));
    double pen = 0;
    double left = 0;
    double right = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int advance = 0;
        int bearing = 0;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetCodepointHMetrics(&info, text[i], &advance, &bearing);
        stbtt_GetCodepointBox(&info, text[i], &x0, &y0, &x1, &y1);
        if (i == 0) left = x0 * scale;
        right = pen + x1 * scale;
        pen += advance * scale;
    }
    return right - left;
}

// The outline of a button with rounded corners drawn in `border` on `bg`, right of x0 and above
// y1: its top and bottom edges are the rows with a long straight run of the border colour (text
// has none), its sides the outermost pixels that stand out on the row between.
std::optional<Found> button_outline(const Picture& p, tw::gui::Rgba border, tw::gui::Rgba bg, int x0, int y1) {
    Found f;
    int run_from = 0;
    int run_to = 0;
    for (int y = 0; y < std::min(y1, p.height); ++y) {
        int run = 0;
        for (int x = x0; x < p.width; ++x) {
            run = near(p.at(x, y), border, 12) ? run + 1 : 0;
            if (run < 60) continue;
            if (f.min_y > y) {
                f.min_y = y;
                run_from = x - run + 1;
            }
            f.max_y = y;
            run_to = std::max(run_to, x);
        }
    }
    if (f.max_y < 0 || f.max_y - f.min_y < 10) return std::nullopt;
    const int mid = (f.min_y + f.max_y) / 2;
    const int half = distance(border, bg) / 2;
    for (int x = run_from; x >= std::max(run_from - 12, 0); --x) {
        if (distance(p.at(x, mid), bg) > half) f.min_x = x;
    }
    for (int x = run_to; x <= std::min(run_to + 12, p.width - 1); ++x) {
        if (distance(p.at(x, mid), bg) > half) f.max_x = x;
    }
    if (f.max_x < 0 || f.min_x > f.max_x) return std::nullopt;
    f.count = 1;
    return f;
}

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

    // A message bus of the test's own with a stand-in settings portal on it that prefers light;
    // false when there is no bus.
    bool start_portal() {
        bus.emplace(sb.root());
        if (!bus->address()) return false;
        portal.emplace(*bus->address(), 2);
        return true;
    }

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

    tw::test::Child start(const std::vector<std::string>& args, std::optional<std::string> bus = std::nullopt,
                          const fs::path& exe = TW_GUI_EXE, std::optional<fs::path> first_on_path = std::nullopt) {
        tw::test::RunOptions o;
        o.env = env(std::move(bus));
        if (first_on_path) {
            const char* path = std::getenv("PATH");
            o.env["PATH"] = first_on_path->string() + ":" + (path ? path : "/usr/bin:/bin");
        }
        o.timeout = 120s;
        auto c = tw::test::Child::spawn(exe, args, o);
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }

    // The window that start() opened, or a failure that says what became of the program.
    std::string window_of(tw::test::Child& gui) {
        if (auto found = x->find_window("tarnwick")) return *found;
        const bool alive = tw::test::process_alive(gui.pid());
        gui.signal(SIGKILL);
        const auto r = gui.wait();
        ADD_FAILURE() << "no window named tarnwick; the program was " << (alive ? "still running" : "gone") << ", exit "
                      << r.exit_code << ", signal " << r.signal << ", stderr: " << r.err;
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

    // Screenshots until `seen` finds what it looks for in one (up to 15 s); what it found.
    template <typename F>
    auto shot_until(const std::string& id, const std::string& name, F seen) -> decltype(seen(Picture{})) {
        for (int i = 0; i < 60; ++i) {
            if (const auto pic = read_picture(*x, shot(id, name))) {
                if (auto found = seen(*pic)) return found;
            }
            std::this_thread::sleep_for(250ms);
        }
        return {};
    }

    fs::path shot(const std::string& id, const std::string& name) {
        const fs::path png = sb.root() / name;
        EXPECT_TRUE(x->screenshot(id, png));
        tw::test::keep_screenshot(png, name);
        return png;
    }

    tw::test::Sandbox sb;
    std::optional<XServer> x;
    std::optional<tw::test::PrivateBus> bus;
    std::optional<tw::test::FakePortal> portal;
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
    // Two slowdowns in the last two hours; the home page in light, then dark, then the
    // explanation of one of them after a click on its slot in the strip.
    const fs::path db = sb.root() / "tw.db";
    const std::int64_t now = unix_now();
    two_slowdowns(db, now);
    HeadlessWindow layout(db);
    tw::gui::Loader loader(db, unix_now);
    layout.app.data = loader.serve(tw::gui::LoadRequest{true, tw::gui::RangeIndex::day});
    ASSERT_EQ(layout.app.data->bands.size(), 2u) << "the fixture should make two slowdowns";

    // The strip's slot of the older slowdown: found where its tooltip shows.
    const tw::gui::SlowdownBand older = layout.app.data->bands[0];
    const float content_x = tw::gui::ui::side_panel_width + 28;
    const float strip_w = 1040 - content_x - 28;
    const auto slot = static_cast<float>((older.from_ts + 60 - (layout.app.data->now - 86400)) / 1800);
    const float sx = content_x + (slot + 0.5f) * strip_w / 48;
    const auto strip = layout.find(ImVec2(sx, 0), ImVec2(sx, 300), 2, [](const std::string& text) {
        return text.find("Click to see why.") != std::string::npos;
    });
    ASSERT_TRUE(strip) << "no slowdown slot in the strip";

    if (!start_portal()) GTEST_SKIP() << "dbus-daemon is not installed or did not start";
    ASSERT_TRUE(portal->ready());
    auto gui = start({"--db", db.string()}, bus->address());
    const auto id = window_of(gui);
    if (id.empty()) return;

    // Light: the panel's colour, and the older band's slot painted in the bad tone (a likely
    // cause) or the warn tone.
    const tw::gui::Palette lp = tw::gui::palette(false);
    shot_when(id, "home-light.png", 80, 400, hex(lp.panel));
    std::this_thread::sleep_for(1500ms);  // the loader's bands
    const fs::path light = shot(id, "home-light.png");
    EXPECT_EQ(x->pixel(light, 80, 400), hex(lp.panel));
    EXPECT_EQ(x->pixel(light, 600, 500), hex(lp.bg));
    const std::string slot_light = x->pixel(light, static_cast<int>(sx), static_cast<int>(strip->y));
    EXPECT_TRUE(slot_light == hex(lp.bad_bg) || slot_light == hex(lp.warn_bg) || slot_light == hex(lp.panel))
        << slot_light;
    EXPECT_NE(slot_light, hex(lp.good_bg));

    portal->announce("org.freedesktop.appearance", "color-scheme", 1);
    const tw::gui::Palette dp = tw::gui::palette(true);
    const fs::path dark = shot_when(id, "home-dark.png", 80, 400, hex(dp.panel));
    EXPECT_EQ(x->pixel(dark, 80, 400), hex(dp.panel));
    EXPECT_EQ(x->pixel(dark, 600, 500), hex(dp.bg));
    const std::string slot_dark = x->pixel(dark, static_cast<int>(sx), static_cast<int>(strip->y));
    EXPECT_TRUE(slot_dark == hex(dp.bad_bg) || slot_dark == hex(dp.warn_bg) || slot_dark == hex(dp.panel)) << slot_dark;

    // A click on the slot opens its explanation: the back button's row is at the top.
    x->click(id, static_cast<int>(sx), static_cast<int>(strip->y));
    x->tool("xdotool", {"mousemove", "--window", id, "600", "700"});
    std::this_thread::sleep_for(1500ms);
    const fs::path explained = shot(id, "explanation-dark.png");
    // The strip's slot is gone: the page there is the page's background or text.
    EXPECT_NE(x->pixel(explained, static_cast<int>(sx), static_cast<int>(strip->y)), slot_dark);
    close_and_wait(id, gui, "");
}

TEST_F(WindowTest, HomeReadsAtTheMinimumAndALargeSizeInBothThemes) {
    // Half an hour up to now with a program hogging the CPU for the last six minutes, and a
    // stand-in recorder holding the pid file: the home page has its longest kind of headline,
    // "Slow right now: {}", with the explain button beside it.
    const fs::path db = sb.root() / "tw.db";
    {
        const std::int64_t now = unix_now();
        auto conn = tw::db::open(db);
        ASSERT_TRUE(conn) << conn.error();
        twtest::Window w(1800, 1, now - 1799);
        w.cpu(6).mhz(2400).program("editor", 2);
        w.range(1440, 1800, [](tw::Sample& s) {
            s.cpu = 94;
            s.procs.push_back(twtest::prog("hog", 80, 0, 0, 1));
        });
        ASSERT_TRUE(tw::db::insert_samples(*conn, w));
    }
    const fs::path pid_path = tw::recorder::pid_file(db);
    tw::test::NamedChild holder(sb.root(), "twholder", "/bin/sleep", {"300"}, pid_path);
    ASSERT_GT(holder.pid(), 0);
    tw::test::write_bytes(pid_path, fmt::format("{}", holder.pid()));

    const fs::path noto_bold = "/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf";
    const fs::path dejavu_bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    ASSERT_TRUE(fs::exists(noto_bold)) << "scripts/deps installs fonts-noto-core";
    const double brand_noto = ink_width(noto_bold, "tarnwick", 17);
    const double brand_dejavu = ink_width(dejavu_bold, "tarnwick", 17);
    ASSERT_GT(std::abs(brand_noto - brand_dejavu), 4) << "the two typefaces must tell apart";

    if (!start_portal()) GTEST_SKIP() << "dbus-daemon is not installed or did not start";
    ASSERT_TRUE(portal->ready());
    auto gui = start({"--db", db.string()}, bus->address());
    const auto id = window_of(gui);
    if (id.empty()) return;

    struct Size {
        int width;
        int height;
    };
    std::optional<int> button_top;
    for (const Size size : {Size{tw::gui::window_min_width, tw::gui::window_min_height}, Size{1280, 800}}) {
        x->tool("xdotool", {"windowsize", id, std::to_string(size.width), std::to_string(size.height)});
        for (const bool dark : {false, true}) {
            const std::string name = fmt::format("home-{}x{}-{}.png", size.width, size.height, dark ? "dark" : "light");
            SCOPED_TRACE(name);
            portal->announce("org.freedesktop.appearance", "color-scheme", dark ? 1 : 2);
            const tw::gui::Palette p = tw::gui::palette(dark);
            const tw::gui::Rgba text = p.text;
            const tw::gui::Rgba widget_border = dark ? tw::gui::Rgba::hex(0x545450) : tw::gui::Rgba::hex(0xC4C3BC);
            const int page_x = static_cast<int>(tw::gui::ui::side_panel_width) + 28;
            // Once the window has the size, the theme and the slow headline (its dot in warn_text),
            // the explain button's outline at the top right.
            const auto button = shot_until(id, name, [&](const Picture& pic) -> std::optional<Found> {
                if (pic.width != size.width || pic.height != size.height) return std::nullopt;
                if (pic.at(80, size.height / 2) != p.panel) return std::nullopt;
                const Found dot = find_pixels(pic, page_x, page_x + 20, 20, 60,
                                              [&](tw::gui::Rgba c) { return near(c, p.warn_text, 8); });
                if (dot.count < 20) return std::nullopt;
                return button_outline(pic, widget_border, p.bg, size.width / 2, 100);
            });
            ASSERT_TRUE(button) << "no slow headline with its button in " << name;
            const Picture pic = *read_picture(*x, sb.root() / name);

            // The button keeps its place at the right edge, at one height at every size.
            EXPECT_NEAR(button->max_x, size.width - 28 - 1, 1);
            if (!button_top) button_top = button->min_y;
            EXPECT_EQ(button->min_y, *button_top);
            // Nothing of the headline reaches the button: the columns just before it are clear.
            const Found gap =
                ink_box(pic, p.bg, text, button->min_x - 6, button->min_x, button->min_y - 4, button->max_y + 5);
            EXPECT_EQ(gap.count, 0) << "the headline touches the button";
            // And it does say something there, on the button's rows (it did not just move away).
            const Found headline =
                ink_box(pic, p.bg, text, page_x + 20, button->min_x - 6, button->min_y, button->max_y + 1);
            EXPECT_GT(headline.count, 200);

            // Body text at 14 points: "Home" in its highlighted entry, a capital 10 pixels high.
            int entry_top = -1;
            int entry_bottom = -1;
            for (int y = 40; y < 140; ++y) {
                if (pic.at(120, y) != p.selected) continue;
                if (entry_top < 0) entry_top = y;
                entry_bottom = y;
            }
            ASSERT_GE(entry_top, 0) << "no highlighted Home entry";
            const Found home = ink_box(pic, p.selected, text, 14, 110, entry_top, entry_bottom + 1);
            ASSERT_GT(home.count, 0);
            const int cap = home.max_y - home.min_y + 1;
            EXPECT_GE(cap, 9) << "capital height of 14-point text";
            EXPECT_LE(cap, 11) << "capital height of 14-point text";

            // Bold text is Noto's: the brand is as wide as Noto Sans Bold sets it at 17 points.
            const Found brand = ink_box(pic, p.panel, text, 10, 170, 0, entry_top - 4);
            ASSERT_GT(brand.count, 0);
            const int brand_w = brand.max_x - brand.min_x + 1;
            EXPECT_NEAR(brand_w, brand_noto, 2) << "DejaVu Sans Bold would be " << brand_dejavu;
            std::printf("%s: button at x %d..%d y %d..%d, capital %d px, brand %d px (Noto %.1f, DejaVu %.1f)\n",
                        name.c_str(), button->min_x, button->max_x, button->min_y, button->max_y, cap, brand_w,
                        brand_noto, brand_dejavu);
        }
    }
    close_and_wait(id, gui, "");
}

TEST_F(WindowTest, StartsAndStopsTheRecorderWhenClicked) {
    // tw-gui finds the real `tw` beside itself in the build folder.
    const fs::path db = sb.localappdata() / "tarnwick" / "tw.db";
    struct StopAtEnd {
        fs::path db;
        ~StopAtEnd() { tw::test::run(TW_EXE, {"--db", db.string(), "stop"}); }
    } stop_at_end{db};

    HeadlessWindow layout(db, fs::path(TW_EXE));
    const auto button = layout.find_control("Start recording", ImVec2(0, 400), ImVec2(176, 760));
    ASSERT_TRUE(button) << "no recorder button in the side panel";
    const int bx = static_cast<int>(button->x);
    const int by = static_cast<int>(button->y);

    auto gui = start({});
    const auto id = window_of(gui);
    if (id.empty()) return;
    std::this_thread::sleep_for(500ms);

    x->click(id, bx, by);
    for (int i = 0; i < 150 && !tw::recorder::recorder_pid(db); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(tw::recorder::recorder_pid(db)) << "the click did not start a recorder for the default database";
    std::this_thread::sleep_for(1s);
    shot(id, "window-recording.png");

    x->click(id, bx, by);
    for (int i = 0; i < 150 && tw::recorder::recorder_pid(db); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(tw::recorder::recorder_pid(db)) << "the second click did not stop it";

    close_and_wait(id, gui, "");
}

// A `tw` on PATH that hangs for a minute: after a click on Start recording the window still
// follows the pointer, and it closes at once.
TEST_F(WindowTest, StaysResponsiveWhileTheRecorderCommandHangs) {
    // The window alone in its folder, so that it finds the stand-in on PATH.
    const fs::path bin = sb.root() / "bin";
    const fs::path path_dir = sb.root() / "on-path";
    fs::create_directories(bin);
    fs::create_directories(path_dir);
    fs::copy_file(TW_GUI_EXE, bin / "tw-gui");
    const fs::path pid_file = path_dir / "tw.pid";
    tw::test::write_bytes(path_dir / "tw", "#!/bin/sh\necho $$ >> \"$0.pid\"\nexec sleep 60\n");
    fs::permissions(path_dir / "tw", fs::perms::owner_all);
    // It runs in a process group of its own; whatever happens below, the group is ended.
    struct KillAtEnd {
        fs::path pid_file;
        ~KillAtEnd() {
            std::ifstream in(pid_file);
            long pid = 0;
            if (in >> pid && pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
        }
    } kill_at_end{pid_file};

    const fs::path db = sb.root() / "tw.db";
    HeadlessWindow layout(db, path_dir / "tw");
    const auto start_button = layout.find_control("Start recording", ImVec2(0, 400), ImVec2(176, 760));
    ASSERT_TRUE(start_button) << "no recorder button in the side panel";
    // A slot of the home page's strip: under the pointer it darkens and its tooltip shows.
    layout.app.data = tw::gui::Loader(db, unix_now).serve(tw::gui::LoadRequest{true, tw::gui::RangeIndex::day});
    const auto slot = layout.find(ImVec2(600, 0), ImVec2(600, 300), 2, [](const std::string& text) {
        return text.find(" to ") != std::string::npos && text.find("\nNot recording") != std::string::npos;
    });
    ASSERT_TRUE(slot) << "no slot in the strip";

    auto gui = start({"--db", db.string()}, std::nullopt, bin / "tw-gui", path_dir);
    const auto id = window_of(gui);
    if (id.empty()) return;
    std::this_thread::sleep_for(1500ms);

    x->click(id, static_cast<int>(start_button->x), static_cast<int>(start_button->y));
    for (int i = 0; i < 100 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(pid_file)) << "the click did not run the tw on PATH";
    std::this_thread::sleep_for(300ms);
    const auto before = read_picture(*x, shot(id, "hang-clicked.png"));
    ASSERT_TRUE(before);

    // The slot under the pointer darkens while `tw` still sleeps.
    const int ex = static_cast<int>(slot->x);
    const int ey = static_cast<int>(slot->y);
    x->tool("xdotool", {"mousemove", "--window", id, std::to_string(ex), std::to_string(ey)});
    const auto moved = std::chrono::steady_clock::now();
    bool changed = false;
    std::chrono::milliseconds took{};
    while (!changed && took < 1s) {
        const auto after = read_picture(*x, shot(id, "hang-hovered.png"));
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - moved);
        changed = after && after->at(ex, ey) != before->at(ex, ey);
    }
    EXPECT_TRUE(changed) << "no hover shown within a second of the pointer's move: the window is frozen";
    RecordProperty("hover_ms", static_cast<int>(took.count()));
    std::ifstream in(pid_file);
    long hung = 0;
    ASSERT_TRUE(in >> hung);
    EXPECT_TRUE(tw::test::process_alive(static_cast<pid_t>(hung))) << "the stand-in should still be sleeping";

    close_and_wait(id, gui, ", while tw hangs");
}

TEST_F(WindowTest, ClosesPromptlyInTheMiddleOfAWeeksLoad) {
    const fs::path db = sb.root() / "week.db";
    const auto made = tw::test::run(TW_MAKE_BENCH_DB, {db.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    HeadlessWindow layout(db);
    layout.app.view = tw::gui::View::metric(tw::gui::MetricTab::cpu);
    const auto week = layout.find_control("7 days", ImVec2(700, 0), ImVec2(1040, 120));
    ASSERT_TRUE(week) << "no 7 days button in the metric header";
    const int week_button_x = static_cast<int>(week->x);
    const int week_button_y = static_cast<int>(week->y);

    auto gui = start({"--db", db.string(), "--view", "cpu"});
    const auto id = window_of(gui);
    if (id.empty()) return;
    std::this_thread::sleep_for(1500ms);  // the hour has loaded

    // "7 days" asks for a forced week: hundreds of band chunks, loaded with their programs.
    x->click(id, week_button_x, week_button_y);
    // Chosen (not only hovered) once the pointer has moved away: the week was asked for.
    x->tool("xdotool", {"mousemove", "--window", id, "600", "500"});
    const std::string chosen = hex(tw::gui::palette(true).card);
    // Inside the button, left of its label.
    const int inside_x = week_button_x - 20;
    const fs::path png = shot_when(id, "window-week-asked.png", inside_x, week_button_y, chosen);
    EXPECT_EQ(x->pixel(png, inside_x, week_button_y), chosen);
    close_and_wait(id, gui, ", during the week's load");
}

TEST_F(WindowTest, AboutLinkHandsTheAddressToXdgOpen) {
    const fs::path bin = sb.root() / "bin";
    const fs::path got = sb.root() / "xdg-open-args";
    fs::create_directories(bin);
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << got.string() << ".part'\nmv '" << got.string() << ".part' '"
               << got.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);

    const fs::path db = sb.root() / "tw.db";
    HeadlessWindow layout(db);
    layout.app.view = tw::gui::View::about();
    // The rows above the link follow the reply.
    layout.app.data = tw::gui::Loader(db, unix_now).serve(tw::gui::LoadRequest{true, tw::gui::RangeIndex::day});
    const auto at = layout.find(ImVec2(210, 100), ImVec2(500, 500), 3,
                                [&](const std::string&) { return layout.ui.cursor() == ImGuiMouseCursor_Hand; });
    ASSERT_TRUE(at) << "no link on the about page";

    auto gui = start({"--db", db.string(), "--view", "about"}, std::nullopt, TW_GUI_EXE, bin);
    const auto id = window_of(gui);
    if (id.empty()) return;
    std::this_thread::sleep_for(1s);
    shot(id, "about.png");
    x->click(id, static_cast<int>(at->x), static_cast<int>(at->y));
    for (int i = 0; i < 100 && !fs::exists(got); ++i) std::this_thread::sleep_for(100ms);
    std::ifstream in(got);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, tw::gui::project_page_address);
    close_and_wait(id, gui, "");
}

std::vector<tw::db::WhyLogRow> why_log(const fs::path& db) {
    auto conn = tw::db::open(db);
    if (!conn) return {};
    auto rows = tw::db::why_log_rows(*conn);
    return rows ? *rows : std::vector<tw::db::WhyLogRow>{};
}

TEST_F(WindowTest, ExplainsAClickedStretchTakesTheVerdictAndStartsTheRecorder) {
    const fs::path db = sb.root() / "tw.db";
    const std::int64_t now = unix_now();
    write_hog_recording(db, now);
    // The window beside a stand-in `tw` that writes down how it was run.
    const fs::path bin = sb.root() / "bin";
    fs::create_directories(bin);
    fs::copy_file(TW_GUI_EXE, bin / "tw-gui");
    tw::test::write_bytes(bin / "tw", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/args\"\n");
    fs::permissions(bin / "tw", fs::perms::owner_all);

    auto gui = start({"--db", db.string(), "--view", "cpu"}, std::nullopt, bin / "tw-gui");
    const auto id = window_of(gui);
    if (id.empty()) return;
    const auto band = shot_until(id, "window-cpu-band.png", find_band);
    ASSERT_TRUE(band) << "no shaded stretch on the CPU tab";

    // The hog's stretch, explained and logged with the band's bounds.
    x->click(id, (band->min_x + band->max_x) / 2, (band->min_y + band->max_y) / 2);
    std::vector<tw::db::WhyLogRow> rows;
    for (int i = 0; i < 100 && rows.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        rows = why_log(db);
    }
    ASSERT_EQ(rows.size(), 1u) << "the click logged no explanation";
    const std::int64_t hog_from = now - 50 * 60 + hog_from_s;
    const std::int64_t hog_to = now - 50 * 60 + hog_to_s;
    // Bands are made of whole chunks of 240 s (the hog's stretch may be split by confidence), so
    // the clicked one lies within the hog's stretch widened by a chunk.
    EXPECT_LT(rows[0].from_ts, rows[0].to_ts);
    EXPECT_GE(rows[0].from_ts, hog_from - 240);
    EXPECT_LE(rows[0].to_ts, hog_to + 240);
    ASSERT_FALSE(rows[0].titles.empty());
    EXPECT_EQ(tw::cause_id_of_title(rows[0].titles[0]), tw::CauseId::cpu_hog) << rows[0].titles[0];
    EXPECT_EQ(rows[0].verdict, std::nullopt);
    std::this_thread::sleep_for(500ms);
    shot(id, "window-explanation.png");

    // "Yes" where the same explanation puts it, drawn headless over a recording made alike.
    const fs::path twin = sb.root() / "twin.db";
    write_hog_recording(twin, now);
    HeadlessWindow explained(twin);
    explained.app.explain_range(rows[0].from_ts, rows[0].to_ts);
    explained.app.before_frame();
    const auto yes = explained.find(ImVec2(180, 100), ImVec2(500, 400), 4,
                                    [&](const std::string&) { return explained.ui.hovering("Yes"); });
    ASSERT_TRUE(yes) << "no Yes button on the explanation page";
    x->click(id, static_cast<int>(yes->x), static_cast<int>(yes->y));
    for (int i = 0; i < 100 && !rows[0].verdict; ++i) {
        std::this_thread::sleep_for(100ms);
        rows = why_log(db);
    }
    EXPECT_EQ(rows[0].verdict, "right") << "\"Yes\" stored no verdict";
    std::this_thread::sleep_for(300ms);
    shot(id, "window-feedback.png");

    HeadlessWindow panel(twin, bin / "tw");
    const auto button = panel.find_control("Start recording", ImVec2(0, 400), ImVec2(176, 760));
    ASSERT_TRUE(button) << "no recorder button in the side panel";
    x->click(id, static_cast<int>(button->x), static_cast<int>(button->y));
    const fs::path args = bin / "args";
    // The stand-in may be caught between creating the file and writing its line.
    for (int i = 0; i < 100 && !tw::test::read_file(args).ends_with('\n'); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tw::test::read_file(args), fmt::format("--db {} start --quiet\n", db.string()));

    close_and_wait(id, gui, "");
}

TEST_F(WindowTest, EveryTabChartsItsLinesOverTheShadedStretch) {
    const fs::path db = sb.root() / "tw.db";
    write_hog_recording(db, unix_now());
    const tw::gui::Palette p = tw::gui::palette(true);
    struct Case {
        const char* view;
        std::vector<tw::gui::Rgba> lines;
    };
    const Case cases[] = {
        {"cpu", {p.accent}}, {"memory", {p.good}}, {"disk", {p.warn}}, {"gpu", {p.accent}}, {"heat", {p.bad, p.accent}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        auto gui = start({"--db", db.string(), "--view", c.view});
        const auto id = window_of(gui);
        if (id.empty()) return;
        const std::string name = fmt::format("window-tab-{}.png", c.view);
        const auto seen = shot_until(id, name, [&](const Picture& pic) -> std::optional<bool> {
            if (!find_band(pic)) return std::nullopt;
            for (const auto line : c.lines) {
                if (find_colour(pic, line, 24).count < 40) return std::nullopt;
            }
            return true;
        });
        EXPECT_TRUE(seen) << "no shaded stretch, or a line colour missing, in " << name;
        close_and_wait(id, gui, "");
    }
}

}  // namespace
