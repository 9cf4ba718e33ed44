#pragma once
// `tw bench`: the recorder's own cost on this machine.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "cli.h"

namespace tw::cli {

std::expected<void, std::string> cmd_bench(const command::Bench& c);

// Seconds measured for a --secs value: 2 when it is below 3.
std::uint64_t bench_secs(std::uint64_t secs);

struct BenchFigures {
    std::size_t samples = 0;
    double average_ms = 0;
    double worst_ms = 0;  // never below 0
};

BenchFigures bench_figures(std::span<const std::chrono::nanoseconds> timings);

// "Samples taken", work per sample, CPU share at one sample a second, resident memory.
std::string bench_report_text(const BenchFigures& f, std::uint64_t resident_bytes);

// Files in the shared temporary folder, each created new (O_EXCL, O_NOFOLLOW, mode 0600) so that
// nobody else's file or link is ever opened in their place. Only the files created here are
// deleted, in creation order, when the value goes.
class ScratchFiles {
public:
    ScratchFiles() = default;
    ScratchFiles(const ScratchFiles&) = delete;
    ScratchFiles& operator=(const ScratchFiles&) = delete;
    ~ScratchFiles();

    // The error is "can't create {}: {}" with the path and the system's text.
    std::expected<void, std::string> create(const std::filesystem::path& path);

private:
    std::vector<std::filesystem::path> created_;
};

}  // namespace tw::cli
