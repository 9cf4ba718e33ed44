// tw-gui: the desktop window of tarnwick.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launch.h"
#include "tw/paths.h"
#include "window.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto result = tw::gui::run_window(tw::gui::parse_launch(args, tw::default_db_path()));
    int code = 0;
    if (!result) {
        fmt::print(stderr, "Error: {}\n", result.error());
        code = 1;
    }
    std::fflush(nullptr);
    // The loader thread is not waited for: it may be in the middle of a long load, and running
    // the program's static destructors under it would pull data away from a running thread.
    std::_Exit(code);
}
