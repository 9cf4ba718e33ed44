#include "install.h"

#include "stub.h"

namespace tw::cli {

std::expected<void, std::string> cmd_install(const std::filesystem::path&, bool, bool) {
    return not_available("install");
}

std::expected<void, std::string> cmd_uninstall(const std::filesystem::path&, bool) {
    return not_available("uninstall");
}

}  // namespace tw::cli
