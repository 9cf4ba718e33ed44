#include "tw/text.h"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

namespace tw {

std::optional<std::tm> local_time(std::int64_t ts) {
    const auto t = static_cast<std::time_t>(ts);
    std::tm tm{};
    if (static_cast<std::int64_t>(t) != ts || localtime_r(&t, &tm) == nullptr) return std::nullopt;
    return tm;
}

std::string_view weekday_name(int tm_wday) {
    static constexpr std::string_view names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    if (tm_wday < 0 || tm_wday > 6) return {};
    return names[tm_wday];
}

std::string day_time_text(std::int64_t ts) {
    const auto tm = local_time(ts);
    const std::string_view day = tm ? weekday_name(tm->tm_wday) : std::string_view();
    if (day.empty()) return fmt::format("{}", ts);
    return fmt::format("{} {:02}:{:02}:{:02}", day, tm->tm_hour, tm->tm_min, tm->tm_sec);
}

std::string errno_text(int err) { return std::generic_category().message(err); }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", errno_text(err), err); }

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string size_text(std::uint64_t b) {
    const double d = static_cast<double>(b);
    if (b >= 1'000'000'000ULL) return fmt::format("{:.1f} GB", d / 1073741824.0);
    if (b >= 1'000'000ULL) return fmt::format("{:.0f} MB", d / 1048576.0);
    return fmt::format("{:.0f} KB", d / 1024.0);
}

}  // namespace tw
