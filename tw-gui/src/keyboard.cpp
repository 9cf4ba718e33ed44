#include "keyboard.h"

#include <algorithm>
#include <vector>

#include <imgui_internal.h>

namespace tw::gui::ui {

namespace {

struct Stop {
    ImGuiID id = 0;
    ImGuiWindow* window = nullptr;  // the toolkit keeps its windows for the context's life
    ImRect rect;
    ImGuiID focus_scope = 0;
};

struct TabOrder {
    ImGuiContext* context = nullptr;
    int frame = -1;  // the frame whose stops are being gathered
    std::vector<Stop> last;
    std::vector<Stop> current;
};

TabOrder& tab_order() {
    static TabOrder o;
    return o;
}

bool key_down(ImGuiKey key) {
    const ImGuiIO& io = ImGui::GetIO();
    const int i = io.KeyMap[key];
    return i >= 0 && i < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[i];
}

bool key_pressed(ImGuiKey key, bool repeat) {
    const int i = ImGui::GetKeyIndex(key);
    return i >= 0 && ImGui::IsKeyPressed(i, repeat);
}

void focus(const Stop& s) {
    ImGuiContext& g = *GImGui;
    ImGui::FocusWindow(s.window);
    ImGui::SetNavID(s.id, ImGuiNavLayer_Main, s.focus_scope, ImGui::WindowRectAbsToRel(s.window, s.rect));
    // Shown as the keyboard's, as after an arrow key.
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
    ImGui::ScrollToBringRectIntoView(s.window, s.rect);
}

}  // namespace

void enable_keyboard() { ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard; }

void map_keys() {
    ImGuiIO& io = ImGui::GetIO();
    if (key_down(ImGuiKey_Enter) || key_down(ImGuiKey_KeyPadEnter)) io.NavInputs[ImGuiNavInput_Activate] = 1.f;
}

void begin_tab_order() {
    ImGuiContext& g = *GImGui;
    TabOrder& o = tab_order();
    if (o.context != &g) {
        o = TabOrder{};
        o.context = &g;
    }
    o.last.swap(o.current);
    o.current.clear();
    o.frame = g.FrameCount;

    // Ctrl+Tab is the toolkit's; a widget held down keeps the focus.
    if (o.last.empty() || g.IO.KeyCtrl || g.ActiveId != 0 || !key_pressed(ImGuiKey_Tab, true)) return;
    // A focus that is not shown (the toolkit's choice on opening, or the pointer's since) is no
    // place to go on from: Tab then starts at the first stop, Shift+Tab at the last.
    const std::size_t n = o.last.size();
    const auto here = g.NavDisableHighlight
                          ? o.last.end()
                          : std::find_if(o.last.begin(), o.last.end(), [&](const Stop& s) { return s.id == g.NavId; });
    std::size_t next = g.IO.KeyShift ? n - 1 : 0;
    if (here != o.last.end()) {
        const auto i = static_cast<std::size_t>(here - o.last.begin());
        next = g.IO.KeyShift ? (i + n - 1) % n : (i + 1) % n;
    }
    focus(o.last[next]);
}

void tab_stop() {
    ImGuiContext& g = *GImGui;
    TabOrder& o = tab_order();
    if (o.context != &g || o.frame != g.FrameCount) return;
    const ImGuiID id = g.LastItemData.ID;
    if (id == 0 || (g.LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0) return;
    ImGuiWindow* w = g.CurrentWindow;
    o.current.push_back({id, w, g.LastItemData.Rect, w->DC.NavFocusScopeIdCurrent});
}

bool keyboard_focused(ImGuiID id) {
    const ImGuiContext& g = *GImGui;
    return id != 0 && g.NavId == id && !g.NavDisableHighlight;
}

bool escape_pressed() { return key_pressed(ImGuiKey_Escape, false); }

}  // namespace tw::gui::ui
