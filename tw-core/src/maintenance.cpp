#include "tw/maintenance.h"

#include <optional>

namespace tw::maintenance {

namespace {

// Runs a DELETE with its two bounds and returns the rows it removed.
std::expected<std::int64_t, std::string> delete_rows(db::Connection& conn, const char* sql, std::int64_t a,
                                                     std::optional<std::int64_t> b = std::nullopt) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, a);
    if (b) st->bind(2, *b);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return conn.changes();
}

}  // namespace

std::expected<Pass, std::string> run(db::Connection& conn, std::int64_t ts, std::uint32_t retention_days) {
    const std::int64_t cutoff = ts - static_cast<std::int64_t>(retention_days) * 86400;
    const std::int64_t thin_cutoff = ts - 86400;
    Pass pass;
    {
        auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Kind::deferred);
        if (!tx) return std::unexpected(tx.error());
        auto removed = delete_rows(conn, "DELETE FROM samples WHERE ts < ?1", cutoff);
        if (!removed) return std::unexpected(removed.error());
        if (auto r = delete_rows(conn, "DELETE FROM procs WHERE ts < ?1", cutoff); !r) return std::unexpected(r.error());
        auto thinned = delete_rows(conn, "DELETE FROM samples WHERE ts < ?1 AND ts % ?2 != 0", thin_cutoff, thin_step);
        if (!thinned) return std::unexpected(thinned.error());
        if (auto r = delete_rows(conn, "DELETE FROM procs WHERE ts < ?1 AND ts % ?2 != 0", thin_cutoff, thin_step); !r)
            return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
        pass.removed = *removed;
        pass.thinned = *thinned;
    }
    // Only sample rows free enough pages to be worth it; the vacuum runs outside the transaction.
    if (pass.removed + pass.thinned != 0) {
        auto st = conn.prepare("PRAGMA incremental_vacuum");
        if (!st) return std::unexpected(st.error());
        if (auto r = st->run(); !r) return std::unexpected(r.error());
        pass.vacuumed = true;
    }
    return pass;
}

}  // namespace tw::maintenance
