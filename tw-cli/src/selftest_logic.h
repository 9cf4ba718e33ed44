#pragma once
// The self-test's decisions over plain values: the scenario table, the memory sizing, judging,
// the report and the clean-up of scratch files left by earlier runs, apart from the run itself so
// they can be tested on canned inputs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw/rules.h"
#include "tw/sample.h"

namespace tw::selftest {

// The kind of load one worker makes; on its command line as "cpu", "mem" or "disk".
enum class WorkerKind { cpu, mem, disk };

std::string_view kind_text(WorkerKind k);

// One kind of worker of a scenario.
struct WorkerGroup {
    WorkerKind kind = WorkerKind::cpu;
    std::size_t count = 0;
    std::uint64_t mb = 0;  // MiB to hold; 0 for cpu and disk

    friend bool operator==(const WorkerGroup&, const WorkerGroup&) = default;
};

// True when a finding names the slowdown a scenario caused (looks at the title only).
using ExpectedTest = bool (*)(const Finding&);

// The tests of the scenario table, exact and case-sensitive on bytes.
namespace expected_titles {
bool cpu_hog(const Finding& f);
bool cpu_spike(const Finding& f);
bool disk_heavy(const Finding& f);
bool memory(const Finding& f);
}  // namespace expected_titles

struct Scenario {
    std::string id;
    std::string description;
    std::vector<WorkerGroup> workers;  // empty for the control
    std::uint64_t lead_in = 0;         // quiet seconds before the load
    std::uint64_t load = 0;            // seconds of load, also the workers' --secs
    std::uint64_t tail = 0;            // quiet seconds after the load
    ExpectedTest expected = nullptr;   // absent for the control

    std::uint64_t samples() const { return lead_in + load + tail; }
};

struct NotRun {
    std::string id;
    std::string reason;

    friend bool operator==(const NotRun&, const NotRun&) = default;
};

using Entry = std::variant<Scenario, NotRun>;

// Memory figures of the machine, as the sizing needs them (bytes).
struct MemoryFigures {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_used = 0;
};

// This machine's figures from /proc/meminfo (all 0 when it cannot be read).
MemoryFigures read_memory_figures(const std::filesystem::path& root = "/");

extern const char* const memory_skip_reason;

// The memory entry: a scenario when the machine can take it safely, else the reason it is not run.
Entry memory_entry(const MemoryFigures& m);

// The five entries in order. `read_memory` is asked only when `memory` is set.
std::vector<Entry> scenario_table(unsigned processors, bool memory, const std::function<MemoryFigures()>& read_memory);

// Logical processors online, 2 when the system reports none.
unsigned processor_count();

enum class Outcome { pass, fail, noisy };

struct ScenarioResult {
    std::string id;
    std::string said;
    std::vector<std::string> also;
    bool found = false;
    bool top = false;
    Outcome outcome = Outcome::fail;

    friend bool operator==(const ScenarioResult&, const ScenarioResult&) = default;
};

// The "what it saw" line.
std::string describe_seen(std::span<const Sample> samples);

// Busy by the control's quietness test: CPU, memory or disk clearly in use.
bool machine_busy(std::span<const Sample> samples);

// Judges one scenario's findings (in the engine's order) against what it expected.
ScenarioResult judge(const Scenario& s, std::span<const Sample> samples, std::span<const Finding> findings);

// The result of a scenario whose recording could not be stored or read back.
ScenarioResult storage_error(const std::string& id, const std::string& error);

// Applies the not-quiet carry-over: the control sets the flag, later failures become noisy.
void carry_over(ScenarioResult& r, bool& not_quiet);

// "pass", "FAIL" or "noisy", for the progress line.
std::string_view progress_word(Outcome o);

// The report table, counts, notes and closing lines.
std::string report(std::span<const ScenarioResult> results, std::span<const NotRun> not_run, bool not_quiet);

// How many results failed, the control included.
std::size_t failed(std::span<const ScenarioResult> results);

// --- Clean-up of scratch files left by earlier runs ---

// "tw-selftest-<digits>.tmp", exactly.
bool is_scratch_name(std::string_view name);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Deletes scratch files in `dir` last written at least 10 minutes before `now` (read per entry);
// returns the bytes deleted. An unlistable folder gives 0; a listing error stops there.
std::uint64_t clean_leftovers(const std::filesystem::path& dir, const WallClock& now);

// The line printed after the clean-up, absent when nothing was freed.
std::optional<std::string> cleanup_message(std::uint64_t bytes);

// The opening lines.
std::string opening(bool recorder_running);

}  // namespace tw::selftest
