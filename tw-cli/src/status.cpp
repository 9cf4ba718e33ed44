#include "status.h"

#include "stub.h"

namespace tw::cli {

std::expected<void, std::string> cmd_status(const std::filesystem::path&) { return not_available("status"); }

}  // namespace tw::cli
