#include "xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "tw/process.h"

namespace tw::test {

namespace fs = std::filesystem;

namespace {

std::string search_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
}

std::optional<fs::path> program(const std::string& name) { return tw::process::find_program(name, search_path()); }

}  // namespace

std::optional<std::string> missing_x_tool() {
    for (const char* name : {"Xvfb", "xdotool", "xwininfo", "xprop", "import", "convert"}) {
        if (!program(name)) return std::string(name);
    }
    return std::nullopt;
}

namespace {

// Whether a client gets through to the display, trying for a few seconds.
bool reachable(const std::string& display) {
    for (int i = 0; i < 30; ++i) {
        if (Display* d = XOpenDisplay(display.c_str())) {
            XCloseDisplay(d);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

XServer::XServer(const fs::path& dir) {
    const auto xvfb = program("Xvfb");
    if (!xvfb) return;
    // Other tests on this machine start X servers of their own, most on the lowest free numbers.
    // A number taken at random far above those is rarely anyone else's, and one that a closing
    // server has just left unreachable (its socket files go with it) is not used twice.
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> number(200, 30000);
    for (int attempt = 0; attempt < 10 && !display_; ++attempt) {
        server_.reset();
        const std::string display = ":" + std::to_string(number(pick));
        server_.emplace(dir / fmt::format("display-{}", attempt), *xvfb,
                        std::vector<std::string>{display, "-displayfd", "1", "-screen", "0", "1280x1024x24",
                                                 "-nolisten", "tcp", "-noreset"});
        // It writes the number once it listens, and ends at once when the number is taken. Without
        // -noreset it starts over whenever its last client leaves, and a window connecting then
        // is turned away.
        auto written = server_->first_line();
        if (written && ":" + *written == display && reachable(display)) display_ = display;
    }
}

RunResult XServer::tool(const std::string& name, const std::vector<std::string>& args) const {
    const auto exe = program(name);
    if (!exe) {
        RunResult missing;
        missing.err = name + " is not installed";
        return missing;
    }
    RunOptions o;
    o.env = {{"DISPLAY", display()}, {"XAUTHORITY", std::nullopt}};
    o.timeout = std::chrono::seconds(30);
    return run(*exe, args, o);
}

std::optional<std::string> XServer::find_window(const std::string& title) const {
    for (int i = 0; i < 200; ++i) {
        const RunResult r = tool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
        if (r.exit_code == 0) {
            const auto nl = r.out.find('\n');
            const std::string id = r.out.substr(0, nl);
            if (!id.empty()) return id;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

bool XServer::close_window(const std::string& id) const {
    Display* d = XOpenDisplay(display().c_str());
    if (!d) return false;
    const Window w = std::stoul(id);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(d, w, False, NoEventMask, &e) != 0;
    XFlush(d);
    XCloseDisplay(d);
    return sent;
}

void XServer::click(const std::string& id, int x, int y) const {
    tool("xdotool", {"mousemove", "--window", id, std::to_string(x), std::to_string(y)});
    // Give the window a frame with the pointer over the spot before the button goes down.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    tool("xdotool", {"click", "1"});
}

bool XServer::screenshot(const std::string& id, const fs::path& png) const {
    return tool("import", {"-window", id, png.string()}).exit_code == 0;
}

std::string XServer::pixel(const fs::path& png, int x, int y) const {
    const RunResult r = tool("convert", {png.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                                         "-depth", "8", "-format", "#%[hex:p{0,0}]", "info:"});
    return r.out.substr(0, 7);
}

void keep_screenshot(const fs::path& png, const std::string& name) {
    const char* dir = std::getenv("TW_GUI_SCREENSHOTS");
    if (!dir || !*dir) return;
    std::error_code ec;
    fs::copy_file(png, fs::path(dir) / name, fs::copy_options::overwrite_existing, ec);
}

}  // namespace tw::test
