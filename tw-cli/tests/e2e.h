#pragma once
// Running the built `tw` from tests, in a sandbox that stands in for the user's home.

#include <filesystem>
#include <string>
#include <vector>

#include "child.h"

namespace tw::test {

// The `tw` built with these tests.
std::filesystem::path tw_exe();

// Runs `exe` (the built `tw` by default) in the sandbox's environment; opts.env is applied on
// top of it, so a test can also remove one of the five variables.
RunResult run_tw(const Sandbox& sb, const std::vector<std::string>& args, RunOptions opts = {});
RunResult run_tw(const Sandbox& sb, const std::filesystem::path& exe, const std::vector<std::string>& args,
                 RunOptions opts = {});

}  // namespace tw::test
