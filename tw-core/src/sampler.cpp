/*
 * Turns raw process and system counters into one Sample per call. The constructor takes the first
 * readings and starts the clock, so the first sample already has an interval behind it, and each
 * sample then measures the time since the one before. Processes are grouped by name and summed,
 * and the list is cut to the programs that lead in CPU, disk or memory, while the overall disk
 * rate is taken before that cut. Sensor readings come from a separate object that keeps its own
 * previous counters and time.
 */
#include "tw/sampler.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>
#include <string_view>

#include "tw/num.h"
#include "tw/unicode.h"

namespace tw {

namespace sampler {

// A clock that steps back counts as no time, and short intervals are raised to 0.05 s, so callers
// can divide by the result without tiny gaps inflating their rates. Whole seconds and the rest are
// converted apart: 1,500,000,000 ns gives 1 + 0.5 = 1.5.
double elapsed_seconds(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
    const auto d = to > from ? to - from : std::chrono::nanoseconds{0};
    const double s =
        static_cast<double>(d.count() / 1'000'000'000) + static_cast<double>(d.count() % 1'000'000'000) / 1e9;
    return std::max(s, 0.05);
}

// The mean is cut to a whole number: 2400 and 3001 give 2700. An empty list gives 0 instead of
// dividing by zero.
std::uint32_t average_mhz(std::span<const std::uint32_t> mhz) {
    if (mhz.empty()) return 0;
    std::uint64_t sum = 0;
    for (auto m : mhz) sum += m;
    return static_cast<std::uint32_t>(sum / mhz.size());
}

namespace {

bool printable_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

Programs group_programs(std::span<const platform::ProcessInfo> processes, std::size_t cpus, double seconds) {
    // Names are grouped after conversion to UTF-8, so two raw names that convert alike are one
    // program. Control characters are replaced too: any process can name itself with terminal
    // escapes, and names are printed by every command. Comm names are nearly always plain ASCII.
    std::vector<std::string> converted;
    // These are views into the process list or into converted, so both must stay unchanged until
    // finish() has copied the names.
    std::vector<std::string_view> names(processes.size());
    std::vector<std::size_t> converted_at;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (printable_ascii(processes[i].name)) {
            names[i] = processes[i].name;
        } else {
            converted.push_back(unicode::printable_utf8(processes[i].name));
            converted_at.push_back(i);
        }
    }
    // Views of converted names are taken only after the vector has stopped growing. A push_back
    // can move its strings, which would leave earlier views dangling.
    for (std::size_t k = 0; k < converted_at.size(); ++k) names[converted_at[k]] = converted[k];

    std::vector<std::size_t> order(processes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorting indexes puts equal names side by side, so a single pass can total each program, and
    // the list comes out ordered by name.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });

    const float divisor = static_cast<float>(std::max<std::size_t>(cpus, 1));
    Programs out;
    struct Running {
        std::uint32_t n = 0;
        float cpu = 0;
        std::uint64_t bytes = 0;
        std::uint64_t mem = 0;
    };
    auto finish = [&](std::string_view name, const Running& t) {
        ProcSample p;
        p.name = std::string(name);
        p.n = t.n;
        // One NaN makes the whole sum NaN, so the program then shows 0 rather than passing NaN on.
        p.cpu = (std::isnan(t.cpu) || t.cpu < 0) ? 0.0f : t.cpu;
        p.mem = t.mem;
        // Bytes become a rate here: 3,000,000 bytes over 2 s give 1,500,000. The caller must pass
        // seconds above zero, which elapsed_seconds() ensures.
        p.disk = saturate_cast<std::uint64_t>(static_cast<double>(t.bytes) / seconds);
        out.disk = sat_add(out.disk, p.disk);
        out.list.push_back(std::move(p));
    };

    Running t;
    std::string_view current;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto i = order[k];
        const auto& p = processes[i];
        // A change of name closes the running total. The test on k keeps the still empty first
        // total from being listed as a program.
        if (k > 0 && names[i] != current) {
            finish(current, t);
            t = Running{};
        }
        current = names[i];
        // A counter below its previous value counts as no traffic; the unsigned subtraction would
        // otherwise wrap to a huge number.
        const auto rd = p.read_bytes >= p.prev_read_bytes ? p.read_bytes - p.prev_read_bytes : 0;
        const auto wr = p.written_bytes >= p.prev_written_bytes ? p.written_bytes - p.prev_written_bytes : 0;
        t.n = t.n < UINT32_MAX ? t.n + 1 : t.n;
        t.cpu += static_cast<float>(p.cpu) / divisor;
        t.bytes = sat_add(t.bytes, sat_add(rd, wr));
        t.mem = sat_add(t.mem, p.resident);
    }
    // The last program has no following name to close it.
    if (!order.empty()) finish(current, t);
    return out;
}

// Keeps the union of three top lists, so up to three times top_n programs can remain. With top_n
// 1, the CPU leader and a different memory leader both stay. The survivors keep their incoming
// order.
std::vector<ProcSample> keep_busiest(std::vector<ProcSample> programs, std::size_t top_n) {
    std::vector<bool> keep(programs.size(), false);
    std::vector<std::size_t> order(programs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    using Key = double (*)(const ProcSample&);
    const Key keys[] = {
        [](const ProcSample& p) { return static_cast<double>(p.cpu); },
        [](const ProcSample& p) { return static_cast<double>(p.disk); },
        [](const ProcSample& p) { return static_cast<double>(p.mem); },
    };
    for (Key key : keys) {
        // Sorted in place: ties keep the order the previous key left.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            // strong_order ranks even NaN consistently, which the sort needs from its comparison;
            // "> 0" puts the largest first.
            return std::strong_order(key(programs[a]), key(programs[b])) > 0;
        });
        for (std::size_t k = 0; k < std::min(top_n, order.size()); ++k) {
            // A zero figure earns no place, so idle programs don't fill up a short list.
            if (key(programs[order[k]]) > 0) keep[order[k]] = true;
        }
    }
    std::vector<ProcSample> out;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        if (keep[i]) out.push_back(std::move(programs[i]));
    }
    return out;
}

}  // namespace sampler

Sampler::Sampler(std::size_t top_n, SourceOptions opts)
    : system_(std::make_unique<platform::SystemInfo>(opts.root)),
      top_n_(std::max<std::size_t>(top_n, 1)),
      clock_(opts.clock) {
    system_->refresh_processors();
    system_->refresh_memory();
    system_->refresh_processes();
    last_ = now();
    // This comes last because it moves opts away, after root and clock have been read from it.
    sensors_.emplace(Sensors::open(std::move(opts)));
}

Sampler::~Sampler() {
    system_.reset();
    sensors_.reset();
}

Sampler::Sampler(Sampler&&) noexcept = default;
Sampler& Sampler::operator=(Sampler&&) noexcept = default;

std::chrono::nanoseconds Sampler::now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// The timestamp is only stored; rates are worked out from now().
Sample Sampler::sample(std::int64_t ts) {
    Sample s;
    s.ts = ts;
    if (!system_) return s;  // moved from

    const auto t = now();
    const double seconds = sampler::elapsed_seconds(last_, t);
    last_ = t;

    system_->refresh_processors();
    system_->refresh_memory();
    system_->refresh_processes();

    const auto mhz = system_->cpu_mhz();
    s.mhz = sampler::average_mhz(mhz);
    // The length of the MHz list also serves as the CPU count that process usage is divided by.
    auto programs = sampler::group_programs(system_->processes(), mhz.size(), seconds);
    s.disk = programs.disk;

    s.cpu = static_cast<float>(std::clamp(system_->cpu_usage(), 0.0, 100.0));
    s.mem_total = system_->total_memory();
    // Available memory is capped at the total so that the subtraction below can't wrap.
    const auto avail = std::min(system_->available_memory(), s.mem_total);
    s.mem_used = s.mem_total - avail;
    s.swap_used = system_->swap_used();

    if (sensors_) s.sensors = sensors_->read();
    s.procs = sampler::keep_busiest(std::move(programs.list), top_n_);
    return s;
}

}  // namespace tw
