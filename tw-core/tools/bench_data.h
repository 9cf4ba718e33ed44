#pragma once
// A realistic week of recordings for measuring the database: one sample per second for the
// newest day, every tenth second before that (as the recorder's thinning leaves it), 15 programs
// per sample. Values depend only on the second, so the data is the same in every batch layout.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tw/db.h"
#include "tw/num.h"
#include "tw/sample.h"

namespace tw::bench_data {

inline constexpr std::int64_t day = 86400;
inline constexpr std::int64_t days = 7;
inline constexpr std::size_t programs_per_sample = 15;
// The newest day at 1 s, the six before it at 10 s.
inline constexpr std::int64_t sample_count = day + (days - 1) * day / 10;

namespace detail {

inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A repeatable value in [0, 1) for second ts and stream k.
inline double noise(std::int64_t ts, std::uint64_t k) {
    return static_cast<double>(mix(static_cast<std::uint64_t>(ts) * 64 + k) >> 11) * 0x1p-53;
}

inline constexpr double pi = 3.14159265358979323846;

struct Program {
    const char* name;
    std::uint32_t n;
    double cpu_share;  // share of the machine's load it usually takes
    double mem_mib;
    double disk_kib;
};

inline constexpr std::array<Program, programs_per_sample> programs = {{
    {"firefox", 14, 0.22, 2900, 120},
    {"code", 9, 0.14, 1700, 60},
    {"gnome-shell", 1, 0.08, 620, 4},
    {"Xorg", 1, 0.05, 180, 1},
    {"pipewire", 2, 0.02, 40, 0},
    {"systemd", 1, 0.005, 25, 2},
    {"tracker-miner-f", 1, 0.03, 90, 300},
    {"slack", 5, 0.04, 780, 10},
    {"dockerd", 1, 0.02, 140, 40},
    {"postgres", 7, 0.03, 420, 500},
    {"cc1plus", 6, 0.0, 0, 0},  // the build: only while one runs
    {"thunderbird", 4, 0.02, 650, 30},
    {"evolution-data-", 2, 0.005, 70, 1},
    {"gsd-power", 1, 0.002, 30, 0},
    {"kworker/u16:3", 1, 0.01, 1, 800},
}};

}  // namespace detail

// The sample of second ts, in a week that ends at end_ts.
inline Sample make_sample(std::int64_t ts, std::int64_t end_ts) {
    using detail::noise;
    using detail::pi;
    Sample s;
    s.ts = ts;
    const double hour = static_cast<double>(((ts % day) + day) % day) / 3600.0;
    const double work = (hour >= 8 && hour < 19) ? 1.0 : (hour >= 19 && hour < 23 ? 0.4 : 0.08);
    // A build runs for the first four minutes of every second hour.
    const bool building = ((ts / 3600) % 2 == 0) && (ts % 3600) < 240;
    const double wave = 0.5 + 0.5 * std::sin(2 * pi * static_cast<double>(ts % 900) / 900.0);
    double cpu = 3 + 30 * work * wave + 8 * noise(ts, 1);
    if (building) cpu = 85 + 15 * noise(ts, 2);
    if (noise(ts, 3) < 0.002) cpu = std::min(100.0, cpu + 60);  // a short spike now and then
    cpu = std::clamp(cpu, 0.0, 100.0);
    s.cpu = static_cast<float>(cpu);

    // One program leaks slowly over the week; the rest follows the working day.
    const double week_pos = 1.0 - static_cast<double>(end_ts - ts) / static_cast<double>(days * day);
    const double leak_mib = 200 + 1800 * std::clamp(week_pos, 0.0, 1.0);
    const std::uint64_t mib = std::uint64_t{1} << 20;
    s.mem_total = 16 * 1024 * mib;
    const double used_mib =
        std::min(16.0 * 1024, 5200 + 3200 * work + leak_mib + 400 * noise(ts, 4) + (building ? 2500 : 0));
    s.mem_used = saturate_cast<std::uint64_t>(used_mib * static_cast<double>(mib));
    s.swap_used =
        saturate_cast<std::uint64_t>((used_mib > 13000 ? 300 + 400 * noise(ts, 5) : 12) * static_cast<double>(mib));
    const bool hot = building && (ts % 3600) > 150;
    s.mhz = saturate_cast<std::uint32_t>((hot ? 1900 : 2200 + 12 * cpu) + 150 * noise(ts, 6));
    double disk_kib = 150 + 900 * noise(ts, 7) * work + (building ? 25000 * noise(ts, 8) : 0);
    if (noise(ts, 9) < 0.01) disk_kib += 60000;  // an occasional burst
    s.disk = saturate_cast<std::uint64_t>(disk_kib * 1024);

    auto& r = s.sensors;
    const bool on_mains = hour >= 8 && hour < 20;
    r.ac = on_mains;
    const double batt =
        on_mains ? std::min(100.0, 40 + (hour - 8) * 15) : std::max(5.0, 100 - (hour < 8 ? hour + 4 : hour - 20) * 9);
    r.batt = saturate_cast<std::uint8_t>(batt);
    r.saver = !on_mains && batt < 20;
    r.temp = static_cast<float>(std::clamp(41 + 0.45 * cpu + 3 * noise(ts, 10), 10.0, 130.0));
    r.fpct = static_cast<float>(static_cast<double>(s.mhz) / 2800.0 * 100.0);
    const double gpu = (hour >= 20 && hour < 22) ? 35 + 30 * noise(ts, 11) : 2 + 10 * noise(ts, 11) * work;
    r.gpu = static_cast<float>(gpu);
    r.gtemp = static_cast<float>(std::round(38 + 0.4 * gpu));
    r.gthr = GpuThrottleBits{static_cast<std::uint8_t>(hot && noise(ts, 12) < 0.3 ? GpuThrottleBits::heat : 0)};
    r.dq = static_cast<float>(disk_kib / 40000 + 0.05 * noise(ts, 13));
    r.dlat = static_cast<float>(0.4 + disk_kib / 9000 + noise(ts, 14));
    r.pgo = static_cast<float>(used_mib > 13500 ? 150 * noise(ts, 15) : 0);
    r.dbusy = static_cast<float>(std::min(100.0, disk_kib / 700 + 2 * noise(ts, 16)));

    s.procs.reserve(programs_per_sample);
    for (std::size_t i = 0; i < detail::programs.size(); ++i) {
        const auto& p = detail::programs[i];
        const std::uint64_t k = 100 + i * 4;
        ProcSample ps;
        ps.name = p.name;
        ps.n = p.n;
        double share = p.cpu_share * (0.6 + 0.8 * noise(ts, k));
        double mem = p.mem_mib * (0.9 + 0.2 * noise(ts, k + 1));
        double pdisk = p.disk_kib * noise(ts, k + 2) * work;
        if (std::string_view(p.name) == "cc1plus") {
            ps.n = building ? 6 : 1;
            share = building ? 0.8 : 0.0;
            mem = building ? 2400 : 12;
            pdisk = building ? 20000 * noise(ts, k + 2) : 0;
        }
        if (i == 1) mem += leak_mib;  // the editor grows all week
        ps.cpu = static_cast<float>(cpu * share);
        ps.mem = saturate_cast<std::uint64_t>(mem * static_cast<double>(mib));
        ps.disk = saturate_cast<std::uint64_t>(pdisk * 1024);
        s.procs.push_back(std::move(ps));
    }
    return s;
}

// Writes the week ending at end_ts through db::insert_samples, one transaction per batch.
inline std::expected<std::int64_t, std::string> write_week(db::Connection& db, std::int64_t end_ts,
                                                           std::size_t batch = 3600) {
    std::vector<Sample> buf;
    buf.reserve(batch);
    std::int64_t written = 0;
    auto flush = [&]() -> std::expected<void, std::string> {
        auto r = db::insert_samples(db, buf);
        if (!r) return r;
        written += static_cast<std::int64_t>(buf.size());
        buf.clear();
        return {};
    };
    const std::int64_t start = end_ts - days * day + 1;
    const std::int64_t newest_day = end_ts - day + 1;
    for (std::int64_t ts = start; ts <= end_ts; ++ts) {
        if (ts < newest_day && ts % 10 != 0) continue;
        buf.push_back(make_sample(ts, end_ts));
        if (buf.size() == batch) {
            if (auto r = flush(); !r) return std::unexpected(r.error());
        }
    }
    if (!buf.empty()) {
        if (auto r = flush(); !r) return std::unexpected(r.error());
    }
    return written;
}

}  // namespace tw::bench_data
