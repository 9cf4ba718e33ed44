#pragma once
// The system-information facility: logical processors with their clock and the machine's CPU
// use, memory and swap, and the process table with CPU time, resident size and I/O counts.
// The Linux implementation reads /proc and /sys below a root folder ("/" for the real machine,
// a small fake tree in tests).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tw::platform {

// One running process as of the latest refresh.
struct ProcessInfo {
    int pid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot; with pid it names one process
    std::string name;              // the kernel's comm, raw bytes
    double cpu = 0;                // percent of one logical processor since the previous refresh
    std::uint64_t resident = 0;    // bytes
    // The storage transfers of the process itself, never of the children it reaped (which the
    // kernel adds to the counts of /proc/<pid>/io): in all now, and as of the previous refresh
    // (0 for a process seen for the first time, so it counts everything since it started). Where
    // its own cannot be told apart exactly, a count falls short of them rather than take in a
    // child's. 0 when unreadable.
    std::uint64_t read_bytes = 0;
    std::uint64_t written_bytes = 0;
    std::uint64_t prev_read_bytes = 0;
    std::uint64_t prev_written_bytes = 0;
};

class SystemInfo {
public:
    explicit SystemInfo(std::string root = "/");
    ~SystemInfo();
    SystemInfo(SystemInfo&&) noexcept;
    SystemInfo& operator=(SystemInfo&&) noexcept;

    // Logical processors (the cpuN lines of /proc/stat) with their clock, and the machine's CPU
    // use since the previous refresh (0 on the first). A processor without cpufreq takes its
    // clock from /proc/cpuinfo, read on the first refresh, every cpuinfo_every-th after it and
    // when the processors change; the refreshes between keep its figures.
    void refresh_processors();
    // Total and available physical memory (both 0 when unreadable) and the swap in use and in
    // all (kept from the previous refresh when unreadable).
    void refresh_memory();
    // Every running process; those that exited since the previous refresh are gone.
    void refresh_processes();

    std::span<const std::uint32_t> cpu_mhz() const;  // one entry per logical processor
    double cpu_usage() const;                        // percent, 0..100
    std::uint64_t total_memory() const;
    std::uint64_t available_memory() const;
    std::uint64_t swap_used() const;
    std::uint64_t swap_total() const;
    std::span<const ProcessInfo> processes() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Each process's stat and io files stay open from one refresh to the next while descriptors
// last. Of a soft limit, how many the process files may keep: all but a reserve.
std::size_t kept_file_budget(std::uint64_t soft_limit);
// Of that budget, how many may go to io files with about `processes` running: the stat files,
// which every process needs, come first.
std::size_t kept_io_budget(std::size_t budget, std::size_t processes);

// Refreshes of the processors per read of /proc/cpuinfo, where cpufreq is missing.
inline constexpr std::uint32_t cpuinfo_every = 10;

// Resident bytes of one process, absent when it is not running.
std::optional<std::uint64_t> process_resident_bytes(int pid, const std::string& root = "/");

}  // namespace tw::platform
