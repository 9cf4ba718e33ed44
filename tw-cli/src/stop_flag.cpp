#include "stop_flag.h"

#include <csignal>

namespace tw::cli {
namespace {

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is stored from a signal handler");

void on_stop_signal(int) { stop_flag.store(true, std::memory_order_relaxed); }

}  // namespace

std::atomic<bool>& stop_flag_on_ctrl_c() {
    stop_flag.store(false);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Restart interrupted calls: the commands poll the flag rather than wait for EINTR.
    sa.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    return stop_flag;
}

}  // namespace tw::cli
