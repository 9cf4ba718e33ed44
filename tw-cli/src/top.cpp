#include "top.h"

#include "stub.h"

namespace tw::cli {

std::expected<void, std::string> cmd_top(std::size_t, bool) { return not_available("top"); }

}  // namespace tw::cli
