#pragma once
// Explaining a stretch of the recording: its samples, loaded with their programs, judged by the
// rules against the best clock ever recorded with the default thresholds, and the answer logged
// so that the user's verdict can land on it. `tw why` and the window both explain this way.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw/db.h"
#include "tw/rules.h"
#include "tw/sample.h"

namespace tw::explain {

// The findings for samples already loaded (oldest first, with their programs), best first;
// none for no samples.
std::vector<Finding> findings(std::span<const Sample> samples, std::uint32_t best_mhz);

// Logs the answer: the findings' titles in order, asked at asked_at_s for [from_s, to_s].
// Returns the new row's id.
db::Result<std::int64_t> log_answer(db::Connection& conn, std::int64_t asked_at_s, std::int64_t from_s,
                                    std::int64_t to_s, std::span<const Finding> found);

// One explained stretch.
struct Stretch {
    std::size_t sample_count = 0;   // 0: nothing was recorded then
    std::vector<Finding> findings;  // best first; empty with no samples or no cause found
    db::SampleSpan recorded;        // the whole recording; read only when sample_count is 0
    // The answer's row in the log, for its verdict; absent when nothing was logged or the write
    // failed.
    std::optional<std::int64_t> logged_id;
    std::optional<std::string> log_error;  // why the write failed, when it did
};

// Loads [from_s, to_s] (both ends included) with programs. With samples: reads the best clock,
// explains them and logs the answer as asked at asked_at_s; a failed log write is not an error,
// the answer matters more. Without samples: reads what the whole recording spans instead and
// logs nothing. The error is the failing query's own text.
db::Result<Stretch> stretch(db::Connection& conn, std::int64_t from_s, std::int64_t to_s, std::int64_t asked_at_s);

// The same on a connection opened for this call (db::open_named: its error names the file).
db::Result<Stretch> stretch(const std::filesystem::path& db_path, std::int64_t from_s, std::int64_t to_s,
                            std::int64_t asked_at_s);

}  // namespace tw::explain
