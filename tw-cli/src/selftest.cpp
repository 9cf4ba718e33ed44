#include "selftest.h"

#include "stub.h"

namespace tw::selftest {

std::expected<void, std::string> run(std::span<const std::string>, bool, bool) {
    return cli::not_available("selftest");
}

std::expected<void, std::string> worker(std::string_view, std::uint64_t, std::uint64_t) {
    return cli::not_available("selftest-worker");
}

}  // namespace tw::selftest
