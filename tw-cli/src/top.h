#pragma once
// `tw top`: the biggest programs right now.

#include <cstddef>
#include <expected>
#include <string>

namespace tw::cli {

std::expected<void, std::string> cmd_top(std::size_t n, bool watch);

}  // namespace tw::cli
