#include "fix.h"

#include "stub.h"

namespace tw::fix {

std::expected<void, std::string> cmd_fix(const std::filesystem::path&, bool, bool, bool, std::span<const std::string>) {
    return cli::not_available("fix");
}

}  // namespace tw::fix
