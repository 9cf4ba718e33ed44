#pragma once
// `tw sensors`: which sensors work on this machine.

#include <expected>
#include <string>

namespace tw::cli {

std::expected<void, std::string> cmd_sensors();

}  // namespace tw::cli
