#include "top.h"

#include <algorithm>
#include <chrono>
#include <compare>
#include <ctime>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "columns.h"
#include "output.h"
#include "stop_flag.h"
#include "tw/sampler.h"
#include "tw/sensors.h"
#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::cli {

namespace {

constexpr std::size_t name_width = 34;

// One second. With --watch, Ctrl+C cuts it short so that the last screen follows the signal
// promptly; a single screen always measures its whole second.
void wait_a_second(const std::atomic<bool>& stop, bool watch) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!(watch && stop.load())) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
    }
}

}  // namespace

std::size_t top_keep(std::size_t rows) {
    const std::size_t r = std::max<std::size_t>(rows, 1);
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    // Compared by division because `3 * r` could wrap. 0 rows gives 3, 10 rows gives 30.
    return r > most / 3 ? most : 3 * r;
}

std::vector<ProcSample> top_order(std::span<const ProcSample> procs) {
    std::vector<ProcSample> sorted(procs.begin(), procs.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const ProcSample& a, const ProcSample& b) {
        // A plain `>` on floats breaks the ordering rules std::sort functions rely on once a NaN
        // turns up; strong_order places NaN too.
        const auto c = std::strong_order(a.cpu, b.cpu);
        if (c != std::strong_ordering::equal) return c == std::strong_ordering::greater;
        return a.mem > b.mem;
    });
    return sorted;
}

std::string top_text(const Sample& s, std::size_t rows) {
    std::string out =
        fmt::format("CPU {:.0f}%   memory {} / {}   swap {}   clock {} MHz   disk {}/s\n", s.cpu, size_text(s.mem_used),
                    size_text(s.mem_total), size_text(s.swap_used), s.mhz, size_text(s.disk));

    std::vector<std::string> readings;
    for (const auto& row : sensors::report(s.sensors)) {
        if (row.value) readings.push_back(fmt::format("{}: {}", row.label, *row.value));
    }
    if (!readings.empty()) out += fmt::format("{}\n", fmt::join(readings, "   "));

    out += fmt::format("\n{:<34} {:>6} {:>10} {:>10}\n", "PROGRAM", "CPU%", "MEMORY", "DISK/s");

    const auto sorted = top_order(s.procs);
    const std::size_t shown = std::min(rows, sorted.size());
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& p = sorted[i];
        const std::string label = p.n < 2 ? p.name : fmt::format("{} ({})", p.name, p.n);
        const std::string name = pad_right(unicode::first_columns(label, name_width), name_width);
        out += fmt::format("{} {:>5.1f}% {:>10} {:>10}\n", name, p.cpu, size_text(p.mem), size_text(p.disk));
    }
    return out;
}

void print_top(const Sample& sample, std::size_t rows) { print_out(top_text(sample, rows)); }

std::expected<void, std::string> cmd_top(const command::Top& c) {
    Sampler sampler(top_keep(c.n));
    const std::atomic<bool>& stop = stop_flag_on_ctrl_c();
    for (;;) {
        const auto ts = static_cast<std::int64_t>(std::time(nullptr));
        wait_a_second(stop, c.watch);
        const Sample sample = sampler.sample(ts);
        if (c.watch) print_out("\x1b[2J\x1b[H");
        print_top(sample, c.n);
        if (!c.watch || stop.load()) break;
        print_out("\nCtrl+C to quit\n");
    }
    return {};
}

}  // namespace tw::cli
