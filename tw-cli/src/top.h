#pragma once
// `tw top`: the biggest programs right now.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "tw/sample.h"

namespace tw::cli {

std::expected<void, std::string> cmd_top(const command::Top& c);

// Programs kept per category by the sampler for `rows` shown rows: 3 x max(rows, 1), saturating.
std::size_t top_keep(std::size_t rows);

// The programs in table order: CPU descending (total order of floats), then memory descending;
// stable otherwise.
std::vector<ProcSample> top_order(std::span<const ProcSample> procs);

// One screen: the summary line, the sensor line and the table of the first `rows` programs.
std::string top_text(const Sample& sample, std::size_t rows);

// Writes top_text to standard output.
void print_top(const Sample& sample, std::size_t rows);

}  // namespace tw::cli
