#include "fix_power.h"

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fix_wording.h"
#include "tw/process.h"
#include "tw/text.h"
#include "tw/unicode.h"

namespace tw::fix {

std::optional<PowerScheme> scheme_of_profile(std::string_view profile) {
    for (const auto& s : power_schemes) {
        if (s.profile == profile) return s;
    }
    return std::nullopt;
}

std::optional<PowerScheme> scheme_of_guid(std::string_view guid) {
    for (const auto& s : power_schemes) {
        if (iequals_ascii(s.guid, guid)) return s;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> run_power_tool(const std::vector<std::string>& args,
                                                       std::string_view search_path) {
    auto couldnt_run = [](int err) {
        return std::unexpected(fmt::format(fmt::runtime(text(Wording::couldnt_run_power_tool)), os_error_text(err)));
    };
    const auto exe = process::find_program(power_tool, search_path);
    if (!exe) return couldnt_run(ENOENT);
    const auto r = process::run(*exe, args);
    if (!r) return couldnt_run(r.error());
    if (!r->succeeded()) return std::unexpected(std::string(unicode::trim(unicode::valid_utf8(r->err))));
    return unicode::valid_utf8(r->out);
}

std::expected<std::string, std::string> powercfg(std::span<const std::string> args, std::string_view search_path) {
    if (args.size() == 1 && args[0] == "/getactivescheme") {
        auto out = run_power_tool({"get"}, search_path);
        if (!out) return out;
        const std::string profile(unicode::trim(*out));
        const auto scheme = scheme_of_profile(profile);
        if (!scheme)
            return std::unexpected(fmt::format("{} reports an unknown power profile: {}", power_tool, profile));
        return fmt::format("Power Scheme GUID: {}  ({})\n", scheme->guid, scheme->name);
    }
    if (args.size() == 2 && args[0] == "/setactive") {
        const auto scheme = scheme_of_guid(args[1]);
        if (!scheme) return std::unexpected(fmt::format("no power profile stands for the power scheme {}", args[1]));
        return run_power_tool({"set", std::string(scheme->profile)}, search_path);
    }
    return std::unexpected(fmt::format("unsupported power-configuration request: {}", fmt::join(args, " ")));
}

}  // namespace tw::fix
