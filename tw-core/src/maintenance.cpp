#include "tw/maintenance.h"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "tw/num.h"

namespace tw::maintenance {

namespace {

using Result = std::expected<std::int64_t, std::string>;

// Runs a statement with its parameters and returns the rows it changed.
template <typename... A>
Result change(db::Connection& conn, const char* sql, const A&... args) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(args...);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return conn.changes();
}

// The time of the step-th oldest sample row that a step may delete, or absent when fewer are left.
template <typename... A>
std::expected<std::optional<std::int64_t>, std::string> step_end(db::Connection& conn, const char* sql,
                                                                 const A&... args) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(args..., step_rows - 1);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>();
    auto ts = st->column_int(0);
    if (!ts) return std::unexpected(ts.error());
    return std::optional<std::int64_t>(*ts);
}

// After a step that deleted samples: the freed pages go back to the file system, and the log is
// copied into the database so that it can start over instead of growing (without waiting for
// readers; what they still need is copied by a later step or by SQLite's own checkpoints).
std::expected<void, std::string> give_back(db::Connection& conn) {
    for (const char* sql : {"PRAGMA incremental_vacuum", "PRAGMA wal_checkpoint(PASSIVE)"}) {
        auto st = conn.prepare(sql);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->run(); !r) return std::unexpected(r.error());
    }
    return {};
}

// Deletes in steps of at most step_rows sample rows (with their program rows, by the same time
// range), each step a transaction of its own. `last` finds the end of a step after the end of the
// previous one; `samples` and `procs` delete up to that end, or to the bound once fewer rows are
// left. Stops early, with pass.finished false, when go_on says no more time is left.
struct Steps {
    const char* last;
    const char* samples;
    const char* procs;
};

Result in_steps(db::Connection& conn, const Steps& sql, std::int64_t bound, const GoOn& go_on, Pass& pass) {
    std::int64_t deleted = 0;
    const std::int64_t last_ts = sat_sub_i64(bound, 1);             // rows older than the bound go
    std::int64_t after = std::numeric_limits<std::int64_t>::min();  // the end of the previous step
    for (;;) {
        auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::deferred);
        if (!tx) return std::unexpected(tx.error());
        auto end = step_end(conn, sql.last, after, last_ts);
        if (!end) return std::unexpected(end.error());
        // Absent: the rest goes in this step, up to the bound.
        const std::int64_t until = end->value_or(last_ts);
        auto gone = change(conn, sql.samples, after, until);
        if (!gone) return std::unexpected(gone.error());
        if (auto r = change(conn, sql.procs, after, until); !r) return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
        deleted += *gone;
        if (*gone != 0) {
            if (auto r = give_back(conn); !r) return std::unexpected(r.error());
            pass.vacuumed = true;
        }
        if (!*end) return deleted;
        if (go_on && !go_on()) {
            pass.finished = false;
            return deleted;
        }
        after = until;
    }
}

// ?1 the end of the previous step (the smallest time at first), ?2 the last time this step may
// delete (the bound minus one once no end of a step is left); ?3 in `last` the rows a step takes.
// Both ends are plain ranges on `ts`, so each step searches the key instead of scanning from the
// oldest row. Thinning keeps the multiples of thin_step.
constexpr Steps retention_steps{
    "SELECT ts FROM samples WHERE ts > ?1 AND ts <= ?2 ORDER BY ts LIMIT 1 OFFSET ?3",
    "DELETE FROM samples WHERE ts > ?1 AND ts <= ?2",
    "DELETE FROM procs WHERE ts > ?1 AND ts <= ?2",
};
constexpr Steps thinning_steps{
    "SELECT ts FROM samples WHERE ts > ?1 AND ts <= ?2 AND ts % 10 != 0 ORDER BY ts LIMIT 1 OFFSET ?3",
    "DELETE FROM samples WHERE ts > ?1 AND ts <= ?2 AND ts % 10 != 0",
    "DELETE FROM procs WHERE ts > ?1 AND ts <= ?2 AND ts % 10 != 0",
};
static_assert(thin_step == 10, "the thinning statements hold the step");

}  // namespace

std::expected<Pass, std::string> run(db::Connection& conn, std::int64_t ts, std::uint32_t retention_days,
                                     const GoOn& go_on) {
    const std::int64_t cutoff = ts - static_cast<std::int64_t>(retention_days) * 86400;
    const std::int64_t thin_cutoff = ts - 86400;
    // A log that grew for a large pass is cut back to this once it starts over.
    if (auto r = conn.exec(fmt::format("PRAGMA journal_size_limit={}", log_limit_bytes)); !r) {
        return std::unexpected(r.error());
    }
    Pass pass;
    auto removed = in_steps(conn, retention_steps, cutoff, go_on, pass);
    if (!removed) return std::unexpected(removed.error());
    pass.removed = *removed;
    if (!pass.finished) return pass;
    auto thinned = in_steps(conn, thinning_steps, thin_cutoff, go_on, pass);
    if (!thinned) return std::unexpected(thinned.error());
    pass.thinned = *thinned;
    return pass;
}

}  // namespace tw::maintenance
