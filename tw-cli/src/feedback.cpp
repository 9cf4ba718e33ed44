#include "feedback.h"

#include "stub.h"

namespace tw::cli {

std::expected<void, std::string> cmd_feedback(const std::filesystem::path&, const std::optional<std::string>&,
                                              const std::optional<std::string>&, bool, bool) {
    return not_available("feedback");
}

}  // namespace tw::cli
