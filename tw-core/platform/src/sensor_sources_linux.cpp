/*
 * Turns kernel files under a root path into figures for power, disks, swap, temperatures, GPU load
 * and processor clock. Each source is a class whose State keeps files and buffers between reads,
 * so a read costs little once the files are open. Temperature, GPU and clock files are searched
 * for once, on construction, while power supplies are listed anew on each read. Text read from a
 * file is a view into a shared buffer and must be parsed or copied before the next read into it.
 * Disk and swap counters are running totals: disk_figures takes two DiskStats readings and the
 * seconds between them.
 */
#include "tw/platform/sensor_sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "linux_files.h"
#include "tw/num.h"
#include "tw/text.h"

namespace tw::platform {

namespace lf = linux_files;

namespace {

// Names of a directory, for the one-time discoveries.
std::vector<std::string> dir_names(const std::string& path) {
    // A folder that cannot be opened gives an empty list, so a machine without that kind of sensor
    // needs no special case.
    std::vector<std::string> out;
    lf::Fd dir = lf::open_dir(path);
    if (!dir.valid()) return out;
    std::vector<char> buf;
    lf::list_dir(dir.get(), buf, [&](std::string_view n) { out.emplace_back(n); });
    // Directory order is not defined, so sorting makes the order of the results repeatable. It
    // goes by characters, not numbers: "cpu10" comes before "cpu2".
    std::sort(out.begin(), out.end());
    return out;
}

// Overflow gives the maximum whichever way it went, which is right only for operands that are not
// negative; the callers clamp or test theirs first.
std::int64_t sat_add_i(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::int64_t>::max() : r;
}

// The KeptFile of path when the file is there now; an empty one (never read) otherwise.
lf::KeptFile kept_if_exists(std::string path) {
    // Existence is tested just this once: an attribute that shows up later is not noticed by the
    // object that holds the result.
    return lf::exists(path) ? lf::KeptFile(std::move(path)) : lf::KeptFile();
}

}  // namespace

// ---------------------------------------------------------------- power supplies

struct PowerSupplies::State {
    std::string root;
    lf::Fd dir;
    // Two buffers, because make() reads attributes into buf from inside the directory listing;
    // sharing one would overwrite the entries still to be walked.
    std::vector<char> buf, dirbuf;
    struct Supply {
        std::string name;
        bool mains = false;
        bool system_battery = false;
        lf::KeptFile online, capacity, energy_now, energy_full, charge_now, charge_full;
        bool seen = false;
    };
    std::vector<Supply> supplies;
    lf::KeptFile platform_profile;
    std::string ppd_state;

    // Classifies a supply by its type and keeps only the files that its kind needs. A type that is
    // unreadable or neither Mains nor Battery leaves both flags false, and read() then passes over
    // it.
    Supply make(std::string_view name) {
        Supply s;
        s.name = name;
        const std::string base = lf::join_root(root, "/sys/class/power_supply/") + s.name + "/";
        auto type = lf::read_file(base + "type", buf);
        // Copied, because the view points into buf and reading the scope below reuses buf.
        const std::string t(type ? lf::sysfs_text(*type) : std::string_view{});
        if (t == "Mains") {
            s.mains = true;
            s.online = kept_if_exists(base + "online");
        } else if (t == "Battery") {
            auto scope = lf::read_file(base + "scope", buf);
            const std::string_view sc = scope ? lf::sysfs_text(*scope) : std::string_view{};
            // A mouse or headset battery (scope Device) says nothing about the machine.
            s.system_battery = !scope || sc == "System";
            if (s.system_battery) {
                s.capacity = kept_if_exists(base + "capacity");
                s.energy_now = kept_if_exists(base + "energy_now");
                s.energy_full = kept_if_exists(base + "energy_full");
                s.charge_now = kept_if_exists(base + "charge_now");
                s.charge_full = kept_if_exists(base + "charge_full");
            }
        }
        return s;
    }

    // Parses at once, so the result does not depend on buf and several calls can follow one
    // another. A file that is missing or holds no number gives nothing.
    std::optional<std::int64_t> int_of(lf::KeptFile& f) {
        auto t = f.read(buf);
        return t ? lf::parse_sysfs_int(*t) : std::nullopt;
    }

    // The firmware profile is asked first, and "low-power" there settles it. Any other answer, or
    // none, falls through to the saved state of power-profiles-daemon, which is searched line by
    // line for an exact match.
    bool saver_on() {
        if (auto t = platform_profile.read(buf); t && lf::sysfs_text(*t) == "low-power") return true;
        auto ini = lf::read_file(ppd_state, buf, lf::Records::many);  // an ordinary file
        if (!ini) return false;
        std::string_view s = *ini;
        std::size_t pos = 0;
        while (pos < s.size()) {
            std::size_t nl = s.find('\n', pos);
            // A last line without a line break is still compared, and the loop then ends.
            std::string_view line = s.substr(pos, nl == std::string_view::npos ? s.npos : nl - pos);
            if (lf::sysfs_text(line) == "Profile=power-saver") return true;
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        return false;
    }
};

// The folder is opened only here: when that fails, read() returns nothing for the life of the
// object.
PowerSupplies::PowerSupplies(std::string root) : s_(std::make_unique<State>()) {
    s_->root = std::move(root);
    s_->dir = lf::open_dir(lf::join_root(s_->root, "/sys/class/power_supply"));
    s_->platform_profile = lf::KeptFile(lf::join_root(s_->root, "/sys/firmware/acpi/platform_profile"));
    s_->ppd_state = lf::join_root(s_->root, "/var/lib/power-profiles-daemon/state.ini");
}
// Defaulted here, where State is a complete type, because unique_ptr needs that to delete it. A
// moved-from object has no State and must not be read until it is assigned again. The same holds
// for the other classes below.
PowerSupplies::~PowerSupplies() = default;
PowerSupplies::PowerSupplies(PowerSupplies&&) noexcept = default;
PowerSupplies& PowerSupplies::operator=(PowerSupplies&&) noexcept = default;

std::optional<PowerStatus> PowerSupplies::read() {
    auto& s = *s_;
    if (!s.dir.valid()) return std::nullopt;
    PowerStatus out;

    // Supplies come and go (docks, spare batteries), so the folder is listed every time; what a
    // supply is stays cached by name.
    for (auto& sup : s.supplies) sup.seen = false;
    lf::list_dir(s.dir.get(), s.dirbuf, [&](std::string_view name) {
        auto it = std::find_if(s.supplies.begin(), s.supplies.end(), [&](auto& x) { return x.name == name; });
        if (it == s.supplies.end()) {
            s.supplies.push_back(s.make(name));
            // push_back may move the elements, so the iterator is taken afresh.
            it = s.supplies.end() - 1;
        }
        it->seen = true;
    });
    // Dropping a vanished supply also drops its classification, so another one that later appears
    // under the same name is examined from scratch.
    std::erase_if(s.supplies, [](const auto& x) { return !x.seen; });

    bool any_mains = false, online = false;
    int batteries = 0;
    // Each flag stays true only while every system battery supplies a usable pair. One battery
    // without it rules the sum out, since a partial total would pass for the whole.
    bool energy_all = true, charge_all = true;
    std::int64_t energy_now = 0, energy_full = 0, charge_now = 0, charge_full = 0;
    std::int64_t capacity_sum = 0;
    int capacity_count = 0;
    for (auto& sup : s.supplies) {
        if (sup.mains) {
            if (auto v = s.int_of(sup.online)) {
                // Set only once a value was read, so on_mains stays unset when no mains supply
                // could be read, which differs from reading it as offline. One online supply out
                // of several is enough.
                any_mains = true;
                online = online || *v == 1;
            }
        } else if (sup.system_battery) {
            ++batteries;
            if (auto c = s.int_of(sup.capacity)) {
                capacity_sum += std::clamp<std::int64_t>(*c, 0, 100);
                ++capacity_count;
            }
            auto en = s.int_of(sup.energy_now), ef = s.int_of(sup.energy_full);
            // A full value above zero also keeps the later division from having a zero divisor.
            if (en && ef && *ef > 0) {
                energy_now = sat_add_i(energy_now, std::max<std::int64_t>(*en, 0));
                energy_full = sat_add_i(energy_full, *ef);
            } else {
                energy_all = false;
            }
            auto cn = s.int_of(sup.charge_now), cf = s.int_of(sup.charge_full);
            if (cn && cf && *cf > 0) {
                charge_now = sat_add_i(charge_now, std::max<std::int64_t>(*cn, 0));
                charge_full = sat_add_i(charge_full, *cf);
            } else {
                charge_all = false;
            }
        }
    }
    if (any_mains) out.on_mains = online;
    if (batteries == 0) return out;

    out.system_battery = true;
    // Several batteries read as one, weighted by what each holds.
    auto percent = [](std::int64_t now, std::int64_t full) {
        return static_cast<std::uint8_t>(
            std::clamp(std::round(100.0 * static_cast<double>(now) / static_cast<double>(full)), 0.0, 100.0));
    };
    // With several batteries the summed contents come first: 30 of 50 and 10 of 20 give 40 of 70,
    // so 57 percent, where averaging 60 and 50 would say 55. A single battery uses the kernel's
    // own capacity figure, and the sums serve only when that is missing. Energy and charge are
    // different units and are never mixed.
    if (batteries > 1 && energy_all) {
        out.charge_percent = percent(energy_now, energy_full);
    } else if (batteries > 1 && charge_all) {
        out.charge_percent = percent(charge_now, charge_full);
    } else if (capacity_count > 0) {
        // Adding half the count rounds to the nearest whole number: 50 and 55 sum to 105, and (105
        // + 1) / 2 gives 53.
        out.charge_percent = static_cast<std::uint8_t>((capacity_sum + capacity_count / 2) / capacity_count);
    } else if (energy_all) {
        out.charge_percent = percent(energy_now, energy_full);
    } else if (charge_all) {
        out.charge_percent = percent(charge_now, charge_full);
    }
    // Reached only with a system battery present; without one the saver files are not read at all.
    out.saver = s.saver_on();
    return out;
}

// ---------------------------------------------------------------- disks

struct DiskStats::State {
    std::string root;
    lf::KeptFile file;
    std::vector<char> buf;
    struct Known {
        std::string name;
        bool physical = false;
    };
    std::vector<Known> known;

    // Only a name with a "device" entry under /sys/block counts, which leaves out partitions and
    // virtual devices such as loop. The answer is cached by name for the life of the object, so
    // sysfs is asked once per name and not on every read.
    bool physical(std::string_view name) {
        for (const auto& k : known) {
            if (k.name == name) return k.physical;
        }
        // sysfs spells a "/" in a block device name as "!".
        std::string dev(name);
        // For example, "cciss/c0d0" is looked up as "cciss!c0d0", while the cache keeps the
        // spelling of /proc/diskstats.
        std::replace(dev.begin(), dev.end(), '/', '!');
        Known k{std::string(name), lf::exists(lf::join_root(root, "/sys/block/" + dev + "/device"))};
        known.push_back(k);
        return k.physical;
    }
};

DiskStats::DiskStats(std::string root) : s_(std::make_unique<State>()) {
    s_->root = std::move(root);
    s_->file = lf::KeptFile(lf::join_root(s_->root, "/proc/diskstats"), lf::Records::many);
}
DiskStats::~DiskStats() = default;
DiskStats::DiskStats(DiskStats&&) noexcept = default;
DiskStats& DiskStats::operator=(DiskStats&&) noexcept = default;

// Overwrites the rows of out in place, so passing the same vector again reuses its rows and the
// storage of their names. On a failed read out is emptied and the result is false.
bool DiskStats::read(std::vector<DiskCounters>& out) {
    auto& s = *s_;
    std::size_t n = 0;
    auto text = s.file.read(s.buf);
    if (!text) {
        out.clear();
        return false;
    }
    const char* p = text->data();
    const char* end = p + text->size();
    while (p < end) {
        const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (line_end == nullptr) line_end = end;
        // major minor name, then: reads merged sectors ms, writes merged sectors ms,
        // in-flight, io ms, weighted ms, ...
        const char* q = p;
        std::uint64_t skip = 0;
        lf::skip_spaces(q, line_end);
        // Once ok turns false no further number is parsed, and the line is skipped as a whole; the
        // other disks are still reported.
        bool ok = lf::parse_u64(q, line_end, skip);
        lf::skip_spaces(q, line_end);
        ok = ok && lf::parse_u64(q, line_end, skip);
        lf::skip_spaces(q, line_end);
        const char* name_begin = q;
        lf::skip_field(q, line_end);
        std::string_view name(name_begin, static_cast<std::size_t>(q - name_begin));
        // Positions follow the field list above: 0 and 4 are completed reads and writes, 3 and 7
        // their milliseconds, 9 the busy time and 10 the weighted time. A line needs all eleven;
        // fields after them are ignored.
        std::uint64_t v[11] = {};
        for (auto& x : v) {
            lf::skip_spaces(q, line_end);
            ok = ok && lf::parse_u64(q, line_end, x);
        }
        if (ok && !name.empty() && s.physical(name)) {
            if (n == out.size()) out.emplace_back();
            DiskCounters& d = out[n++];
            d.name.assign(name);
            d.reads = v[0];
            d.read_ms = v[3];
            d.writes = v[4];
            d.write_ms = v[7];
            d.io_ms = v[9];
            d.queue_ms = v[10];
        }
        p = line_end < end ? line_end + 1 : end;
    }
    // Cuts off rows left from an earlier call that listed more disks.
    out.resize(n);
    return true;
}

namespace {

std::uint64_t delta(std::uint64_t after, std::uint64_t before) { return after >= before ? after - before : 0; }

// The kernel prints the time fields as 32-bit values, so they wrap every 49.7 days of
// accumulated time. A drop that fits a plausible interval is a wrap; any other drop (a device
// that came back under the same name) counts as 0.
std::uint64_t delta_ms32(std::uint64_t after, std::uint64_t before, double seconds) {
    if (after >= before) return after - before;
    constexpr std::uint64_t wrap = 1ULL << 32;
    // A value this large cannot have come from a 32-bit field, so there is no wrap to undo; the
    // test also keeps the subtraction below from going under zero.
    if (before >= wrap) return 0;
    // From 4294967000 to 500 is 500 + 296 = 796 ms. Over one second the limit is 65536000, so that
    // is taken as a wrap, while a drop from 1000000 to 0 would mean 4293967296 ms and counts as 0.
    const std::uint64_t wrapped = after + (wrap - before);
    const double plausible = seconds * 1000.0 * 65536.0;
    return static_cast<double>(wrapped) <= plausible ? wrapped : 0;
}

}  // namespace

// Pairs the disks of two readings by name, so their order may differ, and a disk missing from
// either one is left out. Over 2 seconds, a queue_ms rise of 3000 is an average of 1.5 requests in
// flight, and an io_ms rise of 500 is 25 percent busy. Queue and transfer times are summed over
// the disks; busy gets one entry per disk, in the order of after.
DiskFigures disk_figures(std::span<const DiskCounters> before, std::span<const DiskCounters> after, double seconds) {
    DiskFigures out;
    // Written as a negation so that NaN is turned away along with zero and negative intervals.
    if (!(seconds > 0)) return out;
    const double ms = seconds * 1000.0;
    double queue = 0, xfer_ms = 0, xfers = 0;
    for (const auto& a : after) {
        auto b = std::find_if(before.begin(), before.end(), [&](const auto& x) { return x.name == a.name; });
        if (b == before.end()) continue;  // new disk: no interval yet
        queue += static_cast<double>(delta_ms32(a.queue_ms, b->queue_ms, seconds)) / ms;
        xfer_ms += static_cast<double>(delta_ms32(a.read_ms, b->read_ms, seconds) +
                                       delta_ms32(a.write_ms, b->write_ms, seconds));
        xfers += static_cast<double>(delta(a.reads, b->reads) + delta(a.writes, b->writes));
        out.busy.push_back(100.0 * static_cast<double>(delta_ms32(a.io_ms, b->io_ms, seconds)) / ms);
    }
    // No disk was in both readings, so the figures keep their defaults.
    if (out.busy.empty()) return out;
    out.queue = queue;
    // Averaged over all transfers of all disks, so a busy disk weighs more: 100 ms over 50
    // transfers is 0.002 s. Without transfers it is 0, not a division by zero.
    out.sec_per_transfer = xfers > 0 ? xfer_ms / 1000.0 / xfers : 0.0;
    return out;
}

// ---------------------------------------------------------------- paging

struct SwapOut::State {
    lf::KeptFile file;
    std::vector<char> buf;
};
SwapOut::SwapOut(std::string root) : s_(std::make_unique<State>()) {
    s_->file = lf::KeptFile(lf::join_root(root, "/proc/vmstat"), lf::Records::many);
}
SwapOut::~SwapOut() = default;
SwapOut::SwapOut(SwapOut&&) noexcept = default;
SwapOut& SwapOut::operator=(SwapOut&&) noexcept = default;

// Gives the running total of pages swapped out, so a rate needs the difference of two calls. The
// space in the key ends the counter's name, so a longer name with the same beginning does not
// match.
std::optional<std::uint64_t> SwapOut::read() {
    auto text = s_->file.read(s_->buf);
    if (!text) return std::nullopt;
    return lf::keyed_u64(*text, "pswpout ");
}

// ---------------------------------------------------------------- temperatures

struct Temperatures::State {
    std::vector<lf::KeptFile> zones;
    std::vector<lf::KeptFile> hwmon;
    std::vector<char> buf;
};

// Sensors are searched for only here; one added later is not seen. Both lists are gathered, though
// hwmon serves just as a fallback in read().
Temperatures::Temperatures(std::string root) : s_(std::make_unique<State>()) {
    const std::string thermal = lf::join_root(root, "/sys/class/thermal/");
    for (const auto& n : dir_names(thermal)) {
        if (n.starts_with("thermal_zone")) s_->zones.push_back(kept_if_exists(thermal + n + "/temp"));
    }
    const std::string hwmon = lf::join_root(root, "/sys/class/hwmon/");
    for (const auto& h : dir_names(hwmon)) {
        for (const auto& f : dir_names(hwmon + h)) {
            if (f.starts_with("temp") && f.ends_with("_input")) s_->hwmon.emplace_back(hwmon + h + "/" + f);
        }
    }
}
Temperatures::~Temperatures() = default;
Temperatures::Temperatures(Temperatures&&) noexcept = default;
Temperatures& Temperatures::operator=(Temperatures&&) noexcept = default;

// Replaces the contents of both vectors. A sensor that cannot be read is left out, so a position
// in the result does not identify a sensor from one call to the next. A raw 45000 becomes 45.0.
void Temperatures::read(std::vector<double>& zones, std::vector<double>& hwmon) {
    zones.clear();
    hwmon.clear();
    // Both report millidegrees Celsius.
    auto read_into = [&](std::vector<lf::KeptFile>& files, std::vector<double>& out) {
        for (auto& f : files) {
            auto t = f.read(s_->buf);
            if (auto m = t ? lf::parse_sysfs_int(*t) : std::nullopt) out.push_back(static_cast<double>(*m) / 1000.0);
        }
    };
    read_into(s_->zones, zones);
    // The hwmon sensors are read only when no thermal zone gave a value, so at most one of the two
    // lists is filled.
    if (zones.empty()) read_into(s_->hwmon, hwmon);
}

// ---------------------------------------------------------------- GPU load

struct DrmGpuBusy::State {
    std::vector<lf::KeptFile> files;
    std::vector<double> out;
    std::vector<char> buf;
};

DrmGpuBusy::DrmGpuBusy(std::string root) : s_(std::make_unique<State>()) {
    const std::string drm = lf::join_root(root, "/sys/class/drm/");
    for (const auto& n : dir_names(drm)) {
        // Keeps "card0" but not connectors such as "card0-HDMI-A-1", which sit in the same folder.
        // The prefix test comes first, so substr(4) stays within the name.
        if (!n.starts_with("card") || n.size() > 12 || !all_digits(std::string_view(n).substr(4))) continue;
        std::string path = drm + n + "/device/gpu_busy_percent";
        if (!lf::exists(path)) continue;
        s_->files.emplace_back(std::move(path));
    }
}
DrmGpuBusy::~DrmGpuBusy() = default;
DrmGpuBusy::DrmGpuBusy(DrmGpuBusy&&) noexcept = default;
DrmGpuBusy& DrmGpuBusy::operator=(DrmGpuBusy&&) noexcept = default;

// The span points into the State's own vector: the next read() overwrites it, and it ends with the
// object that owns the State. Cards that give no number are left out, so it may be empty.
std::span<const double> DrmGpuBusy::read() {
    auto& s = *s_;
    s.out.clear();
    for (auto& f : s.files) {
        auto t = f.read(s.buf);
        if (auto v = t ? lf::parse_sysfs_int(*t) : std::nullopt) s.out.push_back(static_cast<double>(*v));
    }
    return s.out;
}

// ---------------------------------------------------------------- clock share

struct CpuFreqShare::State {
    // cur and base_khz run in parallel: entry i of both belongs to the same processor, so they
    // must grow together.
    std::vector<lf::KeptFile> cur;
    std::vector<double> base_khz;
    std::vector<char> buf;
};

CpuFreqShare::CpuFreqShare(std::string root) : s_(std::make_unique<State>()) {
    const std::string cpus = lf::join_root(root, "/sys/devices/system/cpu/");
    std::vector<char> buf;
    for (const auto& n : dir_names(cpus)) {
        // The digits test keeps "cpu0" and drops neighbours such as "cpufreq" and "cpuidle".
        if (!n.starts_with("cpu") || !all_digits(std::string_view(n).substr(3))) continue;
        const std::string dir = cpus + n + "/cpufreq/";
        // The rated clock does not change while the machine runs: read it once.
        auto base = lf::read_file(dir + "base_frequency", buf);
        auto khz = base ? lf::parse_sysfs_int(*base) : std::nullopt;
        // Without a rated clock there is nothing to compare with, so the processor is left out; if
        // none has one, read() returns nothing.
        if (!khz || *khz <= 0) continue;
        s_->cur.emplace_back(dir + "scaling_cur_freq");
        s_->base_khz.push_back(static_cast<double>(*khz));
    }
}
CpuFreqShare::~CpuFreqShare() = default;
CpuFreqShare::CpuFreqShare(CpuFreqShare&&) noexcept = default;
CpuFreqShare& CpuFreqShare::operator=(CpuFreqShare&&) noexcept = default;

// Sums current and rated clocks and divides once, so each processor weighs by its rated clock. Two
// rated at 2000000 kHz and running at 3000000 and 1000000 give 100; both at 3000000 give 150, so
// the result may pass 100.
std::optional<double> CpuFreqShare::read() {
    auto& s = *s_;
    double cur = 0, base = 0;
    for (std::size_t i = 0; i < s.cur.size(); ++i) {
        auto t = s.cur[i].read(s.buf);
        auto khz = t ? lf::parse_sysfs_int(*t) : std::nullopt;
        // Skipped before either sum, as counting the rated clock alone would pull the share down.
        if (!khz || *khz <= 0) continue;  // offline processor
        cur += static_cast<double>(*khz);
        base += s.base_khz[i];
    }
    if (!(base > 0)) return std::nullopt;
    return 100.0 * cur / base;
}

}  // namespace tw::platform
