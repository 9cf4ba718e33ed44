#include "update.h"

#include "stub.h"

namespace tw::update {

std::expected<void, std::string> cmd_update(const std::filesystem::path&, bool) { return cli::not_available("update"); }

}  // namespace tw::update
