#pragma once
// `tw selftest` and the load-making `tw selftest-worker` children it starts.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tw::selftest {

std::expected<void, std::string> run(std::span<const std::string> only, bool memory, bool recorder_running);

std::expected<void, std::string> worker(std::string_view kind, std::uint64_t secs, std::uint64_t mb);

}  // namespace tw::selftest
