// The self-test's decisions over plain values: scenario table, memory sizing, judging, report,
// and the clean-up of scratch files left behind by earlier runs.

#include "selftest_logic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "tw/platform/system_info.h"
#include "tw/text.h"

namespace tw::selftest {

namespace {

constexpr std::uint64_t MiB = 1ULL << 20;
constexpr std::uint64_t GiB = 1ULL << 30;
// Compared with the free memory plus 1 GiB, so 9 GiB free is the most that still lets the memory
// scenario run.
constexpr std::uint64_t memory_cap = 10 * GiB;
constexpr std::uint64_t least_free_swap = 3 * GiB;
// Held against the highest single sample, not an average: one burst at this rate makes the machine
// count as busy.
constexpr std::uint64_t busy_disk_bytes_per_s = 80 * MiB;
// A scratch file modified more recently than this may still be in use by another run, so it is
// left alone.
constexpr auto leftover_age = std::chrono::seconds(600);

// A sample without a memory total counts as 0 %, which avoids a division by zero.
float mem_pct(const Sample& s) {
    if (s.mem_total == 0) return 0.0f;
    return 100.0f * static_cast<float>(s.mem_used) / static_cast<float>(s.mem_total);
}

std::vector<std::string> titles_of(std::span<const Finding> findings) {
    std::vector<std::string> t;
    t.reserve(findings.size());
    for (const auto& f : findings) t.push_back(f.title);
    return t;
}

std::string_view outcome_word(Outcome o) {
    switch (o) {
        case Outcome::pass: return "PASS";
        case Outcome::fail: return "FAIL";
        case Outcome::noisy: return "NOISY";
    }
    // Reached only when o holds none of the named values; such a result is shown as a failure.
    return "FAIL";
}

}  // namespace

std::string_view kind_text(WorkerKind k) {
    switch (k) {
        case WorkerKind::cpu: return "cpu";
        case WorkerKind::mem: return "mem";
        case WorkerKind::disk: return "disk";
    }
    return "cpu";
}

namespace expected_titles {
// The workers run as this very executable, so a hog counts only when it is "tw" itself.
bool cpu_hog(const Finding& f) {
    // The second alternative asks for no program name: a title containing "saturated" counts
    // whatever it begins with.
    return (f.title.starts_with("tw") && f.title.contains("large share of the CPU")) || f.title.contains("saturated");
}
bool cpu_spike(const Finding& f) { return f.title.contains("short CPU spike"); }
bool disk_heavy(const Finding& f) { return f.title == "Heavy disk activity"; }
bool memory(const Finding& f) {
    return f.title.starts_with("Memory pressure") || f.title.contains("short memory squeeze");
}
}  // namespace expected_titles

const char* const memory_skip_reason =
    "skipped by default: it uses all free memory plus 1 GB for 15 s, so the machine can lag or "
    "freeze briefly. Save your work, then add --memory to run it";

// Sizes the memory load from the current figures, or returns the reason it can't run. With 6.5 GiB
// available, need is 7.5 GiB and mb is 7680, and the description says 7680 / 1024 + 1 = 8 GB. The
// cap is tested before the swap, so a machine that fails both is told about the cap.
Entry memory_entry(const MemoryFigures& m) {
    // An available figure above the total is contradictory and is taken as 0, leaving a load of
    // just 1 GiB.
    const std::uint64_t free = m.available > m.total ? 0 : m.available;
    const std::uint64_t need = free + GiB;  // free <= total, which cannot be near 2^64
    if (need > memory_cap) {
        return NotRun{"memory", fmt::format("it would need {} GB, more than the 10 GB safety cap", need / GiB)};
    }
    // The values are unsigned: used swap above the total would wrap to a huge number and pass the
    // test below.
    const std::uint64_t free_swap = m.swap_total > m.swap_used ? m.swap_total - m.swap_used : 0;
    if (free_swap < least_free_swap) {
        return NotRun{"memory", "there isn't at least 3 GB of free swap/pagefile to absorb it safely"};
    }
    const std::uint64_t mb = need / MiB;
    Scenario s;
    s.id = "memory";
    s.description = fmt::format("{} GB held for 15 s, 1 GB more than is free, so the OS must page", mb / 1024 + 1);
    s.workers = {WorkerGroup{WorkerKind::mem, 1, mb}};
    s.lead_in = 2;
    s.load = 15;
    s.tail = 3;
    s.expected = expected_titles::memory;
    return s;
}

// The control has to stay first, because carry_over can only relabel results that come after it.
// read_memory is called just when the memory scenario was asked for; otherwise its place is taken
// by a NotRun entry, so the report still mentions it. A processor count of 0 is treated as 2.
std::vector<Entry> scenario_table(unsigned processors, bool memory, const std::function<MemoryFigures()>& read_memory) {
    const std::size_t n = processors == 0 ? 2 : processors;
    std::vector<Entry> t;
    // The null expected function is what makes judge treat this as the control, where any finding
    // counts against the result. A load of 0 means record never starts a worker.
    t.push_back(Scenario{"control", "nothing: 25 s of an idle machine", {}, 25, 0, 0, nullptr});
    t.push_back(Scenario{"cpu_hog",
                         fmt::format("{} programs spinning for 20 s", n),
                         {WorkerGroup{WorkerKind::cpu, n, 0}},
                         5,
                         20,
                         3,
                         expected_titles::cpu_hog});
    // The phases add up to the 35 s in the text: 20 quiet, 7 busy, 8 quiet. The long quiet part is
    // what sets this apart from cpu_hog, which has the same workers.
    t.push_back(Scenario{"cpu_spike",
                         "all cores busy for 7 s inside a quiet 35 s",
                         {WorkerGroup{WorkerKind::cpu, n, 0}},
                         20,
                         7,
                         8,
                         expected_titles::cpu_spike});
    t.push_back(Scenario{"disk_heavy",
                         "sustained forced disk writes for 15 s",
                         {WorkerGroup{WorkerKind::disk, 1, 0}},
                         3,
                         15,
                         2,
                         expected_titles::disk_heavy});
    if (memory) {
        t.push_back(memory_entry(read_memory()));
    } else {
        t.push_back(NotRun{"memory", memory_skip_reason});
    }
    return t;
}

// sysconf returns -1 on failure, which becomes 2 here. The upper limit of 4096 bounds the number
// of spinning workers and keeps the cast in range.
unsigned processor_count() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return 2;
    return n > 4096 ? 4096u : static_cast<unsigned>(n);
}

MemoryFigures read_memory_figures(const std::filesystem::path& root) {
    // A fresh state, refreshed for its memory figures only.
    platform::SystemInfo info(root.string());
    info.refresh_memory();
    return MemoryFigures{.total = info.total_memory(),
                         .available = info.available_memory(),
                         .swap_total = info.swap_total(),
                         .swap_used = info.swap_used()};
}

// Summarises the samples in one line for results that need explaining. With no samples the divisor
// is 1, so the averages come out as 0 instead of NaN.
std::string describe_seen(std::span<const Sample> samples) {
    const float n = samples.empty() ? 1.0f : static_cast<float>(samples.size());
    float cpu_sum = 0, cpu_max = 0, mem_sum = 0, mem_max = 0, pgo_max = 0;
    std::uint64_t disk_max = 0;
    // Stays empty until a sample carries a usable reading, so a missing sensor is printed as n/a
    // and not as 0%.
    std::optional<float> busy_max;
    for (const auto& s : samples) {
        cpu_sum += s.cpu;
        if (s.cpu > cpu_max) cpu_max = s.cpu;
        const float m = mem_pct(s);
        mem_sum += m;
        if (m > mem_max) mem_max = m;
        if (s.sensors.pgo && *s.sensors.pgo > pgo_max) pgo_max = *s.sensors.pgo;
        disk_max = std::max(disk_max, s.disk);
        // The first reading is taken without a comparison, so NaN has to be excluded explicitly.
        // Once stored it would stay, since comparing any later value with NaN is false.
        if (const auto& b = s.sensors.dbusy; b && !std::isnan(*b) && (!busy_max || *b > *busy_max)) busy_max = *b;
    }
    return fmt::format("what it saw: CPU avg {:.0f}% (max {:.0f}%), memory avg {:.0f}% (max {:.0f}%), paging peak "
                       "{:.0f} pages/s, disk peak {} MB/s, disk busy peak {}",
                       cpu_sum / n, cpu_max, mem_sum / n, mem_max, pgo_max, disk_max / MiB,
                       busy_max ? fmt::format("{:.0f}%", *busy_max) : std::string("n/a"));
}

// Decides whether findings in the control run had a real cause. CPU and memory are judged by their
// mean, disk by its peak. Over 25 samples, one at 100% CPU and 24 at 2% average about 6% and stay
// below the limit of 15, but a single sample at 80 MiB of disk traffic is enough.
bool machine_busy(std::span<const Sample> samples) {
    const float n = samples.empty() ? 1.0f : static_cast<float>(samples.size());
    float cpu_sum = 0, mem_sum = 0;
    std::uint64_t disk_max = 0;
    for (const auto& s : samples) {
        cpu_sum += s.cpu;
        mem_sum += mem_pct(s);
        disk_max = std::max(disk_max, s.disk);
    }
    return cpu_sum / n >= 15.0f || mem_sum / n >= 90.0f || disk_max >= busy_disk_bytes_per_s;
}

// A scenario with an expected function passes when some finding matches it; the control passes
// when there are no findings. The order of findings is their rank, so callers must not reorder
// them.
ScenarioResult judge(const Scenario& s, std::span<const Sample> samples, std::span<const Finding> findings) {
    ScenarioResult r;
    r.id = s.id;
    if (s.expected) {
        for (std::size_t i = 0; i < findings.size(); ++i) {
            if (!s.expected(findings[i])) continue;
            // The first match wins and the others go to also. With findings A, B, C where just B
            // matches, said is B, also holds A and C, and top is false. A match below first place
            // still passes.
            r.said = findings[i].title;
            for (std::size_t j = 0; j < findings.size(); ++j)
                if (j != i) r.also.push_back(findings[j].title);
            r.found = true;
            r.top = i == 0;
            r.outcome = Outcome::pass;
            return r;
        }
        r.said = fmt::format("MISSED. tw why said: {}", findings.empty()
                                                            ? std::string("nothing")
                                                            : fmt::format("{}", fmt::join(titles_of(findings), "; ")));
        // On a miss the titles are already in said, so also carries the measured figures, which
        // show whether the load really reached the machine.
        r.also = {describe_seen(samples)};
        r.outcome = Outcome::fail;
        return r;
    }
    if (findings.empty()) {
        r.said = "no findings, as it should be";
        r.outcome = Outcome::pass;
        return r;
    }
    // Findings in the control are a false alarm only if the machine was idle. On a busy one the
    // outcome is noisy, which failed does not count and which carry_over passes on to later
    // scenarios.
    const bool busy = machine_busy(samples);
    r.said = fmt::format("{}: {}", busy ? "NOT QUIET" : "FALSE ALARM", fmt::join(titles_of(findings), "; "));
    for (const auto& f : findings)
        for (const auto& e : f.evidence) r.also.push_back(fmt::format("because {}", e));
    r.also.push_back(describe_seen(samples));
    r.outcome = busy ? Outcome::noisy : Outcome::fail;
    return r;
}

// found keeps its default, so judge's rank fields play no part here. Like other failures, this one
// turns noisy in carry_over after a noisy control.
ScenarioResult storage_error(const std::string& id, const std::string& error) {
    ScenarioResult r;
    r.id = id;
    r.said = fmt::format("storage error: {}", error);
    r.outcome = Outcome::fail;
    return r;
}

// Must see the results in table order, once each. After a noisy control a failure is downgraded,
// because other activity may have hidden the load. A pass is kept: the expected cause was named
// despite the disturbance.
void carry_over(ScenarioResult& r, bool& not_quiet) {
    if (r.id == "control" && r.outcome == Outcome::noisy) {
        not_quiet = true;
    } else if (not_quiet && r.outcome == Outcome::fail) {
        r.outcome = Outcome::noisy;
        r.said = fmt::format("{} (not judged: the machine wasn't quiet)", r.said);
    }
}

std::string_view progress_word(Outcome o) {
    switch (o) {
        case Outcome::pass: return "pass";
        case Outcome::fail: return "FAIL";
        case Outcome::noisy: return "noisy";
    }
    return "FAIL";
}

// Builds the table, the totals and the list of what did not run, and prints nothing itself.
// not_quiet must be the flag carry_over left behind, so that the closing advice matches the
// relabelled rows.
std::string report(std::span<const ScenarioResult> results, std::span<const NotRun> not_run, bool not_quiet) {
    std::string out = fmt::format("\n{:<11} {:<5} {:<7} WHAT `tw why` SAID\n", "SCENARIO", "", "RANK");
    std::size_t ran = 0, noisy = 0, found = 0, top = 0, false_alarms = 0;
    for (const auto& r : results) {
        const bool control = r.id == "control";
        // The control has no expected finding and therefore no rank; neither has a scenario whose
        // finding was missed.
        const char* rank = control || !r.found ? "-" : r.top ? "1st" : "later";
        out += fmt::format("{:<11} {:<5} {:<7} {}\n", r.id, outcome_word(r.outcome), rank, r.said);
        for (const auto& a : r.also) out += fmt::format("{:<24} also reported: {}\n", "", a);
        if (control) {
            // A noisy control is not a false alarm. The control also skips the counters below,
            // which cover induced slowdowns alone.
            if (r.outcome == Outcome::fail) ++false_alarms;
            continue;
        }
        ++ran;
        if (r.outcome == Outcome::noisy) ++noisy;
        if (r.found) ++found;
        if (r.found && r.top) ++top;
    }
    // Scenarios that could not be judged leave the denominator. With three induced slowdowns, one
    // passed and two noisy, this reads 1 of 1, and the two appear in the sentence about the
    // machine not being quiet.
    out += fmt::format("\nDetected {} of {} induced slowdowns ({} as the top explanation). False alarms on a quiet "
                       "machine: {}.\n",
                       found, ran - noisy, top, false_alarms);
    if (not_quiet) {
        out += fmt::format("The machine was not quiet (something was really using it during the control run), so {} "
                           "scenario(s) could not be judged. Close other programs and run again for a clean "
                           "result.\n",
                           noisy);
    }
    if (!not_run.empty()) {
        out += "\nNot run:\n";
        for (const auto& n : not_run) out += fmt::format("  {}: {}\n", n.id, n.reason);
    }
    out += "\nCan't be caused from software, so only covered by synthetic tests, not real ones:\n"
           "  heat/thermal throttling, battery and power-mode limits, GPU load or throttling, a slow or "
           "failing disk, machine stalls.\n";
    return out;
}

// Includes the control, so a false alarm alone makes the whole command fail.
std::size_t failed(std::span<const ScenarioResult> results) {
    return static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(), [](const auto& r) { return r.outcome == Outcome::fail; }));
}

bool is_scratch_name(std::string_view name) {
    constexpr std::string_view head = "tw-selftest-", tail = ".tmp";
    // Demands at least one character between head and tail. It also keeps the subtraction below
    // from wrapping and stops head and tail from overlapping. For tw-selftest-4021.tmp the part
    // left to check is 4021.
    if (name.size() <= head.size() + tail.size()) return false;
    if (!name.starts_with(head) || !name.ends_with(tail)) return false;
    const auto digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    return all_digits(digits);
}

// Deletes old scratch files directly inside dir and returns the bytes of those it removed.
// Problems are not reported: a folder that can't be opened gives 0, and a file that can't be
// examined or deleted is passed over.
std::uint64_t clean_leftovers(const std::filesystem::path& dir, const WallClock& now) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    std::uint64_t total = 0;
    // The error_code form of increment doesn't throw. A failed step ends the scan, and what was
    // freed until then is still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (!is_scratch_name(p.filename().native())) continue;
        // lstat: a link is never followed, a folder never qualifies.
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto written =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        const auto t = now();
        // A modification time in the future is kept as well, since its age can't be told. A file
        // 599 s old stays, one of 600 s goes.
        if (written > t || t - written < leftover_age) continue;
        // The size counts only after a successful unlink, so the message never claims space from a
        // file that is still there.
        if (::unlink(p.c_str()) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

// Says nothing when no bytes were freed. The figure is in whole MiB, rounded down.
std::optional<std::string> cleanup_message(std::uint64_t bytes) {
    if (bytes == 0) return std::nullopt;
    return fmt::format("Cleaned up {} MB of scratch files left by earlier selftest runs.\n", bytes / MiB);
}

std::string opening(bool recorder_running) {
    std::string out = "tarnwick selftest: causing real slowdowns and checking that `tw why` names them.\n"
                      "The machine will be busy for a few minutes. Close heavy programs first for a cleaner "
                      "result.\n";
    if (recorder_running) {
        out += "Note: a recorder is running, so its history will contain these test loads. They will "
               "show up in\n"
               "`tw why` for this time. Run `tw stop` first (and `tw start` after) to keep your history "
               "clean.\n";
    }
    out += "\n";
    return out;
}

}  // namespace tw::selftest
