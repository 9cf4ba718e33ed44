#include "open_address.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "tw/paths.h"
#include "tw/process.h"

namespace tw::gui {

bool open_address(std::string_view address, std::string_view search_path) {
    const auto exe = process::find_program("xdg-open", search_path);
    if (!exe) return false;
    auto pid = process::spawn_detached(*exe, {"xdg-open", std::string(address)}, true);
    if (!pid) return false;
    // The browser may live long after xdg-open ends; only xdg-open itself is waited for.
    std::thread([child = *pid] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool open_address(std::string_view address) { return open_address(address, env_value("PATH").value_or("")); }

}  // namespace tw::gui
