#pragma once
// `tw feedback`: judge the newest `tw why` answer, summarise the verdicts, export the log.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "tw/db.h"

namespace tw::cli {

// The rows that have a verdict, in their order.
std::vector<const db::WhyLogRow*> judged_rows(std::span<const db::WhyLogRow> rows);

// One key-sorted object per row, in order.
nlohmann::json feedback_export_json(std::span<const db::WhyLogRow> rows);

// The export as printed (pretty, two-space indent); bad UTF-8 is replaced, never fatal.
std::string feedback_export_text(std::span<const db::WhyLogRow> rows);

// The counts line, then either the hint to start or the table per cause id.
std::string feedback_summary_text(std::span<const db::WhyLogRow> rows);

// The verdict lower-cased, when it is one of the three words; the refusal otherwise.
std::expected<std::string, std::string> verdict_of(std::string_view verdict);

// The note trimmed; absent when nothing is left.
std::optional<std::string> note_of(const std::optional<std::string>& note);

// The two lines printed after a verdict is stored.
std::string feedback_recorded_text(const db::WhyLogRow& row, std::string_view verdict);

std::expected<void, std::string> cmd_feedback(const std::filesystem::path& db_path, const command::Feedback& c);

}  // namespace tw::cli
