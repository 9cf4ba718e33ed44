#pragma once
// The recorder's periodic clean-up: retention, thinning of old rows, giving freed pages back.

#include <cstdint>
#include <expected>
#include <string>

#include "tw/db.h"

namespace tw::maintenance {

struct Pass {
    std::int64_t removed = 0;  // sample rows older than the retention
    std::int64_t thinned = 0;  // sample rows older than a day, off the 10 s grid
    bool vacuumed = false;     // freed pages were given back
};

// Rows older than one day keep only the seconds that are multiples of this.
inline constexpr std::int64_t thin_step = 10;

// One pass relative to the sample time ts: deletes rows older than retention_days, thins rows
// older than one day to multiples of thin_step, both tables in one transaction, then runs the
// incremental vacuum when sample rows went. On failure the transaction is rolled back.
std::expected<Pass, std::string> run(db::Connection& conn, std::int64_t ts, std::uint32_t retention_days);

}  // namespace tw::maintenance
