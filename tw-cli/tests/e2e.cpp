#include "e2e.h"

#include <utility>

namespace tw::test {

std::filesystem::path tw_exe() { return TW_EXE; }

RunResult run_tw(const Sandbox& sb, const std::vector<std::string>& args, RunOptions opts) {
    return run_in(sb, tw_exe(), args, std::move(opts));
}

RunResult run_tw(const Sandbox& sb, const std::filesystem::path& exe, const std::vector<std::string>& args,
                 RunOptions opts) {
    return run_in(sb, exe, args, std::move(opts));
}

}  // namespace tw::test
