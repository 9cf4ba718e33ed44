#pragma once
// The recorder's pid file and the check that the process it names really is a live recorder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tw::cli {

// The database path with its extension replaced by "pid" (tw.db -> tw.pid); a name without an
// extension gets ".pid" appended.
std::filesystem::path pid_file(const std::filesystem::path& db_path);

// A pid as the file holds it: optional "+", decimal digits, surrounding white space allowed.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// What the kernel tells about one process, read from /proc/<pid>/stat.
struct ProcessFacts {
    std::string name;                 // comm, as the kernel reports it
    char state = '?';                 // R, S, D, Z, ...
    uid_t uid = 0;                    // owner of the process's /proc entry
    std::chrono::nanoseconds started{0};  // since boot
};

// Reads /proc/<pid>/stat below proc_root; absent when there is no such process.
std::optional<ProcessFacts> read_process(const std::filesystem::path& proc_root, std::uint32_t pid);

// Wall-clock time (unix ns) at which the kernel's boot-relative times begin.
std::chrono::nanoseconds boot_wall_time();

struct RecorderCheck {
    std::uint32_t own_pid = 0;
    uid_t own_uid = 0;
    std::chrono::nanoseconds pid_file_written{0};  // unix ns
    std::chrono::nanoseconds boot_wall{0};         // unix ns, see boot_wall_time
};

// Whether the process named by the pid file counts as the running recorder: not ourselves, the
// same user, not a zombie, a name beginning with "tw" (any case), and started no later than the
// pid file was written (a pid reused after a crash or a reboot belongs to a younger process).
bool counts_as_recorder(std::uint32_t pid, const ProcessFacts& p, const RecorderCheck& c);

// The pid of the live recorder recorded for this database, looking processes up below proc_root.
std::optional<std::uint32_t> recorder_pid_in(const std::filesystem::path& db_path,
                                             const std::filesystem::path& proc_root);

}  // namespace tw::cli
