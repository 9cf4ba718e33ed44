#include "window.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "app.h"
#include "color_scheme.h"
#include "frame.h"
#include "keyboard.h"
#include "look.h"
#include "repaint_guard.h"
#include "widgets.h"

namespace tw::gui {

namespace {

using Steady = std::chrono::steady_clock;

// The toolkit reports its errors through a callback; the last one explains a failure.
std::string last_toolkit_error;

void remember_error(int, const char* description) { last_toolkit_error = description ? description : ""; }

std::string toolkit_error(const char* fallback) {
    return last_toolkit_error.empty() ? std::string(fallback) : last_toolkit_error;
}

// What the toolkit's callbacks saw since the last frame: input, after which the toolkit needs a
// few more frames to settle what it changed (hover, release), and anything after which the window
// must be drawn even if the frame looks the same (exposed, resized).
struct Events {
    bool input = false;
    bool redraw = true;
};
Events events;

void on_input() { events.input = true; }

void watch_events(GLFWwindow* w) {
    glfwSetCursorPosCallback(w, [](GLFWwindow*, double, double) { on_input(); });
    glfwSetMouseButtonCallback(w, [](GLFWwindow*, int, int, int) { on_input(); });
    glfwSetScrollCallback(w, [](GLFWwindow*, double, double) { on_input(); });
    glfwSetKeyCallback(w, [](GLFWwindow*, int, int, int, int) { on_input(); });
    glfwSetCharCallback(w, [](GLFWwindow*, unsigned int) { on_input(); });
    glfwSetCursorEnterCallback(w, [](GLFWwindow*, int) { on_input(); });
    glfwSetWindowFocusCallback(w, [](GLFWwindow*, int) { on_input(); });
    glfwSetWindowRefreshCallback(w, [](GLFWwindow*) { events.redraw = true; });
    glfwSetFramebufferSizeCallback(w, [](GLFWwindow*, int, int) { events.redraw = true; });
}

// The toolkit's session, ended in reverse order of what was set up.
struct Session {
    GLFWwindow* window = nullptr;
    bool imgui = false;
    bool glfw_backend = false;
    bool gl_backend = false;

    ~Session() {
        if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_backend) ImGui_ImplGlfw_Shutdown();
        if (imgui) ImGui::DestroyContext();
        if (window) glfwDestroyWindow(window);
        glfwTerminate();
    }
};

// The toolkit lays out in points; the backend reports pixels.
void to_points(float scale) {
    if (scale == 1.f) return;
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(io.DisplaySize.x / scale, io.DisplaySize.y / scale);
    io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * scale, io.DisplayFramebufferScale.y * scale);
    if (io.MousePos.x != -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);
}

// One frame: the update and the drawing code always run; the drawing reaches the screen only when
// it differs from what is there.
void run_frame(GLFWwindow* window, App& app, bool dark, float scale, std::optional<std::uint64_t>& shown) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    to_points(scale);
    ui::map_keys();
    ImGui::NewFrame();
    const Palette p = ui::draw_frame(app, dark);
    ImGui::Render();
    // The atlas is on the graphics card after the first frame; its copy in memory is not needed.
    ImGui::GetIO().Fonts->ClearTexData();

    const std::uint64_t digest = ui::frame_digest(*ImGui::GetDrawData());
    if (shown == digest && !events.redraw) return;
    shown = digest;
    events.redraw = false;

    int w = 0;
    int h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(p.bg.r / 255.f, p.bg.g / 255.f, p.bg.b / 255.f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

}  // namespace

std::expected<void, std::string> run_window(LaunchOptions options) {
    glfwSetErrorCallback(remember_error);
    if (!glfwInit()) return std::unexpected(toolkit_error("the window system is not available"));
    Session s;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "tarnwick");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "tarnwick");
    s.window = glfwCreateWindow(window_width, window_height, window_title, nullptr, nullptr);
    if (!s.window) return std::unexpected(toolkit_error("the window could not be created"));
    glfwMakeContextCurrent(s.window);
    glfwSwapInterval(1);

    float scale = 1.f;
    float scale_y = 1.f;
    glfwGetWindowContentScale(s.window, &scale, &scale_y);
    if (!(scale > 0.f) || !std::isfinite(scale)) scale = 1.f;
    glfwSetWindowSizeLimits(s.window, static_cast<int>(std::lround(window_min_width * scale)),
                            static_cast<int>(std::lround(window_min_height * scale)), GLFW_DONT_CARE, GLFW_DONT_CARE);

    // Ours first: the toolkit's backend keeps them and calls them from its own.
    watch_events(s.window);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    s.imgui = true;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing of the window is kept between runs
    io.LogFilename = nullptr;
    ui::enable_keyboard();
    ui::install_look(ui::system_font_candidates(), scale);

    s.glfw_backend = ImGui_ImplGlfw_InitForOpenGL(s.window, true);
    if (!s.glfw_backend) return std::unexpected(std::string("the window's input could not be set up"));
    s.gl_backend = ImGui_ImplOpenGL3_Init("#version 150");
    if (!s.gl_backend) return std::unexpected(std::string("OpenGL 3.2 could not be set up"));

    // Replies may arrive while the window closes: the guard is cleared before the toolkit ends.
    auto guard = std::make_shared<RepaintGuard>([] { glfwPostEmptyEvent(); });
    Repaint repaint = [guard] { guard->request(); };
    {
        ColorSchemeWatcher scheme(session_bus_address(), repaint);
        auto app = std::make_unique<App>(std::move(options), AppEnv{.repaint = repaint});

        // A frame at least once a second, one at once after input or a reply, and two more after
        // input to let the toolkit settle what it changed.
        Steady::time_point next_frame = Steady::now();
        std::optional<std::uint64_t> shown;
        int settle = 0;
        while (!glfwWindowShouldClose(s.window)) {
            const bool animate = ui::take_animation_request();
            if (settle > 0) {
                glfwPollEvents();
                --settle;
            } else {
                const auto wait_until =
                    animate ? std::min(next_frame, Steady::now() + std::chrono::milliseconds(33)) : next_frame;
                const double left = std::chrono::duration<double>(wait_until - Steady::now()).count();
                if (left > 0) glfwWaitEventsTimeout(left);
                else glfwPollEvents();
            }
            if (std::exchange(events.input, false)) settle = 2;
            if (glfwWindowShouldClose(s.window)) break;
            run_frame(s.window, *app, dark_mode(scheme.current()), scale, shown);
            next_frame = Steady::now() + std::chrono::seconds(1);
        }
        // Dropping the App closes its channels: the loader ends after the load it is on.
        app.reset();
    }
    guard->clear();
    return {};
}

}  // namespace tw::gui
