// CPU cost of one sample on this machine, with the process table filled to about 200 processes.

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "tw/sampler.h"
#include "tw/text.h"

// POSIX leaves it to the program to declare this; it is handed on to the children started below.
extern char** environ;

namespace {

// Each process has a directory in /proc named by its number, so a leading digit is enough to tell
// them from the other entries. The result is 0 if /proc cannot be opened.
int count_processes() {
    int n = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            if (tw::is_digit(e->d_name[0])) ++n;
        }
        ::closedir(d);
    }
    return n;
}

// Idle `sleep` children that make the process table as large as a desktop's.
class Sleepers {
public:
    // Starts only what is lacking: with 150 processes running and a target of 200, it adds 50. The
    // first failed start ends the loop, so the target may be missed. The children end by
    // themselves after 600 s, even if the destructor never runs.
    explicit Sleepers(int target) {
        char arg0[] = "sleep";
        char arg1[] = "600";
        char* argv[] = {arg0, arg1, nullptr};
        for (int i = count_processes(); i < target; ++i) {
            pid_t pid = 0;
            if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) break;
            pids_.push_back(pid);
        }
    }
    // All are killed first and then waited for, so the waits overlap. Without waitpid the dead
    // children would stay in /proc as zombies and be counted by the next benchmark.
    ~Sleepers() {
        for (pid_t p : pids_) ::kill(p, SIGKILL);
        for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

void BM_SamplerSample(benchmark::State& state) {
    Sleepers sleepers(static_cast<int>(state.range(0)));
    tw::Sampler sampler(5);
    std::int64_t ts = 0;
    for (auto _ : state) {
        // A made-up time that rises by one per call, so each sample looks a second later than the
        // last however fast the loop runs.
        auto s = sampler.sample(++ts);
        benchmark::DoNotOptimize(s);
    }
    // Counted while the sleepers are still alive, to show the table size really reached.
    state.counters["processes"] = count_processes();
}
// Measures the CPU time of the whole process, all its threads included, and not just that of the
// thread running the loop.
BENCHMARK(BM_SamplerSample)->Arg(200)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The parts of a sample, to see where its time goes.
void BM_RefreshProcesses(benchmark::State& state) {
    Sleepers sleepers(static_cast<int>(state.range(0)));
    tw::platform::SystemInfo info;
    // Done once before the loop, so the timed part holds the process refresh alone.
    info.refresh_processors();
    for (auto _ : state) {
        info.refresh_processes();
        benchmark::DoNotOptimize(info.processes().data());
    }
    state.counters["processes"] = static_cast<double>(info.processes().size());
}
BENCHMARK(BM_RefreshProcesses)->Arg(200)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_RefreshProcessorsAndMemory(benchmark::State& state) {
    tw::platform::SystemInfo info;
    for (auto _ : state) {
        info.refresh_processors();
        info.refresh_memory();
        benchmark::DoNotOptimize(info.cpu_usage());
    }
}
BENCHMARK(BM_RefreshProcessorsAndMemory)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_SensorsRead(benchmark::State& state) {
    // Opened once outside the loop; only the repeated reads are timed.
    auto sensors = tw::Sensors::open();
    for (auto _ : state) {
        auto r = sensors.read();
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SensorsRead)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
