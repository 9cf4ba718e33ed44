#pragma once
// What the kernel tells about one process, read below a proc folder ("/proc" for this machine,
// a fake tree in tests).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tw::platform {

struct ProcessFacts {
    std::string name;             // comm, as the kernel reports it
    char state = '?';             // R, S, D, Z, ...
    uid_t uid = 0;                // owner of the process's /proc entry
    bool holds_pid_file = false;  // has a descriptor open on the very pid file that names it
};

// Reads /proc/<pid>/stat below proc_root (name, state, owner; holds_pid_file is left false);
// absent when there is no such process.
std::optional<ProcessFacts> read_process(const std::filesystem::path& proc_root, std::uint32_t pid);

// Whether one of the process's descriptors (the entries of /proc/<pid>/fd below proc_root) is
// open on the file with this device and inode. False when the descriptors cannot be listed.
bool holds_file(const std::filesystem::path& proc_root, std::uint32_t pid, dev_t dev, ino_t ino);

}  // namespace tw::platform
