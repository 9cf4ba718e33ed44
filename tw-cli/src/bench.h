#pragma once
// `tw bench`: the recorder's own cost on this machine.

#include <cstdint>
#include <expected>
#include <string>

namespace tw::cli {

std::expected<void, std::string> cmd_bench(std::uint64_t secs);

}  // namespace tw::cli
