#pragma once
// Starting a child that lives on its own: the recorder and the self-test's workers.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::cli {

// Starts `exe` with `args` (the child's argv, its own name first): /dev/null on its three
// streams, none of our other descriptors, no blocked signals and default handlers whatever we
// inherited, and with `new_session` a session of its own (no terminal, no Ctrl+C from ours).
// The child is not waited for here. The error is the errno value.
std::expected<pid_t, int> spawn_detached(const std::filesystem::path& exe, std::vector<std::string> args,
                                         bool new_session);

}  // namespace tw::cli
