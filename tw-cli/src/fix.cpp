#include "fix.h"

#include "stub.h"

namespace tw::fix {

std::expected<void, std::string> run(const std::filesystem::path&, bool, bool, bool, std::span<const std::string>) {
    return cli::not_available("fix");
}

}  // namespace tw::fix
