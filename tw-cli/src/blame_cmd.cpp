#include "blame_cmd.h"

#include "stub.h"

namespace tw::cli {

std::expected<void, std::string> cmd_blame(const std::filesystem::path&, std::int64_t) {
    return not_available("blame");
}

}  // namespace tw::cli
