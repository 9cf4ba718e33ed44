#pragma once
// Where the optional readings come from on Linux, each reader below a root folder ("/" for the
// real machine, a fake tree in tests). The readers hand over plain values that the decisions in
// tw/sensors.h take: the power status as fields, busy percent per disk and per GPU card,
// temperatures in deg C, and NVIDIA's own throttle-reason mask.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform {

struct PowerStatus {
    std::optional<bool> on_mains;                // absent: no mains supply tells its state
    bool system_battery = false;                 // a battery that powers the machine is present
    std::optional<std::uint8_t> charge_percent;  // all system batteries together
    bool saver = false;                          // a power-saving profile is on

    friend bool operator==(const PowerStatus&, const PowerStatus&) = default;
};

// /sys/class/power_supply: system batteries (type Battery, scope absent or System), mains
// supplies, and the power-saving profile (power-profiles-daemon or the ACPI platform profile).
class PowerSupplies {
public:
    explicit PowerSupplies(std::string root = "/");
    ~PowerSupplies();
    PowerSupplies(PowerSupplies&&) noexcept;
    PowerSupplies& operator=(PowerSupplies&&) noexcept;

    // Absent when the supplies cannot be listed.
    std::optional<PowerStatus> read();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Cumulative counters of one disk from /proc/diskstats.
struct DiskCounters {
    std::string name;
    std::uint64_t reads = 0;     // completed
    std::uint64_t writes = 0;    // completed
    std::uint64_t read_ms = 0;   // time spent reading
    std::uint64_t write_ms = 0;  // time spent writing
    std::uint64_t io_ms = 0;     // time with at least one request in flight
    std::uint64_t queue_ms = 0;  // weighted time: requests in flight x time
};

// The physical disks of /proc/diskstats: those with /sys/block/<dev>/device, so partitions,
// loop, zram, device-mapper and md devices are left out.
class DiskStats {
public:
    explicit DiskStats(std::string root = "/");
    ~DiskStats();
    DiskStats(DiskStats&&) noexcept;
    DiskStats& operator=(DiskStats&&) noexcept;

    // False when /proc/diskstats cannot be read.
    bool read(std::vector<DiskCounters>& out);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// What two snapshots of the physical disks say about the time between them: queue length and
// seconds per transfer of all disks together, and the percent of the time each disk was busy
// (had a request in flight), in the order of the later snapshot.
struct DiskFigures {
    std::optional<double> queue;
    std::optional<double> sec_per_transfer;
    std::vector<double> busy;
};
DiskFigures disk_figures(std::span<const DiskCounters> before, std::span<const DiskCounters> after, double seconds);

// Pages swapped out since boot (/proc/vmstat pswpout).
class SwapOut {
public:
    explicit SwapOut(std::string root = "/");
    ~SwapOut();
    SwapOut(SwapOut&&) noexcept;
    SwapOut& operator=(SwapOut&&) noexcept;

    std::optional<std::uint64_t> read();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Thermal zones, found once at construction; hwmon temperature inputs are read only when no
// zone gives a value.
class Temperatures {
public:
    explicit Temperatures(std::string root = "/");
    ~Temperatures();
    Temperatures(Temperatures&&) noexcept;
    Temperatures& operator=(Temperatures&&) noexcept;

    // Values in deg C; the hwmon list is left empty when a zone gave a value.
    void read(std::vector<double>& zones, std::vector<double>& hwmon);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Busy percent of the DRM cards that offer it (card*/device/gpu_busy_percent). The cards are
// found at construction.
class DrmGpuBusy {
public:
    explicit DrmGpuBusy(std::string root = "/");
    ~DrmGpuBusy();
    DrmGpuBusy(DrmGpuBusy&&) noexcept;
    DrmGpuBusy& operator=(DrmGpuBusy&&) noexcept;

    // One value per card that gave a figure this time; empty when none did.
    std::span<const double> read();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Current clock as a percentage of the rated (base) clock, over the processors whose kernel
// driver offers cpufreq/base_frequency. Absent where none does; never the boost maximum.
class CpuFreqShare {
public:
    explicit CpuFreqShare(std::string root = "/");
    ~CpuFreqShare();
    CpuFreqShare(CpuFreqShare&&) noexcept;
    CpuFreqShare& operator=(CpuFreqShare&&) noexcept;

    std::optional<double> read();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The NVIDIA management library loaded at run time. Entry points are bound by name; a missing
// one fails only the calls that need it.
class NvmlSession {
public:
    static constexpr const char* default_library = "libnvidia-ml.so.1";

    // Absent when the library does not load or its initialisation does not succeed.
    static std::unique_ptr<NvmlSession> load(const std::string& library = default_library);
    ~NvmlSession();  // shuts the session down and unloads the library
    NvmlSession(const NvmlSession&) = delete;
    NvmlSession& operator=(const NvmlSession&) = delete;

    using Device = void*;
    std::optional<Device> device0();
    std::optional<std::uint32_t> temperature(Device d);  // deg C
    std::optional<std::uint64_t> throttle_reasons(Device d);
    std::optional<std::string> name(Device d);  // the name when it is valid UTF-8

private:
    struct Api;
    NvmlSession(void* handle, std::unique_ptr<Api> api);
    void* handle_;
    std::unique_ptr<Api> api_;
};

}  // namespace tw::platform
