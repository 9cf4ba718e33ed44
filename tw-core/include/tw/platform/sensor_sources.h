#pragma once
// Where the optional readings come from on Linux, each reader below a root folder ("/" for the
// real machine, a fake tree in tests). The readers hand over plain values in the shapes the
// decisions in tw/sensors.h take: a power status like the Windows one, counter instances with
// names, temperatures in tenths of kelvin and in kelvin, an NVIDIA reason mask.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform {

// The power status, field for field as the Windows power-status call reports it.
struct PowerStatus {
    static constexpr std::uint8_t no_system_battery = 128;  // in battery_flag
    static constexpr std::uint8_t charging = 8;             // in battery_flag
    static constexpr std::uint8_t saver_on = 1;             // in system_status_flag

    std::uint8_t ac_line_status = 255;        // 0 offline, 1 online, 255 unknown
    std::uint8_t battery_flag = no_system_battery;
    std::uint8_t battery_life_percent = 255;  // 0..100, 255 unknown
    std::uint8_t system_status_flag = 0;      // bit 0: Battery Saver on
};

// One instance of a counter, as an array of counter values names it.
struct CounterItem {
    std::string name;
    double value = 0;
};

// /sys/class/power_supply: system batteries (type Battery, scope absent or System), mains
// supplies, and the power-saving profile (power-profiles-daemon or the ACPI platform profile).
class PowerSupplies {
public:
    explicit PowerSupplies(std::string root = "/");
    ~PowerSupplies();
    PowerSupplies(PowerSupplies&&) noexcept;
    PowerSupplies& operator=(PowerSupplies&&) noexcept;

    PowerStatus read();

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

// What two snapshots of the physical disks say about the time between them, shaped like the
// disk counters of Windows: queue length and seconds per transfer of all disks together, and
// the idle percent of each disk plus a "_Total" instance.
struct DiskFigures {
    std::optional<double> queue;
    std::optional<double> sec_per_transfer;
    std::vector<CounterItem> idle;
};
DiskFigures disk_figures(std::span<const DiskCounters> before, std::span<const DiskCounters> after,
                         double seconds);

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

    // Zone values in tenths of kelvin, hwmon values in kelvin (the latter left empty when a
    // zone gave a value).
    void read(std::vector<double>& zones_tenths_kelvin, std::vector<double>& hwmon_kelvin);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// GPU load of DRM cards (card*/device/gpu_busy_percent), presented as GPU-engine instances.
// The cards are found at construction.
class DrmGpuBusy {
public:
    explicit DrmGpuBusy(std::string root = "/");
    ~DrmGpuBusy();
    DrmGpuBusy(DrmGpuBusy&&) noexcept;
    DrmGpuBusy& operator=(DrmGpuBusy&&) noexcept;

    // Absent when no card offers the figure.
    std::optional<std::span<const CounterItem>> read();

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
