#include "fix_power.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "tw/process.h"
#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::fix {

namespace {

// The tool's standard output (invalid UTF-8 replaced).
std::expected<std::string, std::string> run_power_tool(const std::vector<std::string>& args,
                                                       std::string_view search_path) {
    auto couldnt_run = [](int err) {
        return std::unexpected(fmt::format("couldn't run {}: {}", power_tool, os_error_text(err)));
    };
    const auto exe = process::find_program(power_tool, search_path);
    if (!exe) return couldnt_run(ENOENT);
    const auto r = process::run(*exe, args);
    if (!r) return couldnt_run(r.error());
    if (!r->succeeded()) return std::unexpected(std::string(unicode::trim(unicode::valid_utf8(r->err))));
    return unicode::valid_utf8(r->out);
}

}  // namespace

std::expected<std::string, std::string> active_profile(std::string_view search_path) {
    auto out = run_power_tool({"get"}, search_path);
    if (!out) return out;
    return std::string(unicode::trim(*out));
}

std::expected<void, std::string> set_profile(std::string_view profile, std::string_view search_path) {
    // The name may come from the history file; only a profile's name reaches the tool.
    if (std::find(power_profiles.begin(), power_profiles.end(), profile) == power_profiles.end()) {
        return std::unexpected(fmt::format("there is no power profile named {}", profile));
    }
    if (auto r = run_power_tool({"set", std::string(profile)}, search_path); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace tw::fix
