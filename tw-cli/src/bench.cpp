#include "bench.h"

#include "stub.h"

namespace tw::cli {

std::expected<void, std::string> cmd_bench(std::uint64_t) { return not_available("bench"); }

}  // namespace tw::cli
