#include "tw/db.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tw/fd.h"
#include "tw/files.h"
#include "tw/num.h"
#include "tw/version.h"

namespace tw::db {

using sqlite::Statement;
using sqlite::Transaction;

namespace {

// The columns every sample has had from the first release on, ahead of the sensor columns in
// each statement that names every column.
constexpr std::string_view base_columns = "ts,cpu,mem_used,mem_total,swap_used,mhz,disk";
constexpr int base_column_count = 1 + static_cast<int>(std::ranges::count(base_columns, ','));

// Calls f with each entry of sensor_columns, in order.
template <typename F>
constexpr void for_each_sensor_column(F&& f) {
    std::apply([&](const auto&... c) { (f(c), ...); }, sensor_columns);
}

// Calls f with each entry in order until it returns false; false when it did.
template <typename F>
constexpr bool each_sensor_column_while(F&& f) {
    return std::apply([&](const auto&... c) { return (f(c) && ...); }, sensor_columns);
}

// What the schema and the statements need of each entry, as a plain list.
struct ColumnText {
    const char* name;
    const char* sql_type;
};
constexpr auto sensor_column_texts = std::apply(
    [](const auto&... c) {
        return std::array<ColumnText, sizeof...(c)>{ColumnText{c.name, c.sql_type}...};
    },
    sensor_columns);

template <typename T>
constexpr bool is_valid(const SensorColumn<T>& c) {
    if constexpr (std::is_same_v<T, float>) return c.scale > 0;
    return c.scale == 1;  // only a reading in float is scaled
}
static_assert(std::apply([](const auto&... c) { return (is_valid(c) && ...); }, sensor_columns));

// The entry that stores field; not finding it fails the compilation.
template <typename T>
constexpr const SensorColumn<T>& sensor_column(std::optional<T> SensorReading::*field) {
    const SensorColumn<T>* found = nullptr;
    for_each_sensor_column([&]<typename U>(const SensorColumn<U>& c) {
        if constexpr (std::is_same_v<U, T>) {
            if (c.field == field) found = &c;
        }
    });
    return *found;
}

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

// ---- statements that name sensor columns, made from sensor_columns at compile time ----

constexpr std::string decimal(int v) {
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>('0' + v % 10));
        v /= 10;
    } while (v > 0);
    return out;
}

// Every column of samples, base columns first, as a statement names them.
constexpr std::string every_sample_column() {
    std::string out(base_columns);
    for (const auto& c : sensor_column_texts) out += std::string(",") + c.name;
    return out;
}

constexpr std::string make_insert_sample_sql() {
    std::string params = "?1";
    const int count = base_column_count + static_cast<int>(sensor_column_texts.size());
    for (int i = 2; i <= count; ++i) params += ",?" + decimal(i);
    return "INSERT OR REPLACE INTO samples (" + every_sample_column() + ") VALUES (" + params + ")";
}

constexpr std::string make_window_sql() {
    return "SELECT " + every_sample_column() + " FROM samples WHERE ts BETWEEN ?1 AND ?2 ORDER BY ts";
}

// What the blame report reads of a sample's sensors.
constexpr const auto& blame_temp = sensor_column(&SensorReading::temp);
constexpr const auto& blame_ac = sensor_column(&SensorReading::ac);

constexpr std::string make_blame_window_sql() {
    return std::string("SELECT ts,cpu,") + blame_temp.name + "," + blame_ac.name +
           " FROM samples WHERE ts BETWEEN ?1 AND ?2 ORDER BY ts";
}

// The text a function makes, kept as a constant with a terminating NUL.
template <std::size_t N>
struct FixedText {
    std::array<char, N + 1> chars{};
};

template <std::string (*make)()>
constexpr auto fixed_text() {
    FixedText<make().size()> out;
    const std::string text = make();
    std::copy(text.begin(), text.end(), out.chars.begin());
    return out;
}

constexpr auto insert_sample_text = fixed_text<make_insert_sample_sql>();
constexpr auto window_text = fixed_text<make_window_sql>();
constexpr auto blame_window_text = fixed_text<make_blame_window_sql>();
constexpr const char* insert_sample_sql = insert_sample_text.chars.data();
constexpr const char* window_sql = window_text.chars.data();
constexpr const char* blame_window_sql = blame_window_text.chars.data();

constexpr const char* delete_procs_sql = "DELETE FROM procs WHERE ts=?1";
constexpr const char* insert_proc_sql = "INSERT OR REPLACE INTO procs VALUES (?1,?2,?3,?4,?5,?6)";
constexpr const char* window_procs_sql =
    "SELECT ts,name,n,cpu,disk,mem FROM procs WHERE ts BETWEEN ?1 AND ?2 ORDER BY ts";
constexpr const char* blame_procs_sql = "SELECT ts,name,cpu,mem FROM procs WHERE ts BETWEEN ?1 AND ?2 ORDER BY ts";

// What "PRAGMA auto_vacuum" reads for INCREMENTAL.
constexpr std::int64_t incremental_vacuum = 2;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t kib = std::uint64_t{1} << 10;

// ---- conversions between in-memory values and stored integers ----

// Scaled in 32-bit float, rounded half away from zero, saturated (NaN gives 0).
std::int64_t scaled(float v, float factor) { return round_cast<std::int64_t>(v * factor); }

float unscaled(std::int64_t v, float factor) { return static_cast<float>(v) / factor; }

// A negative stored size reads as 0 and a huge one saturates, so nothing wraps.
std::uint64_t size_of(std::int64_t v, std::uint64_t unit) { return sat_mul(non_negative(v), unit); }

template <typename U>
U low_bits(std::int64_t v) {
    return static_cast<U>(non_negative(v));
}

// A sensor reading as its column stores it.
template <typename T>
std::optional<std::int64_t> stored(const SensorColumn<T>& c, const SensorReading& r) {
    const std::optional<T>& v = r.*c.field;
    if (!v) return std::nullopt;
    if constexpr (std::is_same_v<T, float>) {
        return scaled(*v, c.scale);
    } else if constexpr (std::is_same_v<T, bool>) {
        return *v ? 1 : 0;
    } else if constexpr (std::is_same_v<T, GpuThrottleBits>) {
        return v->bits;
    } else {
        static_assert(std::is_same_v<T, std::uint8_t>, "a new kind of reading needs its stored form here");
        return *v;
    }
}

// A stored sensor value read back; a negative whole number or bit set reads as 0.
template <typename T>
std::optional<T> read_back(const SensorColumn<T>& c, std::optional<std::int64_t> v) {
    if (!v) return std::nullopt;
    if constexpr (std::is_same_v<T, float>) {
        return unscaled(*v, c.scale);
    } else if constexpr (std::is_same_v<T, bool>) {
        return *v != 0;
    } else if constexpr (std::is_same_v<T, GpuThrottleBits>) {
        return GpuThrottleBits{low_bits<std::uint8_t>(*v)};
    } else {
        static_assert(std::is_same_v<T, std::uint8_t>, "a new kind of reading needs its reading back here");
        return low_bits<std::uint8_t>(*v);
    }
}

// ---- small query helpers ----

template <typename T>
std::unexpected<std::string> fail(std::expected<T, std::string>& r) {
    return std::unexpected(std::move(r.error()));
}

template <typename T>
Result<void> into(Result<T> value, T& out) {
    if (!value) return fail(value);
    out = std::move(*value);
    return {};
}

Result<void> read_column(const Statement& st, int i, std::int64_t& out) { return into(st.column_int(i), out); }
Result<void> read_column(const Statement& st, int i, std::optional<std::int64_t>& out) {
    return into(st.column_opt_int(i), out);
}
Result<void> read_column(const Statement& st, int i, std::string& out) { return into(st.column_text(i), out); }
// The text in place, valid until the statement moves on.
Result<void> read_column(const Statement& st, int i, std::string_view& out) {
    return into(st.column_text_view(i), out);
}
Result<void> read_column(const Statement& st, int i, std::optional<std::string>& out) {
    return into(st.column_opt_text(i), out);
}

// Reads the row's columns from `first` on into the fields, in order; the first fault is the error.
template <typename... T>
Result<void> read_columns(const Statement& st, int first, T&... out) {
    Result<void> r;
    int i = first;
    (void)((r = read_column(st, i++, out)).has_value() && ...);
    return r;
}

// Steps through the rows, adding what `read` makes of each to `out`.
template <typename T, typename Read>
Result<void> read_rows(Statement& st, std::vector<T>& out, Read read) {
    for (;;) {
        auto row = st.step();
        if (!row) return fail(row);
        if (!*row) return {};
        auto value = read(st);
        if (!value) return fail(value);
        out.push_back(std::move(*value));
    }
}

// The first row's first column of a one-row query, NULL as absent.
Result<std::optional<std::int64_t>> query_opt_int(Connection& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) return fail(st);
    auto row = st->step();
    if (!row) return fail(row);
    if (!*row) return std::optional<std::int64_t>();
    return st->column_opt_int(0);
}

Result<std::int64_t> user_version(Connection& db) {
    auto v = query_opt_int(db, "PRAGMA user_version");
    if (!v) return fail(v);
    return v->value_or(0);
}

// The sensor columns from `first` on, in the order of sensor_columns; the first fault is the error.
Result<void> read_sensors(const Statement& st, int first, SensorReading& out) {
    Result<void> r;
    int i = first;
    each_sensor_column_while([&](const auto& c) {
        auto v = st.column_opt_int(i++);
        if (!v) {
            r = fail(v);
            return false;
        }
        out.*c.field = read_back(c, *v);
        return true;
    });
    return r;
}

// Every field but the programs, which are left as they are.
Result<void> read_sample(const Statement& st, Sample& s) {
    std::int64_t ts = 0, cpu = 0, mem_used = 0, mem_total = 0, swap_used = 0, mhz = 0, disk = 0;
    if (auto r = read_columns(st, 0, ts, cpu, mem_used, mem_total, swap_used, mhz, disk); !r) return fail(r);
    SensorReading sensors;
    if (auto r = read_sensors(st, base_column_count, sensors); !r) return fail(r);
    s.ts = ts;
    s.cpu = unscaled(cpu, 10.0f);
    s.mem_used = size_of(mem_used, mib);
    s.mem_total = size_of(mem_total, mib);
    s.swap_used = size_of(swap_used, mib);
    s.mhz = low_bits<std::uint32_t>(mhz);
    s.disk = size_of(disk, kib);
    s.sensors = sensors;
    return {};
}

Result<void> read_proc(const Statement& st, ProcSample& p) {
    std::string_view name;
    std::int64_t n = 0, cpu = 0, disk = 0, mem = 0;
    if (auto r = read_columns(st, 1, name, n, cpu, disk, mem); !r) return fail(r);
    p.name.assign(name);  // in the room the name had
    p.n = low_bits<std::uint32_t>(n);
    p.cpu = unscaled(cpu, 10.0f);
    p.disk = size_of(disk, kib);
    p.mem = size_of(mem, mib);
    return {};
}

// Only what the blame report uses; the other fields are never touched.
Result<void> read_blame_sample(const Statement& st, Sample& s) {
    std::int64_t ts = 0, cpu = 0;
    std::optional<std::int64_t> temp, ac;
    if (auto r = read_columns(st, 0, ts, cpu, temp, ac); !r) return fail(r);
    s.ts = ts;
    s.cpu = unscaled(cpu, 10.0f);
    s.sensors.*blame_temp.field = read_back(blame_temp, temp);
    s.sensors.*blame_ac.field = read_back(blame_ac, ac);
    return {};
}

Result<void> read_blame_proc(const Statement& st, ProcSample& p) {
    std::string_view name;
    std::int64_t cpu = 0, mem = 0;
    if (auto r = read_columns(st, 1, name, cpu, mem); !r) return fail(r);
    p.name.assign(name);
    p.cpu = unscaled(cpu, 10.0f);
    p.mem = size_of(mem, mib);
    return {};
}

// The statements of a window and how their rows become samples and programs.
struct WindowReader {
    const char* samples_sql;
    const char* procs_sql;
    Result<void> (*sample)(const Statement&, Sample&);
    Result<void> (*proc)(const Statement&, ProcSample&);
};

constexpr WindowReader every_column{window_sql, window_procs_sql, read_sample, read_proc};
constexpr WindowReader blame_columns{blame_window_sql, blame_procs_sql, read_blame_sample, read_blame_proc};

// Both cursors go forward together: each sample takes the program rows of its second, rows of a
// second without a sample are dropped, and the first row past the sample waits for the next.
Result<void> scan_window(Connection& db, const WindowReader& reader, std::int64_t from_ts, std::int64_t to_ts,
                         bool with_programs, const std::function<void(const Sample&)>& visit) {
    auto st = db.prepare_cached(reader.samples_sql);
    if (!st) return fail(st);
    st->bind_all(from_ts, to_ts);
    std::optional<sqlite::CachedStatement> procs;
    if (with_programs) {
        auto p = db.prepare_cached(reader.procs_sql);
        if (!p) return fail(p);
        procs.emplace(std::move(*p));
        procs->bind_all(from_ts, to_ts);
    }
    bool procs_done = !with_programs;
    bool row_waiting = false;
    std::int64_t row_ts = 0;
    auto next_row = [&]() -> Result<void> {
        auto row = procs->step();
        if (!row) return fail(row);
        if (!*row) {
            procs_done = true;
            return {};
        }
        if (auto r = read_column(*procs, 0, row_ts); !r) return fail(r);
        row_waiting = true;
        return {};
    };

    Sample s;  // reused, so that its program list keeps its room from sample to sample
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row);
        if (!*row) break;
        if (auto r = reader.sample(*st, s); !r) return fail(r);
        std::size_t n = 0;
        while (!procs_done) {
            if (!row_waiting) {
                if (auto r = next_row(); !r) return fail(r);
                continue;
            }
            if (row_ts > s.ts) break;
            row_waiting = false;
            if (row_ts < s.ts) continue;
            if (n == s.procs.size()) s.procs.emplace_back();
            if (auto r = reader.proc(*procs, s.procs[n]); !r) return fail(r);
            ++n;
        }
        s.procs.resize(n);
        visit(s);
    }
    // The rows after the last sample are read all the same, as a failing one fails the window.
    while (!procs_done) {
        if (auto r = next_row(); !r) return fail(r);
    }
    return {};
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
    std::string titles;
    if (auto r = read_columns(st, 0, w.id, w.ts, w.from_ts, w.to_ts, titles, w.version, w.verdict, w.note); !r) {
        return fail(r);
    }
    w.titles = split_titles(titles);
    return w;
}

Result<void> insert_one(Statement& ins, Statement& del, Statement& insp, const Sample& s) {
    ins.bind_all(s.ts, scaled(s.cpu, 10.0f), s.mem_used >> 20, s.mem_total >> 20, s.swap_used >> 20, s.mhz,
                 s.disk >> 10);
    int i = base_column_count;
    for_each_sensor_column([&](const auto& c) { ins.bind(++i, stored(c, s.sensors)); });
    if (auto done = ins.run(); !done) return fail(done);
    // A second written again must not keep programs of the sample it replaces.
    if (auto done = del.bind(1, s.ts).run(); !done) return fail(done);
    for (const auto& p : s.procs) {
        insp.bind_all(s.ts, p.name, p.n, scaled(p.cpu, 10.0f), p.disk >> 10, p.mem >> 20);
        if (auto done = insp.run(); !done) return fail(done);
    }
    return {};
}

// Entering WAL mode turns a read lock into an exclusive one, which SQLite does not wait for
// (two connections could wait on each other), so a new file opened by two processes at once can
// answer busy at once. That answer is retried until the busy time-out has passed.
Result<void> set_wal(Connection& db) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    auto st = db.prepare("PRAGMA journal_mode=WAL");
    if (!st) return fail(st);
    for (;;) {
        auto row = st->step();
        if (row) {
            if (*row) (void)st->column_opt_text(0);  // the resulting mode; ":memory:" keeps its own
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

// The best clock is asked on every answer; with this index it is a lookup, not a scan of the
// table. Created once, for new files and for files of earlier builds; a file that already has
// it is not written to. A newer schema is left as it is, and a failure (a read-only file, a full
// disk) costs only speed, as every query reads the same without the index.
void add_indexes(Connection& db) {
    auto have = query_opt_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='samples_mhz'");
    if (!have || have->value_or(0) != 0) return;
    auto v = user_version(db);
    if (!v || *v != schema_version) return;
    (void)db.exec("CREATE INDEX IF NOT EXISTS samples_mhz ON samples(mhz)");
}

// Names SQLite does not take as a file path: URIs, its in-memory database and a private temporary one.
bool is_file_name(const std::string& name) { return !name.starts_with("file:") && name != ":memory:" && !name.empty(); }

}  // namespace

Result<Connection> open(const std::filesystem::path& path) {
    const std::string name = path.string();
    if (is_file_name(name)) {
        const auto parent = path.parent_path();
        if (!parent.empty()) (void)files::create_private_folders(parent);  // open reports a missing folder
        // SQLite would create the file readable by everyone, and its -wal and -shm like it; a new
        // file is made here first, private. It exists already for all but the first open.
        const Fd created(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // One of ours that an earlier build left open to others is made private before SQLite
        // opens it, so the -wal and -shm it makes from now on follow it; those already there too.
        // Opened without waiting, so a FIFO planted at the path cannot hang us.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const Fd fd(::open((name + suffix).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat st {};
            if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0700);
        }
    }
    auto db = Connection::open(name);
    if (!db) return fail(db);
    if (auto set = db->set_busy_timeout(busy_timeout_ms); !set) return fail(set);
    return setup(std::move(*db));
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
    if (auto done = db.set_busy_timeout(busy_timeout_ms); !done) return fail(done);
    // Setting it rewrites the file's first page even when nothing changes, so a current file is
    // left alone: reading must work on a full disk, on a file we may only read, and while the
    // recorder holds the write lock. Only a new file still takes the setting.
    auto vacuum = query_opt_int(db, "PRAGMA auto_vacuum");
    if (!vacuum) return fail(vacuum);
    if (*vacuum != incremental_vacuum) {
        if (auto done = db.exec("PRAGMA auto_vacuum=INCREMENTAL"); !done) return fail(done);
    }
    if (auto done = set_wal(db); !done) return fail(done);
    if (auto done = db.exec(tables_sql); !done) return fail(done);
    if (auto done = migrate(db); !done) return fail(done);
    add_indexes(db);
    return db;
}

Result<void> migrate(Connection& db) {
    // Checked once without a lock, so that opening a current file never waits for writers.
    auto v0 = user_version(db);
    if (!v0) return fail(v0);
    if (*v0 >= schema_version) return {};

    // Two connections may find a new file at once; the write lock lets only one upgrade it.
    auto tx = Transaction::begin(db, Transaction::Kind::immediate);
    if (!tx) return fail(tx);
    auto v = user_version(db);
    if (!v) return fail(v);
    if (*v >= schema_version) return tx->commit();

    std::vector<std::string> have;
    {
        auto st = db.prepare("SELECT name FROM pragma_table_info('samples')");
        if (!st) return fail(st);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row);
            if (!*row) break;
            auto name = st->column_text(0);
            if (!name) return fail(name);
            have.push_back(std::move(*name));
        }
    }
    for (const auto& col : sensor_column_texts) {
        if (std::find(have.begin(), have.end(), col.name) != have.end()) continue;
        auto added = db.exec(fmt::format("ALTER TABLE samples ADD COLUMN {} {}", col.name, col.sql_type));
        if (!added) {
            (void)tx->commit();  // the columns added so far stay; the next open goes on from there
            return fail(added);
        }
    }
    if (auto set = db.exec(fmt::format("PRAGMA user_version = {}", schema_version)); !set) return fail(set);
    return tx->commit();
}

Result<void> insert_samples(Connection& db, std::span<const Sample> samples) {
    auto tx = Transaction::begin(db);
    if (!tx) return fail(tx);
    if (!samples.empty()) {
        auto ins = db.prepare_cached(insert_sample_sql);
        if (!ins) return fail(ins);
        auto del = db.prepare_cached(delete_procs_sql);
        if (!del) return fail(del);
        auto insp = db.prepare_cached(insert_proc_sql);
        if (!insp) return fail(insp);
        for (const auto& s : samples) {
            if (auto done = insert_one(*ins, *del, *insp, s); !done) return fail(done);
        }
    }
    return tx->commit();
}

Result<std::vector<Sample>> load_window(Connection& db, std::int64_t from_ts, std::int64_t to_ts, bool with_programs) {
    std::vector<Sample> out;
    auto read =
        scan_window(db, every_column, from_ts, to_ts, with_programs, [&](const Sample& s) { out.push_back(s); });
    if (!read) return fail(read);
    return out;
}

Result<void> scan_window(Connection& db, std::int64_t from_ts, std::int64_t to_ts,
                         const std::function<void(const Sample&)>& visit) {
    return scan_window(db, every_column, from_ts, to_ts, false, visit);
}

Result<void> scan_blame_window(Connection& db, std::int64_t from_ts, std::int64_t to_ts,
                               const std::function<void(const Sample&)>& visit) {
    return scan_window(db, blame_columns, from_ts, to_ts, true, visit);
}

Result<SampleSpan> sample_span(Connection& db) {
    SampleSpan span;
    {
        // Each part on its own is a lookup (the count comes from the smallest b-tree, the ends from
        // the row ids); asked together in one plain SELECT they would be a scan of every row.
        auto st = db.prepare("SELECT (SELECT COUNT(*) FROM samples), (SELECT MIN(ts) FROM samples), "
                             "(SELECT MAX(ts) FROM samples)");
        if (!st) return fail(st);
        auto row = st->step();
        if (!row) return fail(row);
        if (*row) {
            if (auto r = read_columns(*st, 0, span.count, span.first_ts, span.last_ts); !r) return fail(r);
        }
    }
    auto best = best_mhz(db);
    if (!best) return fail(best);
    span.best_mhz = *best;
    return span;
}

Result<RowsThrough> rows_through(Connection& db, std::int64_t ts_max) {
    // As in sample_span, each part on its own is a lookup.
    auto st = db.prepare_cached("SELECT (SELECT COUNT(*) FROM samples) - (SELECT COUNT(*) FROM samples WHERE ts > ?1), "
                                "(SELECT ts FROM samples WHERE ts <= ?1 ORDER BY ts DESC LIMIT 1)");
    if (!st) return fail(st);
    st->bind_all(ts_max);
    auto row = st->step();
    if (!row) return fail(row);
    RowsThrough out;
    if (*row) {
        if (auto r = read_columns(*st, 0, out.count, out.newest_ts); !r) return fail(r);
    }
    return out;
}

Result<std::uint32_t> best_mhz(Connection& db) {
    auto v = query_opt_int(db, "SELECT MAX(mhz) FROM samples");
    if (!v) return fail(v);
    return *v ? low_bits<std::uint32_t>(**v) : 0u;
}

Result<std::int64_t> log_why(Connection& db, std::int64_t ts, std::int64_t from_ts, std::int64_t to_ts,
                             std::span<const std::string> titles) {
    const std::string joined = fmt::format("{}", fmt::join(titles, "\n"));
    auto st = db.prepare("INSERT INTO why_log (ts, from_ts, to_ts, titles, version) "
                         "VALUES (?1,?2,?3,?4,?5)");
    if (!st) return fail(st);
    st->bind_all(ts, from_ts, to_ts, joined, tw::version);
    if (auto done = st->run(); !done) return fail(done);
    return db.last_insert_rowid();
}

// The columns of a logged answer in the order why_row reads them.
constexpr std::string_view why_select = "SELECT id,ts,from_ts,to_ts,titles,version,verdict,note FROM why_log";

Result<std::optional<WhyLogRow>> set_verdict(Connection& db, std::int64_t id, std::string_view verdict,
                                             std::optional<std::string_view> note) {
    {
        auto st = db.prepare("UPDATE why_log SET verdict=?1, note=?2 WHERE id=?3");
        if (!st) return fail(st);
        st->bind_all(verdict, note, id);
        if (auto done = st->run(); !done) return fail(done);
    }
    if (db.changes() == 0) return std::optional<WhyLogRow>();
    auto st = db.prepare(fmt::format("{} WHERE id=?1", why_select));
    if (!st) return fail(st);
    st->bind_all(id);
    std::vector<WhyLogRow> rows;
    if (auto read = read_rows(*st, rows, why_row); !read) return fail(read);
    if (rows.empty()) return std::optional<WhyLogRow>();
    return std::optional<WhyLogRow>(std::move(rows.front()));
}

Result<std::optional<WhyLogRow>> set_last_verdict(Connection& db, std::string_view verdict,
                                                  std::optional<std::string_view> note) {
    auto last = query_opt_int(db, "SELECT MAX(id) FROM why_log");
    if (!last) return fail(last);
    if (!*last) return std::optional<WhyLogRow>();
    return set_verdict(db, **last, verdict, note);
}

Result<std::vector<WhyLogRow>> why_log_rows(Connection& db) {
    auto st = db.prepare(fmt::format("{} ORDER BY id", why_select));
    if (!st) return fail(st);
    std::vector<WhyLogRow> out;
    if (auto read = read_rows(*st, out, why_row); !read) return fail(read);
    return out;
}

}  // namespace tw::db
