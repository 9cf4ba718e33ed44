#include "tw/db.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tw/num.h"
#include "tw/version.h"

namespace tw::db {

using sqlite::Statement;
using sqlite::Transaction;

namespace {

// The sensor columns arrived after the first release; migrate adds them in this order.
constexpr std::array<const char*, 12> sensor_columns = {
    "ac", "batt", "saver", "temp", "fpct", "gpu", "gtemp", "gthr", "dq", "dlat", "pgo", "dbusy"};

constexpr const char* tables_sql = R"(PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS samples (
    ts        INTEGER PRIMARY KEY,
    cpu       INTEGER NOT NULL, -- percent x10
    mem_used  INTEGER NOT NULL, -- MiB
    mem_total INTEGER NOT NULL, -- MiB
    swap_used INTEGER NOT NULL, -- MiB
    mhz       INTEGER NOT NULL,
    disk      INTEGER NOT NULL  -- KiB/s
);
CREATE TABLE IF NOT EXISTS procs (
    ts   INTEGER NOT NULL,
    name TEXT NOT NULL,
    n    INTEGER NOT NULL,
    cpu  INTEGER NOT NULL, -- percent x10
    disk INTEGER NOT NULL, -- KiB/s
    mem  INTEGER NOT NULL, -- MiB
    PRIMARY KEY (ts, name)
) WITHOUT ROWID;
-- Every `tw why` result, so the user can say whether it was right.
CREATE TABLE IF NOT EXISTS why_log (
    id      INTEGER PRIMARY KEY,
    ts      INTEGER NOT NULL,
    from_ts INTEGER NOT NULL,
    to_ts   INTEGER NOT NULL,
    titles  TEXT NOT NULL, -- one finding title per line, best first
    version TEXT NOT NULL,
    verdict TEXT,          -- right | partly | wrong
    note    TEXT
);)";

constexpr const char* insert_sample_sql =
    "INSERT OR REPLACE INTO samples (ts,cpu,mem_used,mem_total,swap_used,mhz,disk,ac,batt,saver,"
    "temp,fpct,gpu,gtemp,gthr,dq,dlat,pgo,dbusy) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19)";
constexpr const char* delete_procs_sql = "DELETE FROM procs WHERE ts=?1";
constexpr const char* insert_proc_sql = "INSERT OR REPLACE INTO procs VALUES (?1,?2,?3,?4,?5,?6)";
constexpr const char* window_sql =
    "SELECT ts,cpu,mem_used,mem_total,swap_used,mhz,disk,ac,batt,saver,temp,fpct,gpu,gtemp,gthr,"
    "dq,dlat,pgo,dbusy FROM samples WHERE ts BETWEEN ?1 AND ?2 ORDER BY ts";
constexpr const char* window_procs_sql =
    "SELECT ts,name,n,cpu,disk,mem FROM procs WHERE ts BETWEEN ?1 AND ?2 ORDER BY ts";

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t kib = std::uint64_t{1} << 10;

// ---- conversions between in-memory values and stored integers ----

// Scaled in 32-bit float, rounded half away from zero, saturated (NaN gives 0).
std::int64_t scaled(float v, float factor) { return round_cast<std::int64_t>(v * factor); }

std::optional<std::int64_t> scaled(std::optional<float> v, float factor) {
    if (!v) return std::nullopt;
    return scaled(*v, factor);
}

std::optional<std::int64_t> flag(std::optional<bool> v) {
    if (!v) return std::nullopt;
    return *v ? 1 : 0;
}

float unscaled(std::int64_t v, float factor) { return static_cast<float>(v) / factor; }

std::optional<float> unscaled(std::optional<std::int64_t> v, float factor) {
    if (!v) return std::nullopt;
    return unscaled(*v, factor);
}

// A negative stored size reads as 0 and a huge one saturates, so nothing wraps.
std::uint64_t size_of(std::int64_t v, std::uint64_t unit) { return sat_mul(non_negative(v), unit); }

template <typename U>
U low_bits(std::int64_t v) {
    return static_cast<U>(non_negative(v));
}

// ---- small query helpers ----

template <typename T>
std::unexpected<std::string> fail(std::expected<T, std::string>& r) {
    return std::unexpected(std::move(r.error()));
}

#define TRY(var, expr)                          \
    auto var##_r = (expr);                      \
    if (!var##_r) return fail(var##_r);         \
    auto var = std::move(*var##_r)

#define TRY_VOID(expr)                          \
    do {                                        \
        auto r_ = (expr);                       \
        if (!r_) return fail(r_);               \
    } while (0)

// The first row's first column of a one-row query, NULL as absent.
Result<std::optional<std::int64_t>> query_opt_int(Connection& db, std::string_view sql) {
    TRY(st, db.prepare(sql));
    TRY(row, st.step());
    if (!row) return std::optional<std::int64_t>();
    return st.column_opt_int(0);
}

Result<std::int64_t> user_version(Connection& db) {
    TRY(v, query_opt_int(db, "PRAGMA user_version"));
    return v.value_or(0);
}

Result<Sample> sample_from_row(const Statement& st) {
    Sample s;
    TRY(ts, st.column_int(0));
    TRY(cpu, st.column_int(1));
    TRY(mem_used, st.column_int(2));
    TRY(mem_total, st.column_int(3));
    TRY(swap_used, st.column_int(4));
    TRY(mhz, st.column_int(5));
    TRY(disk, st.column_int(6));
    std::array<std::optional<std::int64_t>, 12> o;
    for (int i = 0; i < 12; ++i) {
        TRY(v, st.column_opt_int(7 + i));
        o[static_cast<std::size_t>(i)] = v;
    }
    s.ts = ts;
    s.cpu = unscaled(cpu, 10.0f);
    s.mem_used = size_of(mem_used, mib);
    s.mem_total = size_of(mem_total, mib);
    s.swap_used = size_of(swap_used, mib);
    s.mhz = low_bits<std::uint32_t>(mhz);
    s.disk = size_of(disk, kib);
    auto& r = s.sensors;
    if (o[0]) r.ac = *o[0] != 0;
    if (o[1]) r.batt = low_bits<std::uint8_t>(*o[1]);
    if (o[2]) r.saver = *o[2] != 0;
    r.temp = unscaled(o[3], 10.0f);
    r.fpct = unscaled(o[4], 10.0f);
    r.gpu = unscaled(o[5], 10.0f);
    r.gtemp = unscaled(o[6], 10.0f);
    if (o[7]) r.gthr = GpuThrottleBits{low_bits<std::uint8_t>(*o[7])};
    r.dq = unscaled(o[8], 100.0f);
    r.dlat = unscaled(o[9], 10.0f);
    r.pgo = unscaled(o[10], 1.0f);
    r.dbusy = unscaled(o[11], 10.0f);
    return s;
}

Result<ProcSample> proc_from_row(const Statement& st) {
    TRY(name, st.column_text(1));
    TRY(n, st.column_int(2));
    TRY(cpu, st.column_int(3));
    TRY(disk, st.column_int(4));
    TRY(mem, st.column_int(5));
    return ProcSample{std::move(name), low_bits<std::uint32_t>(n), unscaled(cpu, 10.0f),
                      size_of(disk, kib), size_of(mem, mib)};
}

std::vector<std::string> split_titles(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        const auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

Result<WhyLogRow> why_row(const Statement& st) {
    WhyLogRow w;
    TRY(id, st.column_int(0));
    TRY(ts, st.column_int(1));
    TRY(from_ts, st.column_int(2));
    TRY(to_ts, st.column_int(3));
    TRY(titles, st.column_text(4));
    TRY(version, st.column_text(5));
    TRY(verdict, st.column_opt_text(6));
    TRY(note, st.column_opt_text(7));
    w.id = id;
    w.ts = ts;
    w.from_ts = from_ts;
    w.to_ts = to_ts;
    w.titles = split_titles(titles);
    w.version = std::move(version);
    w.verdict = std::move(verdict);
    w.note = std::move(note);
    return w;
}

Result<void> insert_one(Statement& ins, Statement& del, Statement& insp, const Sample& s) {
    const auto& r = s.sensors;
    std::optional<std::int64_t> batt, gthr;
    if (r.batt) batt = *r.batt;
    if (r.gthr) gthr = r.gthr->bits;
    ins.bind_all(s.ts, scaled(s.cpu, 10.0f), s.mem_used >> 20, s.mem_total >> 20, s.swap_used >> 20,
                 s.mhz, s.disk >> 10, flag(r.ac), batt, flag(r.saver), scaled(r.temp, 10.0f),
                 scaled(r.fpct, 10.0f), scaled(r.gpu, 10.0f), scaled(r.gtemp, 10.0f), gthr,
                 scaled(r.dq, 100.0f), scaled(r.dlat, 10.0f), scaled(r.pgo, 1.0f),
                 scaled(r.dbusy, 10.0f));
    TRY_VOID(ins.run());
    // A second written again must not keep programs of the sample it replaces.
    TRY_VOID(del.bind(1, s.ts).run());
    for (const auto& p : s.procs) {
        insp.bind_all(s.ts, p.name, p.n, scaled(p.cpu, 10.0f), p.disk >> 10, p.mem >> 20);
        TRY_VOID(insp.run());
    }
    return {};
}

// Entering WAL mode turns a read lock into an exclusive one, which SQLite does not wait for
// (two connections could wait on each other), so a new file opened by two processes at once can
// answer busy at once. That answer is retried until the busy time-out has passed.
Result<void> set_wal(Connection& db) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    TRY(st, db.prepare("PRAGMA journal_mode=WAL"));
    for (;;) {
        auto row = st.step();
        if (row) {
            if (*row) (void)st.column_opt_text(0);  // the resulting mode; ":memory:" keeps its own
            return {};
        }
        if ((db.error_code() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            return fail(row);
        }
        unsigned char r = 0;
        sqlite3_randomness(1, &r);  // unequal pauses, so two openers do not meet again
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + r % 16));
    }
}

bool is_uri(const std::string& name) { return name.starts_with("file:"); }

}  // namespace

Result<Connection> open(const std::filesystem::path& path) {
    const std::string name = path.string();
    if (!is_uri(name)) {
        const auto parent = path.parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);  // open reports a missing folder
        }
    }
    TRY(db, Connection::open(name));
    TRY_VOID(db.set_busy_timeout(busy_timeout_ms));
    return setup(std::move(db));
}

std::string open_error_text(const std::filesystem::path& path, std::string_view error) {
    return fmt::format("can't open database {}: {}", path.string(), error);
}

Result<Connection> open_named(const std::filesystem::path& path) {
    auto db = open(path);
    if (!db) return std::unexpected(open_error_text(path, db.error()));
    return db;
}

Result<Connection> setup(Connection db) {
    TRY_VOID(db.set_busy_timeout(busy_timeout_ms));
    TRY_VOID(db.exec("PRAGMA auto_vacuum=INCREMENTAL"));
    TRY_VOID(set_wal(db));
    TRY_VOID(db.exec(tables_sql));
    TRY_VOID(migrate(db));
    return db;
}

Result<void> migrate(Connection& db) {
    // Checked once without a lock, so that opening a current file never waits for writers.
    TRY(v0, user_version(db));
    if (v0 >= schema_version) return {};

    // Two connections may find a new file at once; the write lock lets only one upgrade it.
    TRY(tx, Transaction::begin(db, Transaction::Kind::immediate));
    TRY(v, user_version(db));
    if (v >= schema_version) return tx.commit();

    std::vector<std::string> have;
    {
        TRY(st, db.prepare("SELECT name FROM pragma_table_info('samples')"));
        for (;;) {
            TRY(row, st.step());
            if (!row) break;
            TRY(name, st.column_text(0));
            have.push_back(std::move(name));
        }
    }
    for (const char* col : sensor_columns) {
        if (std::find(have.begin(), have.end(), col) != have.end()) continue;
        auto added = db.exec(fmt::format("ALTER TABLE samples ADD COLUMN {} INTEGER", col));
        if (!added) {
            (void)tx.commit();  // the columns added so far stay; the next open goes on from there
            return fail(added);
        }
    }
    TRY_VOID(db.exec(fmt::format("PRAGMA user_version = {}", schema_version)));
    return tx.commit();
}

Result<void> insert_samples(Connection& db, std::span<const Sample> samples) {
    TRY(tx, Transaction::begin(db));
    if (!samples.empty()) {
        TRY(ins, db.prepare_cached(insert_sample_sql));
        TRY(del, db.prepare_cached(delete_procs_sql));
        TRY(insp, db.prepare_cached(insert_proc_sql));
        for (const auto& s : samples) TRY_VOID(insert_one(ins, del, insp, s));
    }
    return tx.commit();
}

Result<std::vector<Sample>> load_window(Connection& db, std::int64_t from_ts, std::int64_t to_ts,
                                        bool with_programs) {
    std::vector<Sample> out;
    {
        TRY(st, db.prepare_cached(window_sql));
        st.bind_all(from_ts, to_ts);
        for (;;) {
            TRY(row, st.step());
            if (!row) break;
            TRY(s, sample_from_row(st));
            out.push_back(std::move(s));
        }
    }
    if (!with_programs) return out;

    TRY(st, db.prepare_cached(window_procs_sql));
    st.bind_all(from_ts, to_ts);
    std::size_t cur = 0;
    for (;;) {
        TRY(row, st.step());
        if (!row) break;
        TRY(ts, st.column_int(0));
        while (cur < out.size() && out[cur].ts < ts) ++cur;
        if (cur == out.size() || out[cur].ts > ts) continue;  // no sample for this row
        TRY(p, proc_from_row(st));
        out[cur].procs.push_back(std::move(p));
    }
    return out;
}

Result<SampleSpan> sample_span(Connection& db) {
    SampleSpan span;
    {
        TRY(st, db.prepare("SELECT COUNT(*), MIN(ts), MAX(ts) FROM samples"));
        TRY(row, st.step());
        if (row) {
            TRY(count, st.column_int(0));
            TRY(first, st.column_opt_int(1));
            TRY(last, st.column_opt_int(2));
            span.count = count;
            span.first_ts = first;
            span.last_ts = last;
        }
    }
    TRY(best, best_mhz(db));
    span.best_mhz = best;
    return span;
}

Result<std::uint32_t> best_mhz(Connection& db) {
    TRY(v, query_opt_int(db, "SELECT MAX(mhz) FROM samples"));
    return v ? low_bits<std::uint32_t>(*v) : 0u;
}

Result<std::int64_t> log_why(Connection& db, std::int64_t ts, std::int64_t from_ts,
                             std::int64_t to_ts, std::span<const std::string> titles) {
    std::string joined;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        if (i) joined += '\n';
        joined += titles[i];
    }
    TRY(st, db.prepare("INSERT INTO why_log (ts, from_ts, to_ts, titles, version) "
                       "VALUES (?1,?2,?3,?4,?5)"));
    st.bind_all(ts, from_ts, to_ts, joined, tw::version);
    TRY_VOID(st.run());
    return db.last_insert_rowid();
}

Result<std::optional<WhyLogRow>> set_last_verdict(Connection& db, std::string_view verdict,
                                                  std::optional<std::string_view> note) {
    TRY(id, query_opt_int(db, "SELECT MAX(id) FROM why_log"));
    if (!id) return std::optional<WhyLogRow>();
    {
        TRY(st, db.prepare("UPDATE why_log SET verdict=?1, note=?2 WHERE id=?3"));
        st.bind_all(verdict, note, *id);
        TRY_VOID(st.run());
    }
    TRY(rows, why_log_rows(db));
    for (auto& r : rows) {
        if (r.id == *id) return std::optional<WhyLogRow>(std::move(r));
    }
    return std::optional<WhyLogRow>();
}

Result<std::vector<WhyLogRow>> why_log_rows(Connection& db) {
    TRY(st, db.prepare("SELECT id,ts,from_ts,to_ts,titles,version,verdict,note FROM why_log ORDER BY id"));
    std::vector<WhyLogRow> out;
    for (;;) {
        TRY(row, st.step());
        if (!row) break;
        TRY(w, why_row(st));
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace tw::db
