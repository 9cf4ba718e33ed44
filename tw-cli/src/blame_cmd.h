#pragma once
// `tw blame`: which programs cost the most over the recorded days.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "tw/blame.h"
#include "tw/db.h"
#include "tw/sample.h"

namespace tw::cli {

std::expected<void, std::string> cmd_blame(const std::filesystem::path& db_path, const command::Blame& c);

// Days of history loaded for a --days value: 1 below 2, at most 30.
std::int64_t blame_days(std::int64_t days);

// "under a minute", "75 s", "12 min", "3.5 h".
std::string short_duration_text(double seconds);

// One line of "What got heavier".
struct UsageChange {
    enum class Kind { appeared, cpu_up, memory };
    Kind kind = Kind::appeared;
    std::string name;
    double old_value = 0;  // percent or MiB; unused for appeared
    double new_value = 0;  // percent or MiB

    // 100 MiB of added memory weighs as much as one more percentage point of CPU.
    double key() const;
};

// The changes from the older part of the window to the recent one, largest key first.
std::vector<UsageChange> usage_changes(const BlameReport& recent, const BlameReport& older);

// The whole report for samples loaded up to `now`, in ascending ts order.
std::string blame_text(std::span<const Sample> samples, std::int64_t now);

// The same report read straight from the database: the days of history before `now` (as
// blame_days counts them) in one pass, without loading them. The error is the database's text.
std::expected<std::string, std::string> blame_text(db::Connection& conn, std::int64_t days, std::int64_t now);

}  // namespace tw::cli
