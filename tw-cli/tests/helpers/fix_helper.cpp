// A small program for the priority tests: a process with three threads that only sleeps, and
// the priority change made from a process of its own (so a test can run it as another user).
//   tw-fix-helper threads            three threads, sleeping until killed
//   tw-fix-helper lower PID NAME     prints "offered N", then "applied" or "refused: {error}"
//   tw-fix-helper undo PID NAME      prints the undo's message, then "left N" with the processes
//                                    that are still to undo

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

#include "fix_apply.h"
#include "fix_priority.h"
#include "tw/platform/system_info.h"

namespace {

[[noreturn]] void sleep_forever() {
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "threads") {
        std::thread a(sleep_forever);
        std::thread b(sleep_forever);
        sleep_forever();
    }
    if ((mode == "lower" || mode == "undo") && argc == 4) {
        const auto pid = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
        const std::string name = argv[3];
        const auto levers = tw::fix::Levers::from_process();
        const tw::fix::Priority action{name, {{pid, tw::fix::normal_nice}}};
        if (mode == "undo") {
            const auto u = tw::fix::undo(action, levers);
            const auto* left = u.left ? std::get_if<tw::fix::Priority>(&*u.left) : nullptr;
            std::printf("%s\nleft %zu\n", u.said ? u.said->c_str() : u.said.error().c_str(),
                        left ? left->pids.size() : 0);
            return 0;
        }
        tw::platform::SystemInfo system;
        system.refresh_processes();
        std::size_t offered = 0;
        for (const auto& [p, nice] : tw::fix::scan_priority(system.processes(), name).lowerable)
            offered += p == pid ? 1 : 0;
        std::printf("offered %zu\n", offered);
        const auto r = tw::fix::apply(action, levers);
        std::printf("%s\n", r ? "applied" : ("refused: " + r.error()).c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: tw-fix-helper threads | lower PID NAME | undo PID NAME\n");
    return 2;
}
