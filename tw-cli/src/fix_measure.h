#pragma once
// The watch of the live machine that `tw fix` takes before and after its changes: the machine's
// averages and each program's, over eight one-second samples.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tw/sample.h"

namespace tw::fix {

struct Measure {
    float cpu_pct = 0;              // whole machine, percent
    float mem_pct = 0;              // memory in use, percent
    std::optional<float> freq_pct;  // clock in percent of its rated maximum, mean of the samples having it
    // Every program seen, with its CPU share (percent of the machine) and its memory (MiB), each
    // averaged over all samples (a sample without it counts 0), highest first.
    std::vector<std::pair<std::string, float>> top;
    std::vector<std::pair<std::string, double>> top_mem;

    friend bool operator==(const Measure&, const Measure&) = default;
};

// The averages of the samples, each program's taken over all of them. No samples give zeros.
Measure summarise(std::span<const Sample> samples);

// Eight samples one second apart from a sampler of its own, summarised. Takes a little over 8 s.
Measure measure();

}  // namespace tw::fix
