#pragma once
// The recorder's periodic clean-up: retention, thinning of old rows, giving freed pages back.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "tw/db.h"

namespace tw::maintenance {

struct Pass {
    std::int64_t removed = 0;  // sample rows older than the retention
    std::int64_t thinned = 0;  // sample rows older than a day, off the 10 s grid
    bool vacuumed = false;     // freed pages were given back
    bool finished = true;      // false: time ran out with rows left to delete, for the next pass
};

// Asked after each step whether the pass may take another; an empty one never stops it.
using GoOn = std::function<bool()>;

// Rows older than one day keep only the seconds that are multiples of this.
inline constexpr std::int64_t thin_step = 10;

// Sample rows deleted per step: small enough that a step needs little room in the log, so a
// nearly full disk still makes progress.
inline constexpr std::int64_t step_rows = 2000;

// The write-ahead log is cut back to this size when it starts over after a large pass.
inline constexpr std::int64_t log_limit_bytes = 4 << 20;

// One pass relative to the sample time ts: deletes rows older than retention_days, then thins
// rows older than one day to multiples of thin_step. Sample rows go in steps of step_rows, each
// with the program rows of the same times, in a transaction of its own; after a step that
// deleted sample rows the freed pages are given back (incremental vacuum) and the log is
// checkpointed without waiting. When go_on says no after a step, the pass ends there unfinished
// and a later pass goes on from the oldest rows left. A failing step is rolled back and ends the
// pass; the steps before it stay done.
std::expected<Pass, std::string> run(db::Connection& conn, std::int64_t ts, std::uint32_t retention_days,
                                     const GoOn& go_on = {});

}  // namespace tw::maintenance
