#pragma once
// Drawing code under a headless ImGui context: the window's fonts built on the CPU, a display
// size, and the pointer moved and pressed by hand across frames. Each frame is drawn into one
// full-size window (or through the whole frame of an App) and hands back the texts the widgets
// drew, one per line in drawing order, with the actions it recorded.

#include <cfloat>
#include <functional>
#include <optional>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "app.h"
#include "frame.h"
#include "keyboard.h"
#include "look.h"
#include "palette.h"
#include "ui_action.h"
#include "widgets.h"

namespace tw::test {

class HeadlessUi {
public:
    explicit HeadlessUi(ImVec2 display = ImVec2(1040, 760), bool dark = false) : dark_(dark) {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = display;
        io.DeltaTime = 1.f / 60;
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        // The keys as the window's backend maps them: each named key at its own index.
        for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
        gui::ui::enable_keyboard();
        gui::ui::install_look(gui::ui::system_font_candidates(), 1);
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        gui::ui::use_theme(dark_);
    }
    ~HeadlessUi() { ImGui::DestroyContext(ctx_); }
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    gui::Palette palette() const { return gui::palette(dark_); }
    void set_dark(bool dark) {
        dark_ = dark;
        gui::ui::use_theme(dark_);
    }

    // The drawing code of one frame, inside a window that covers the display.
    using Draw = std::function<void(gui::UiActions&)>;

    // One frame with the pointer where it is; the text drawn.
    std::string frame(const Draw& draw) {
        return run([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("##headless", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
            draw(actions);
            ImGui::End();
        });
    }

    // One whole frame of the window over `app`, side panel and page, with its update before and
    // the recorded actions applied after, as the window draws it.
    std::string app_frame(gui::App& app) {
        return run([&] { gui::ui::draw_frame(app, dark_); });
    }

    void move(ImVec2 pos) { ImGui::GetIO().MousePos = pos; }
    void press(bool down) { ImGui::GetIO().MouseDown[0] = down; }
    void key(ImGuiKey k, bool down) { ImGui::GetIO().KeysDown[ImGui::GetIO().KeyMap[k]] = down; }
    void shift(bool down) { ImGui::GetIO().KeyShift = down; }

    // A click at `pos`: a frame to hover, one with the button down, one after its release.
    std::string click(ImVec2 pos, const Draw& draw) {
        move(pos);
        frame(draw);
        press(true);
        frame(draw);
        press(false);
        return frame(draw);
    }

    // Whether the last frame's pointer was over the item `label` (a button's label, an
    // InvisibleButton's id) of the window under it, given at that window's top level.
    bool hovering(const char* label) const {
        ImGuiWindow* w = GImGui->HoveredWindow;
        return w && GImGui->HoveredId != 0 && GImGui->HoveredId == w->GetID(label);
    }

    // The middle of the points of [from, to] (in steps of `step`) at which `hit` holds after a
    // frame of `draw` with the pointer there; absent when it never does.
    std::optional<ImVec2> find(ImVec2 from, ImVec2 to, float step, const std::function<std::string()>& draw,
                               const std::function<bool(const std::string&)>& hit) {
        ImVec2 sum(0, 0);
        int n = 0;
        for (float y = from.y; y <= to.y; y += step) {
            for (float x = from.x; x <= to.x; x += step) {
                move(ImVec2(x, y));
                if (hit(draw())) {
                    sum = ImVec2(sum.x + x, sum.y + y);
                    ++n;
                }
            }
        }
        if (n == 0) return std::nullopt;
        return ImVec2(sum.x / static_cast<float>(n), sum.y / static_cast<float>(n));
    }

    // Whether the keyboard focus is on the item `label` (given at the top level of its window) and
    // shows there.
    bool focused(const char* label) const {
        ImGuiWindow* w = GImGui->NavWindow;
        return w && !GImGui->NavDisableHighlight && GImGui->NavId == w->GetID(label);
    }

    // A key pressed in one frame of `draw` and let go in the next; the text of the first.
    std::string press_key(ImGuiKey k, const std::function<std::string()>& draw) {
        key(k, true);
        std::string text = draw();
        key(k, false);
        draw();
        return text;
    }

    // The pointer's shape after the last frame.
    ImGuiMouseCursor cursor() const { return ImGui::GetMouseCursor(); }

    // Everything recorded since the last clear.
    gui::UiActions actions;

private:
    template <typename F>
    std::string run(F body) {
        std::string text;
        gui::ui::set_text_trace(&text);
        gui::ui::map_keys();
        ImGui::NewFrame();
        body();
        ImGui::Render();
        gui::ui::set_text_trace(nullptr);
        return text;
    }

    ImGuiContext* ctx_ = nullptr;
    bool dark_ = false;
};

}  // namespace tw::test
