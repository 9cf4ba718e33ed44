/*
 * Builds a null-terminated argv, a list of descriptor actions and a set of spawn attributes, then
 * hands all three to posix_spawn. One rc runs through the set-up: the first failure skips the
 * steps after it and is returned once both objects are destroyed.
 */
#include "detached.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace tw::cli {

std::expected<pid_t, int> spawn_detached(const std::filesystem::path& exe, std::vector<std::string> args,
                                         bool new_session) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers lead into args, this function's own copy, so they stay valid until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    if (const int rc = posix_spawn_file_actions_init(&files); rc != 0) return std::unexpected(rc);
    posix_spawnattr_t attr;
    if (const int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&files);
        return std::unexpected(rc);
    }
    int rc = 0;
    for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
        rc = posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The actions run in the order they were added: 0 to 2 are opened first, then everything from
    // 3 up is closed.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&files, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and the default set have no effect unless these flags are set.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
    pid_t child = 0;
    if (rc == 0) rc = posix_spawn(&child, exe.c_str(), &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return std::unexpected(rc);
    return child;
}

}  // namespace tw::cli
