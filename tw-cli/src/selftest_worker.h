#pragma once
// The self-test's load workers: copies of `tw` started as `tw selftest-worker KIND --secs S --mb M`
// that keep a processor busy, hold memory or write the disk until their own deadline.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "selftest_logic.h"

namespace tw::selftest {

// The disk worker's scratch file for a process id: "<temp folder>/tw-selftest-<pid>.tmp".
std::filesystem::path scratch_path(pid_t pid);

// The arguments after the program path, as the worker's command line expects them.
std::vector<std::string> worker_args(WorkerKind kind, std::uint64_t secs, std::uint64_t mb);

// A started worker; the self-test keeps them in start order.
struct Worker {
    pid_t pid = 0;
};

// Starts every group's workers (`count` of each, in order) from `exe`, with /dev/null on their
// standard streams. A worker that cannot be started is left out.
void start_workers(const std::filesystem::path& exe, const std::vector<WorkerGroup>& groups, std::uint64_t secs,
                   std::vector<Worker>& out);

// Kills and reaps each worker and removes its scratch file; empties the list.
void stop_workers(std::vector<Worker>& workers);

// Where the disk worker goes back to the start of its file: the smaller of 2 GiB and half the free
// space, so it never fills the disk. Below 256 MiB free it refuses.
std::expected<std::uint64_t, std::string> disk_rewind_limit(std::uint64_t free_bytes, const std::filesystem::path& dir);

// Creates the scratch file afresh for writing (no link followed, owner-only) and unlinks it at
// once, so it goes away with the process however it ends. Returns the descriptor.
std::expected<int, std::string> open_scratch(const std::filesystem::path& path);

// `tw selftest-worker KIND --secs S --mb M`.
std::expected<void, std::string> cmd_selftest_worker(const cli::command::SelftestWorker& c);

}  // namespace tw::selftest
