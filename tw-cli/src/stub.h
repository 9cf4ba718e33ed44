#pragma once
// The answer of a command whose body is not part of this build.

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tw::cli {

inline std::unexpected<std::string> not_available(std::string_view command) {
    return std::unexpected(fmt::format("`{}` is not available in this build yet", command));
}

}  // namespace tw::cli
