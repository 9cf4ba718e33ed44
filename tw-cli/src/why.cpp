#include "why.h"

#include "stub.h"

namespace tw::cli {

std::expected<void, std::string> cmd_why(const std::filesystem::path&, std::string_view, std::string_view) {
    return not_available("why");
}

}  // namespace tw::cli
