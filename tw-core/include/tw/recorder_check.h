#pragma once
// The recorder's pid file and the check that the process it names really is a live recorder.
// Both programs ask this: `tw` before it starts or stops one, the window for its recorder button.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "tw/fd.h"
#include "tw/platform/process_facts.h"

namespace tw::recorder {

using platform::ProcessFacts;

// The database path with its extension replaced by "pid" (tw.db -> tw.pid); a name without an
// extension gets ".pid" appended.
std::filesystem::path pid_file(const std::filesystem::path& db_path);

// A pid as the file holds it: optional "+", decimal digits, surrounding white space allowed.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// The recorder keeps its own pid file open for its whole run; that open descriptor, not any
// time stamp, is what tells the recorder from an unrelated process that got its pid later.
// The error is the system's text.
std::expected<Fd, std::string> hold_pid_file(const std::filesystem::path& pid_path);

struct RecorderCheck {
    std::uint32_t own_pid = 0;
    uid_t own_uid = 0;
};

// Whether the process named by the pid file counts as the running recorder: not ourselves, the
// same user, not a zombie, a name beginning with "tw" (any case), and holding the pid file open
// (a pid reused after a crash or a reboot belongs to a process that never opened this file).
bool counts_as_recorder(std::uint32_t pid, const ProcessFacts& p, const RecorderCheck& c);

// The pid of the live recorder recorded for this database, looking processes up below proc_root.
std::optional<std::uint32_t> recorder_pid_in(const std::filesystem::path& db_path,
                                             const std::filesystem::path& proc_root);

// recorder_pid_in on this machine's /proc.
std::optional<std::uint32_t> recorder_pid(const std::filesystem::path& db_path);

}  // namespace tw::recorder
