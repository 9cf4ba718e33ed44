#pragma once
// The stop flag of the long-running commands (`run`, `top`).

#include <atomic>

namespace tw::cli {

// Sets the process's stop flag to false and makes SIGINT, SIGTERM and SIGHUP set it to true
// instead of ending the process. Every further signal sets it again. When the handlers cannot
// be installed the flag is returned all the same and simply never becomes true.
std::atomic<bool>& stop_flag_on_ctrl_c();

}  // namespace tw::cli
