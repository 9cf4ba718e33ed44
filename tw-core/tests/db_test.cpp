/*
 * Tests the storage layer on real SQLite files and in-memory databases, from schema setup and file
 * modes through conversions, inserts and reads to verdicts and lookups. Tests that need an old or
 * odd file build it through raw(), which skips setup, then open it with tw::db::open and compare
 * what comes back. The inner scopes matter: a Connection closed at a brace releases the file, and
 * for a WAL database the last close also folds the log into the main file. Tests that look at the
 * -wal and -shm files therefore keep a connection open.
 */
#include "tw/db.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "tw/version.h"

namespace fs = std::filesystem;
using tw::ProcSample;
using tw::Sample;
using tw::db::Connection;

namespace {

using tw::test::TempDir;

// ADD_FAILURE doesn't stop the test, but value() on a failed open throws, so the test ends there
// instead of running on without a database.
Connection open_ok(const fs::path& p) {
    auto db = tw::db::open(p);
    if (!db) ADD_FAILURE() << "open " << p << ": " << db.error();
    return std::move(db.value());
}

// Opens without setup: tables, version and settings stay as found. It serves to build older files
// and to inspect a file without upgrading it.
Connection raw(const fs::path& p) {
    auto db = Connection::open(p.string());
    if (!db) ADD_FAILURE() << db.error();
    return std::move(db.value());
}

// Only a failed prepare is reported. A failed step, an empty result, a NULL and an unreadable
// column all come back as nullopt, so comparing with a number fails on each of them.
std::optional<std::int64_t> q_int(Connection& db, const std::string& sql) {
    auto st = db.prepare(sql);
    if (!st) {
        ADD_FAILURE() << sql << ": " << st.error();
        return std::nullopt;
    }
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_opt_int(0).value_or(std::nullopt);
}

// Errors, missing rows and NULL come back as distinct texts, so a failed comparison shows which of
// them happened.
std::string q_text(Connection& db, const std::string& sql) {
    auto st = db.prepare(sql);
    if (!st) return "error: " + st.error();
    auto row = st->step();
    if (!row || !*row) return "";
    return st->column_opt_text(0).value_or(std::nullopt).value_or("NULL");
}

// Columns come in table order. ALTER TABLE appends, so the order also shows which columns an
// upgrade added.
std::vector<std::string> columns(Connection& db, const char* table) {
    std::vector<std::string> out;
    auto st = db.prepare(fmt::format("SELECT name FROM pragma_table_info('{}')", table));
    while (st && st->step().value_or(false)) out.push_back(*st->column_text(0));
    return out;
}

std::string schema_text(Connection& db) {
    std::string out;
    auto st = db.prepare("SELECT name, sql FROM sqlite_master ORDER BY name");
    while (st && st->step().value_or(false)) {
        // SQLite keeps NULL as the sql of the indexes it makes by itself, hence the empty default.
        out += *st->column_text(0) + ": " + st->column_opt_text(1).value().value_or("") + "\n";
    }
    return out;
}

// The result lets callers wrap this in ASSERT_TRUE and stop when a fixture can't be built.
bool exec_ok(Connection& db, const std::string& sql) {
    auto r = db.exec(sql);
    if (!r) ADD_FAILURE() << sql << ": " << r.error();
    return r.has_value();
}

const std::vector<std::string> base_columns = {"ts", "cpu", "mem_used", "mem_total", "swap_used", "mhz", "disk"};
// The order counts: a new table declares the sensor columns in this order and an upgrade adds them
// in it.
const std::vector<std::string> sensor_columns = {"ac",    "batt", "saver", "temp", "fpct", "gpu",
                                                 "gtemp", "gthr", "dq",    "dlat", "pgo",  "dbusy"};

std::vector<std::string> all_columns() {
    auto v = base_columns;
    v.insert(v.end(), sensor_columns.begin(), sensor_columns.end());
    return v;
}

// The samples table as the first release created it.
constexpr const char* old_samples_sql =
    "CREATE TABLE samples (ts INTEGER PRIMARY KEY, cpu INTEGER NOT NULL, mem_used INTEGER NOT NULL, "
    "mem_total INTEGER NOT NULL, swap_used INTEGER NOT NULL, mhz INTEGER NOT NULL, disk INTEGER NOT NULL";

// The values are ones that storage keeps exactly: whole MiB for memory and a whole CPU percentage.
// A sample can thus be compared with == after a round trip.
Sample sample_at(std::int64_t ts, std::vector<ProcSample> procs = {}) {
    Sample s;
    s.ts = ts;
    s.cpu = 10;
    s.mem_used = std::uint64_t{4} << 20;
    s.mem_total = std::uint64_t{16} << 20;
    s.mhz = 2000;
    s.procs = std::move(procs);
    return s;
}

// One MiB is the smallest memory size that is not stored as 0.
ProcSample prog(const char* name, float cpu = 1) { return ProcSample{name, 1, cpu, 0, std::uint64_t{1} << 20}; }

// Sorted, so that tests comparing names don't depend on the order in which program rows are read.
std::vector<std::string> names(const Sample& s) {
    std::vector<std::string> v;
    for (const auto& p : s.procs) v.push_back(p.name);
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::int64_t> times(const std::vector<Sample>& v) {
    std::vector<std::int64_t> out;
    for (const auto& s : v) out.push_back(s.ts);
    return out;
}

// ---- schema ----

TEST(DbSchema, NewFileGetsTablesSettingsAndVersion) {
    TempDir tmp;
    const auto path = tmp.path() / "deep" / "er" / "tw.db";  // missing folders are created
    std::string first_schema;
    {
        Connection db = open_ok(path);
        EXPECT_EQ(columns(db, "samples"), all_columns());
        EXPECT_EQ(columns(db, "procs"), (std::vector<std::string>{"ts", "name", "n", "cpu", "disk", "mem"}));
        EXPECT_EQ(columns(db, "why_log"),
                  (std::vector<std::string>{"id", "ts", "from_ts", "to_ts", "titles", "version", "verdict", "note"}));
        // An AUTOINCREMENT key would fail this too, as SQLite then adds a table named
        // sqlite_sequence.
        EXPECT_EQ(q_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 3);
        // The check that follows this one expects 0 for ts, because a key declared just INTEGER
        // PRIMARY KEY carries no NOT NULL clause.
        EXPECT_EQ(q_int(db, "SELECT COUNT(*) FROM pragma_table_info('samples') WHERE type != 'INTEGER'"), 0);
        // The first seven are required, the sensor columns nullable.
        EXPECT_EQ(q_text(db, "SELECT group_concat(\"notnull\", '') FROM pragma_table_info('samples')"),
                  "0111111000000000000");
        EXPECT_TRUE(q_text(db, "SELECT sql FROM sqlite_master WHERE name='procs'").ends_with(") WITHOUT ROWID"));
        // SQLite stores the CREATE statement as written, comments included, so the comment on
        // verdict is part of the schema text in each new file.
        EXPECT_NE(q_text(db, "SELECT sql FROM sqlite_master WHERE name='why_log'")
                      .find("verdict TEXT,          -- right | partly | wrong"),
                  std::string::npos);
        EXPECT_EQ(q_int(db, "PRAGMA user_version"), 3);
        EXPECT_EQ(q_text(db, "PRAGMA journal_mode"), "wal");
        // 2 is incremental vacuum. SQLite takes a change to this mode only before the first table
        // exists, or with a full VACUUM, so setup has to set it early.
        EXPECT_EQ(q_int(db, "PRAGMA auto_vacuum"), 2);
        // 1 is NORMAL. This setting belongs to the connection and not to the file, so it has to be
        // read on one that setup has prepared.
        EXPECT_EQ(q_int(db, "PRAGMA synchronous"), 1);
        first_schema = schema_text(db);
    }
    Connection db = raw(path);
    // SQLite raises schema_version whenever the schema changes. The same number after a second
    // open shows that no table, column or index was created again.
    const auto cookie = q_int(db, "PRAGMA schema_version");
    {
        Connection again = open_ok(path);
        EXPECT_EQ(q_int(again, "PRAGMA user_version"), 3);
    }
    EXPECT_EQ(q_int(db, "PRAGMA schema_version"), cookie);
    EXPECT_EQ(schema_text(db), first_schema);
}

TEST(DbSchema, OlderFilesGainTheMissingSensorColumns) {
    struct Case {
        const char* what;
        std::int64_t version;
        const char* extra_columns;  // appended to the old statement
        std::vector<std::string> want;
        std::int64_t want_version;
    };
    // The two columns already there stay in front and the missing ones follow. As ac and batt also
    // head sensor_columns, the result equals all_columns().
    const std::vector<std::string> later_order = [] {
        auto v = base_columns;
        v.insert(v.end(), {"ac", "batt"});
        for (std::size_t i = 2; i < sensor_columns.size(); ++i) v.push_back(sensor_columns[i]);
        return v;
    }();
    // The version decides whether columns are added: below 3 the missing ones are, at 3 a gap is
    // left alone, and at 7 neither the columns nor the version are touched.
    const Case cases[] = {
        {"version 0", 0, "", all_columns(), 3},
        {"version 1", 1, "", all_columns(), 3},
        {"version 2", 2, "", all_columns(), 3},
        {"version 2 with two sensor columns already", 2, ", ac INTEGER, batt INTEGER", later_order, 3},
        {"version 3 lacking one column is not repaired", 3, ", ac INTEGER",
         [] {
             auto v = base_columns;
             v.push_back("ac");
             return v;
         }(),
         3},
        {"a newer schema is used as it is", 7, "", base_columns, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const auto path = tmp.path() / "old.db";
        {
            Connection db = raw(path);
            // old_samples_sql ends before its closing parenthesis so that extra columns can be
            // appended here.
            ASSERT_TRUE(exec_ok(db, std::string(old_samples_sql) + c.extra_columns + ")"));
            ASSERT_TRUE(exec_ok(db, fmt::format("PRAGMA user_version = {}", c.version)));
            // These are stored units: cpu 123 is 12.3 %, memory is in MiB and disk in KiB/s, as
            // the checks below expect.
            ASSERT_TRUE(exec_ok(db, "INSERT INTO samples (ts,cpu,mem_used,mem_total,swap_used,mhz,disk) "
                                    "VALUES (100, 123, 2, 8, 1, 2400, 3)"));
        }
        Connection db = open_ok(path);
        EXPECT_EQ(columns(db, "samples"), c.want);
        EXPECT_EQ(q_int(db, "PRAGMA user_version"), c.want_version);
        auto w = tw::db::load_window(db, 0, 1000, true);
        // 7 base and 12 sensor columns make the complete table, the only shape load_window can
        // read.
        if (c.want.size() == 19) {
            ASSERT_TRUE(w.has_value()) << w.error();
            ASSERT_EQ(w->size(), 1u);
            const Sample& s = (*w)[0];
            EXPECT_EQ(s.cpu, 12.3f);
            EXPECT_EQ(s.mem_used, std::uint64_t{2} << 20);
            EXPECT_EQ(s.disk, 3u * 1024);
            EXPECT_EQ(s.sensors, tw::SensorReading{});  // every sensor absent
        } else {
            // Queries that name a missing column fail.
            ASSERT_FALSE(w.has_value());
            // Only the prefix is compared, since the first column found missing differs between
            // the cases.
            EXPECT_EQ(w.error().rfind("no such column: ", 0), 0u) << w.error();
        }
    }
}

TEST(DbSchema, FailedUpgradeKeepsColumnsAddedSoFarAndTheOldVersion) {
    TempDir tmp;
    const auto path = tmp.path() / "odd.db";
    {
        Connection db = raw(path);
        // SQLite names are case-blind, so an upper-case GPU column blocks adding gpu.
        ASSERT_TRUE(exec_ok(db, std::string(old_samples_sql) + ", GPU INTEGER)"));
    }
    auto db = tw::db::open(path);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error(), "duplicate column name: gpu");

    Connection check = raw(path);
    auto want = base_columns;
    want.push_back("GPU");
    // gpu comes right after fpct in sensor_columns, so the five columns before it were added and
    // the seven from gpu on were not.
    want.insert(want.end(), {"ac", "batt", "saver", "temp", "fpct"});
    EXPECT_EQ(columns(check, "samples"), want);
    // With the version still 0, the next open again takes this for a file to upgrade.
    EXPECT_EQ(q_int(check, "PRAGMA user_version"), 0);
    EXPECT_FALSE(check.in_transaction());
}

TEST(DbSchema, MemoryDatabasePassesSetup) {
    auto raw_db = Connection::open(":memory:");
    ASSERT_TRUE(raw_db.has_value());
    auto db = tw::db::setup(std::move(*raw_db));
    ASSERT_TRUE(db.has_value()) << db.error();
    // An in-memory database can't use WAL and answers "memory" when asked for it, so setup must
    // not insist on "wal".
    EXPECT_EQ(q_text(*db, "PRAGMA journal_mode"), "memory");
    EXPECT_EQ(q_int(*db, "PRAGMA user_version"), 3);
    EXPECT_EQ(columns(*db, "samples"), all_columns());
    ASSERT_TRUE(tw::db::insert_samples(*db, std::vector{sample_at(1, {prog("a")})}).has_value());
    // value() and at() throw if the read fails or finds no sample, which also fails the test.
    EXPECT_EQ(tw::db::load_window(*db, 0, 10, true).value().at(0).procs.size(), 1u);
}

// Reading must work where writing cannot: a current file is opened without a single write.
TEST(DbSchema, ACurrentFileIsOpenedWithoutAWrite) {
    TempDir tmp;
    const auto path = tmp.path() / "tw.db";
    { Connection db = open_ok(path); }
    // The connection above is closed, so its log has been folded into this file and the bytes are
    // complete.
    const std::string before = tw::test::read_file(path);
    ASSERT_FALSE(before.empty());
    {
        // With mode=ro SQLite refuses writes, so an open that tried to set up or upgrade this file
        // would fail.
        auto ro = tw::db::open("file:" + path.string() + "?mode=ro");
        ASSERT_TRUE(ro) << ro.error();
        EXPECT_EQ(q_int(*ro, "PRAGMA user_version"), 3);
    }
    { Connection again = open_ok(path); }
    // The comparison covers the file header too, whose change counter moves when the database is
    // written.
    EXPECT_EQ(tw::test::read_file(path), before);
}

// The database file and its -wal and -shm all have this mode.
void expect_modes(const fs::path& path, mode_t want, const std::string& what = "") {
    for (const auto& f : {path, fs::path(path.string() + "-wal"), fs::path(path.string() + "-shm")}) {
        struct stat st {};
        // A fatal failure here leaves only this helper, and the calling test goes on.
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        // The mask takes in the set-id and sticky bits beside the nine permission bits.
        EXPECT_EQ(st.st_mode & 07777, want) << what << ": " << f;
    }
}

TEST(DbSchema, NewFilesAndFoldersAreTheUsersAlone) {
    TempDir tmp;
    // The mask belongs to the whole process, so it is put back at the end. Under 022 a file
    // created with SQLite's default mode would be 0644, which makes the 0600 below the work of
    // open.
    const mode_t old_mask = ::umask(022);  // the usual one, which leaves files readable by all
    const auto path = tmp.path() / "made" / "here" / "tw.db";
    {
        Connection db = open_ok(path);
        // A write brings the -wal and -shm files into being. They must be checked before db
        // closes, as the last close removes them.
        ASSERT_TRUE(tw::db::insert_samples(db, std::vector<Sample>(1)));
        expect_modes(path, 0600);
        // Only the folders that open had to create are checked, not the temporary folder around
        // them.
        for (const auto& d : {tmp.path() / "made", tmp.path() / "made" / "here"}) {
            struct stat st {};
            ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
        }
    }
    ::umask(old_mask);
}

// A file of ours that others may read (an earlier build made it so) is made private when it is
// opened, with the -wal and -shm beside it; the owner's own bits stay, and another user's file is
// not ours to change.
TEST(DbSchema, OpeningMakesTheUsersOwnFilesPrivate) {
    struct Case {
        const char* what;
        mode_t mode;
        bool others_file;
        mode_t want;
    };
    // For the user's own files the wanted mode is the old one cut down to the owner's bits: 0640
    // becomes 0600 and 0444 becomes 0400.
    const Case cases[] = {
        {"readable by all", 0644, false, 0600}, {"readable by the group", 0640, false, 0600},
        {"writable by all", 0666, false, 0600}, {"read-only stays read-only", 0444, false, 0400},
        {"private already", 0600, false, 0600}, {"another user's file", 0644, true, 0644},
    };
    for (const auto& c : cases) {
        if (c.others_file && ::geteuid() != 0) continue;  // only root can give a file away
        TempDir tmp;
        const auto path = tmp.path() / "tw.db";
        const std::vector<fs::path> files = {path, fs::path(path.string() + "-wal"), fs::path(path.string() + "-shm")};
        {
            // As an earlier build left it: the database open elsewhere, its -wal and -shm there.
            Connection keeper = open_ok(path);
            // Without this write there might be no -wal and -shm for the chmod below to act on.
            ASSERT_TRUE(tw::db::insert_samples(keeper, std::vector<Sample>(1)));
            for (const auto& f : files) {
                ASSERT_EQ(::chmod(f.c_str(), c.mode), 0) << f;
                if (c.others_file) {
                    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0) << f;
                }
            }
            auto db = tw::db::open(path);
            // Whether a file without the owner's write bit can be opened here depends on who runs
            // the test, since root isn't held back by modes. For it only the modes are checked.
            if (c.mode & 0200) {
                ASSERT_TRUE(db) << c.what << ": " << db.error();
            }
            // keeper is still open at this point, so all three files exist.
            expect_modes(path, c.want, c.what);
        }
    }

    // Alone, with no -wal or -shm yet: those SQLite makes now follow the private file.
    TempDir tmp;
    const auto path = tmp.path() / "tw.db";
    { Connection made = open_ok(path); }
    // The only connection has just closed and taken -wal and -shm with it, leaving the main file
    // alone to be widened.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    Connection db = open_ok(path);
    ASSERT_TRUE(tw::db::insert_samples(db, std::vector<Sample>(1)));
    expect_modes(path, 0600, "alone");
}

TEST(DbSchema, OpenAcceptsUriNamesAndReportsFailures) {
    TempDir tmp;
    const auto file = tmp.path() / "u.db";
    {
        // The name must reach SQLite as a URI. Taken as a plain path, it would create a file of
        // another name and the exists check below would fail.
        auto db = tw::db::open("file:" + file.string() + "?cache=private");
        ASSERT_TRUE(db.has_value()) << db.error();
    }
    EXPECT_TRUE(fs::exists(file));

    // The parent is a file, so the folder cannot be made and the open fails on its own.
    const auto blocker = tmp.path() / "plain";
    { Connection db = open_ok(blocker); }
    auto bad = tw::db::open(blocker / "x.db");
    ASSERT_FALSE(bad.has_value());
    // This is SQLite's own message: the folder that couldn't be made is not reported separately.
    EXPECT_EQ(bad.error(), "unable to open database file");

    // Not a database at all.
    const auto junk = tmp.path() / "junk.db";
    {
        std::FILE* f = std::fopen(junk.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("this is not a database file, just some text long enough to look like one....", f);
        std::fclose(f);
    }
    // SQLite reads the header only when a statement first needs it, so a bare open of this file
    // could succeed. The error appears once setup runs its first statements.
    auto j = tw::db::open(junk);
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error(), "file is not a database");
}

TEST(DbSchema, TwoThreadsOpeningOneNewFileBothSucceed) {
    TempDir tmp;
    // The outcome depends on timing, so the race is run many times, each on a new file.
    for (int round = 0; round < 60; ++round) {
        const auto path = tmp.path() / fmt::format("race-{}.db", round);
        // Each thread waits until the other has arrived, which makes the two opens overlap.
        std::latch go(2);
        std::string errors[2];
        // Each thread writes only its own element of errors, and the test reads them after both
        // joins, so no lock is needed.
        auto opener = [&](int i) {
            go.arrive_and_wait();
            auto db = tw::db::open(path);
            if (!db) {
                errors[i] = db.error();
                return;
            }
            // The two threads use different seconds, 70 and 71 in round 7, so neither row replaces
            // the other and two are expected below.
            auto r = tw::db::insert_samples(*db, std::vector{sample_at(round * 10 + i)});
            if (!r) errors[i] = "insert: " + r.error();
        };
        std::thread a(opener, 0), b(opener, 1);
        a.join();
        b.join();
        EXPECT_EQ(errors[0], "") << "round " << round;
        EXPECT_EQ(errors[1], "") << "round " << round;
        Connection db = raw(path);
        EXPECT_EQ(columns(db, "samples"), all_columns());
        EXPECT_EQ(q_int(db, "PRAGMA user_version"), 3);
        EXPECT_EQ(q_text(db, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(q_int(db, "PRAGMA auto_vacuum"), 2);
        EXPECT_EQ(q_int(db, "SELECT COUNT(*) FROM samples"), 2);
    }
}

// ---- conversions ----

struct ConvCase {
    const char* what;
    // A plain function pointer is enough, as none of the lambdas captures anything.
    void (*set)(Sample&);
    const char* column;  // of samples, or "procs.x" for the program row
    // nullopt means that NULL is expected in the column.
    std::optional<std::int64_t> stored;
    void (*check)(const Sample&);
};

// Readings are stored as integers: most in tenths, dq in hundredths, pgo and mhz whole, memory in
// MiB and disk in KiB. Scaled readings round half away from zero: 12.25 becomes 122.5, is stored
// as 123 and reads back as 12.3, and -1.25 is stored as -13. Sizes are cut down instead: 3071
// bytes are 2 KiB and read back as 2048. The largest 64-bit size keeps its upper 44 bits.
const ConvCase conv_cases[] = {
    {"cpu 12.34", [](Sample& s) { s.cpu = 12.34f; }, "cpu", 123, [](const Sample& s) { EXPECT_EQ(s.cpu, 12.3f); }},
    {"cpu half goes away from zero", [](Sample& s) { s.cpu = 12.25f; }, "cpu", 123,
     [](const Sample& s) { EXPECT_EQ(s.cpu, 12.3f); }},
    {"cpu NaN", [](Sample& s) { s.cpu = std::nanf(""); }, "cpu", 0, [](const Sample& s) { EXPECT_EQ(s.cpu, 0.0f); }},
    {"cpu beyond range saturates", [](Sample& s) { s.cpu = 1e30f; }, "cpu", std::numeric_limits<std::int64_t>::max(),
     [](const Sample& s) { EXPECT_EQ(s.cpu, 9223372036854775807.0f / 10.0f); }},
    {"negative half", [](Sample& s) { s.sensors.fpct = -1.25f; }, "fpct", -13,
     [](const Sample& s) { EXPECT_EQ(s.sensors.fpct, -1.3f); }},
    {"one byte short of a MiB", [](Sample& s) { s.mem_used = 1'048'575; }, "mem_used", 0,
     [](const Sample& s) { EXPECT_EQ(s.mem_used, 0u); }},
    {"whole MiB kept, remainder dropped", [](Sample& s) { s.mem_total = (std::uint64_t{3} << 20) + 5; }, "mem_total", 3,
     [](const Sample& s) { EXPECT_EQ(s.mem_total, std::uint64_t{3} << 20); }},
    {"largest memory", [](Sample& s) { s.swap_used = std::numeric_limits<std::uint64_t>::max(); }, "swap_used",
     (std::int64_t{1} << 44) - 1,
     [](const Sample& s) { EXPECT_EQ(s.swap_used, std::numeric_limits<std::uint64_t>::max() << 20); }},
    {"disk in whole KiB/s", [](Sample& s) { s.disk = 3071; }, "disk", 2,
     [](const Sample& s) { EXPECT_EQ(s.disk, 2048u); }},
    {"mhz as is", [](Sample& s) { s.mhz = 4'000'000'000u; }, "mhz", 4'000'000'000,
     [](const Sample& s) { EXPECT_EQ(s.mhz, 4'000'000'000u); }},
    {"pgo rounds and is not divided", [](Sample& s) { s.sensors.pgo = 199.6f; }, "pgo", 200,
     [](const Sample& s) { EXPECT_EQ(s.sensors.pgo, 200.0f); }},
    {"temp", [](Sample& s) { s.sensors.temp = 36.25f; }, "temp", 363,
     [](const Sample& s) { EXPECT_EQ(s.sensors.temp, 36.3f); }},
    {"queue by 100", [](Sample& s) { s.sensors.dq = 0.125f; }, "dq", 13,
     [](const Sample& s) { EXPECT_EQ(s.sensors.dq, 0.13f); }},
    {"latency, gpu, gtemp, dbusy by 10",
     [](Sample& s) {
         // Only dlat is compared in its stored form. The other three are checked through what
         // reads back: 99.94 is stored as 999 and returns as 99.9.
         s.sensors.dlat = 4.5f;
         s.sensors.gpu = 99.94f;
         s.sensors.gtemp = 61;
         s.sensors.dbusy = 100;
     },
     "dlat", 45,
     [](const Sample& s) {
         EXPECT_EQ(s.sensors.dlat, 4.5f);
         EXPECT_EQ(s.sensors.gpu, 99.9f);
         EXPECT_EQ(s.sensors.gtemp, 61.0f);
         EXPECT_EQ(s.sensors.dbusy, 100.0f);
     }},
    {"sensor NaN stores 0, not NULL", [](Sample& s) { s.sensors.temp = std::nanf(""); }, "temp", 0,
     [](const Sample& s) { EXPECT_EQ(s.sensors.temp, 0.0f); }},
    {"gthr 0 is present", [](Sample& s) { s.sensors.gthr = tw::GpuThrottleBits{0}; }, "gthr", 0,
     [](const Sample& s) { EXPECT_EQ(s.sensors.gthr, tw::GpuThrottleBits{0}); }},
    {"gthr absent is NULL", [](Sample&) {}, "gthr", std::nullopt,
     [](const Sample& s) { EXPECT_EQ(s.sensors.gthr, std::nullopt); }},
    {"gthr bits", [](Sample& s) { s.sensors.gthr = tw::GpuThrottleBits{5}; }, "gthr", 5,
     [](const Sample& s) { EXPECT_TRUE(s.sensors.gthr->contains(tw::GpuThrottleBits::hw_slowdown)); }},
    {"on battery is present and false", [](Sample& s) { s.sensors.ac = false; }, "ac", 0,
     [](const Sample& s) { EXPECT_EQ(s.sensors.ac, false); }},
    {"saver on", [](Sample& s) { s.sensors.saver = true; }, "saver", 1,
     [](const Sample& s) { EXPECT_EQ(s.sensors.saver, true); }},
    {"battery full", [](Sample& s) { s.sensors.batt = 100; }, "batt", 100,
     [](const Sample& s) { EXPECT_EQ(s.sensors.batt, 100); }},
    {"program cpu and sizes",
     [](Sample& s) {
         // The name holds an en dash in UTF-8, so this also shows that text beyond ASCII survives.
         // 1536 bytes of disk become 1 KiB, and the odd byte above 5 MiB is dropped.
         s.procs = {ProcSample{"Code \xe2\x80\x93 Insiders", 3, 12.25f, 1536, (5u << 20) + 1}};
     },
     "procs.cpu", 123,
     [](const Sample& s) {
         ASSERT_EQ(s.procs.size(), 1u);
         EXPECT_EQ(s.procs[0], (ProcSample{"Code \xe2\x80\x93 Insiders", 3, 12.3f, 1024, 5u << 20}));
     }},
    {"program disk",
     [](Sample& s) {
         s.procs = {ProcSample{"a", 1, 0, 1023, 1}};
     },
     "procs.disk", 0, [](const Sample& s) { EXPECT_EQ(s.procs.at(0).disk, 0u); }},
};

TEST(DbConversions, RoundTrip) {
    for (const auto& c : conv_cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new database, so second 42 holds only its own row.
        auto db = tw::db::open(":memory:");
        ASSERT_TRUE(db.has_value());
        Sample s = sample_at(42);
        c.set(s);
        ASSERT_TRUE(tw::db::insert_samples(*db, std::vector{s}).has_value());
        // The prefix "procs." is 6 characters long and picks the table; substr(6) leaves the bare
        // column name.
        const std::string col = c.column;
        const std::string sql = col.starts_with("procs.")
                                    ? fmt::format("SELECT {} FROM procs WHERE ts=42", col.substr(6))
                                    : fmt::format("SELECT {} FROM samples WHERE ts=42", col);
        EXPECT_EQ(q_int(*db, sql), c.stored);
        // Equal bounds read exactly one second, since both are inclusive.
        auto back = tw::db::load_window(*db, 42, 42, true);
        ASSERT_TRUE(back.has_value()) << back.error();
        ASSERT_EQ(back->size(), 1u);
        c.check((*back)[0]);
    }
}

TEST(DbConversions, AllSensorsAbsentOrPresent) {
    auto db = tw::db::open(":memory:");
    ASSERT_TRUE(db.has_value());
    Sample none = sample_at(1);
    Sample all = sample_at(2);
    // The values are given by position, so this line depends on the order of the members of
    // SensorReading.
    all.sensors = {true, 87, false, 55.5f, 101.5f, 12.5f, 64, tw::GpuThrottleBits{2}, 1.5f, 2.5f, 3, 7.5f};
    ASSERT_TRUE(tw::db::insert_samples(*db, std::vector{none, all}).has_value());

    std::string nulls;
    // IS NULL yields 0 or 1, so the sum counts the absent sensors: 12 for the first row and 0 for
    // the second.
    for (const auto& c : sensor_columns) nulls += fmt::format("+({} IS NULL)", c);
    EXPECT_EQ(q_int(*db, "SELECT 0" + nulls + " FROM samples WHERE ts=1"), 12);
    EXPECT_EQ(q_int(*db, "SELECT 0" + nulls + " FROM samples WHERE ts=2"), 0);

    auto back = tw::db::load_window(*db, 1, 2, false);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0], none);
    EXPECT_EQ((*back)[1], all);  // every value here survives the stored precision exactly
}

// Values of each kind of reading that every stored scale keeps exactly.
template <typename T>
std::vector<std::optional<T>> kept_values() {
    if constexpr (std::is_same_v<T, bool>) {
        return {true, false};
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        // Both ends of the 8-bit range and a value between them.
        return {0, 87, 255};
    } else if constexpr (std::is_same_v<T, tw::GpuThrottleBits>) {
        return {tw::GpuThrottleBits{0}, tw::GpuThrottleBits{7}};
    } else {
        // Whole numbers come back exactly whether the column stores ones, tenths or hundredths.
        return {0.0f, -12.0f, 250.0f};
    }
}

// Each reading alone, with values and absent, in a new file and in one of the first release that
// gained the sensor columns: only its own column is written, and it reads back as it was.
TEST(DbConversions, EachReadingIsStoredInItsOwnColumn) {
    for (const bool first_release : {false, true}) {
        SCOPED_TRACE(first_release ? "a file of the first release" : "a new file");
        TempDir tmp;
        const auto path = tmp.path() / "tw.db";
        // old closes at the end of this block, before open_ok upgrades the file.
        if (first_release) {
            Connection old = raw(path);
            ASSERT_TRUE(exec_ok(old, std::string(old_samples_sql) + ")"));
        }
        Connection db = open_ok(path);
        std::int64_t ts = 0;
        // The lambda is generic because the member pointers in the column table have different
        // types. T is the type inside the optional and selects the matching kept_values.
        auto check = [&](const auto& column) {
            using T = typename std::remove_cvref_t<decltype(Sample{}.sensors.*column.field)>::value_type;
            auto values = kept_values<T>();
            values.push_back(std::nullopt);
            for (std::size_t k = 0; k < values.size(); ++k) {
                const auto& v = values[k];
                SCOPED_TRACE(v ? fmt::format("{}, value {}", column.name, k) : fmt::format("{} absent", column.name));
                // Every insert takes a new second, so no row replaces an earlier one within the
                // file.
                Sample s = sample_at(++ts);
                s.sensors.*column.field = v;
                // A fatal failure returns from the lambda only, so the remaining columns are still
                // tested.
                ASSERT_TRUE(tw::db::insert_samples(db, std::vector{s}).has_value());
                std::vector<std::string> written;
                for (const auto& name : sensor_columns) {
                    if (q_int(db, fmt::format("SELECT {} IS NOT NULL FROM samples WHERE ts={}", name, ts)) == 1) {
                        written.push_back(name);
                    }
                }
                // A value must make exactly its own column non-NULL, and an absent reading none. A
                // pair of swapped columns would pass the read-back below but not this.
                EXPECT_EQ(written, v ? std::vector<std::string>{column.name} : std::vector<std::string>{});
                auto back = tw::db::load_window(db, ts, ts, false);
                ASSERT_TRUE(back.has_value()) << back.error();
                ASSERT_EQ(back->size(), 1u);
                EXPECT_EQ((*back)[0].sensors, s.sensors);
            }
        };
        // Unpacks the storage layer's own column table and checks each entry in turn, so a new
        // entry is tested without an edit here. Its name must still join the sensor_columns list
        // of this file, or it would be missing from written.
        std::apply([&](const auto&... column) { (check(column), ...); }, tw::db::sensor_columns);
    }
}

TEST(DbConversions, StoredValuesNeverWrap) {
    auto db = tw::db::open(":memory:");
    ASSERT_TRUE(db.has_value());
    // Negative numbers in unsigned fields must read as 0, and a memory size too large to turn into
    // bytes must stop at the 64-bit maximum. cpu is signed, so -5 is simply -0.5.
    ASSERT_TRUE(exec_ok(*db, "INSERT INTO samples (ts,cpu,mem_used,mem_total,swap_used,mhz,disk,batt,gthr) "
                             "VALUES (1, -5, -1, 9223372036854775807, -3, -1, -7, -1, -1)"));
    ASSERT_TRUE(exec_ok(*db, "INSERT INTO procs VALUES (1, 'a', -1, 5, -2, -3)"));
    auto back = tw::db::load_window(*db, 1, 1, true);
    ASSERT_TRUE(back.has_value()) << back.error();
    const Sample& s = back->at(0);
    EXPECT_EQ(s.cpu, -0.5f);
    EXPECT_EQ(s.mem_used, 0u);
    EXPECT_EQ(s.mem_total, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s.swap_used, 0u);
    EXPECT_EQ(s.mhz, 0u);
    EXPECT_EQ(s.disk, 0u);
    EXPECT_EQ(s.sensors.batt, 0);
    EXPECT_EQ(s.sensors.gthr, tw::GpuThrottleBits{0});
    // The stored row is n -1, cpu 5, disk -2 and mem -3: only the cpu is in range, and it reads as
    // 0.5.
    EXPECT_EQ(s.procs.at(0), (ProcSample{"a", 0, 0.5f, 0, 0}));
    // The best clock is read by another query, which has to clamp the -1 as well.
    EXPECT_EQ(tw::db::best_mhz(*db).value(), 0u);
}

TEST(DbConversions, UnexpectedKindsFailTheRead) {
    struct Case {
        const char* sql;
        const char* error;
    };
    // An INTEGER column in SQLite still keeps text, fractions and blobs that don't convert to an
    // integer, so a file can really hold such values. The read must name the column and the kind
    // it found instead of coercing the value.
    const Case cases[] = {
        {"INSERT INTO samples VALUES (1,'lots',1,1,1,1,1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL)",
         "column cpu holds text, not an integer"},
        {"INSERT INTO samples (ts,cpu,mem_used,mem_total,swap_used,mhz,disk,temp) VALUES (1,1,1,1,1,1,1,40.5)",
         "column temp holds a real number, not an integer"},
        {"INSERT INTO samples (ts,cpu,mem_used,mem_total,swap_used,mhz,disk) VALUES (1,1,1,1,1,1,1);"
         "INSERT INTO procs VALUES (1, 'a', 'two', 1, 1, 1)",
         "column n holds text, not an integer"},
        {"INSERT INTO samples (ts,cpu,mem_used,mem_total,swap_used,mhz,disk) VALUES (1,1,1,1,1,1,1);"
         "INSERT INTO procs VALUES (1, X'07', 1, 1, 1, 1)",
         "column name holds a blob, not text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto db = tw::db::open(":memory:");
        ASSERT_TRUE(exec_ok(*db, c.sql));
        auto w = tw::db::load_window(*db, 0, 10, true);
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error(), c.error);
    }
    auto db = tw::db::open(":memory:");
    ASSERT_TRUE(exec_ok(*db, "INSERT INTO samples (ts,cpu,mem_used,mem_total,swap_used,mhz,disk) "
                             "VALUES (1,1,1,1,1,'fast',1)"));
    // SQLite sorts text above numbers, so MAX returns a text value whenever the column holds one.
    // The column is named after the expression in the query.
    EXPECT_EQ(tw::db::best_mhz(*db).error(), "column MAX(mhz) holds text, not an integer");
}

// ---- writing ----

TEST(DbInsert, FailedListStoresNothingAndEndsTheTransaction) {
    struct Case {
        const char* what;
        const char* trigger;
        const char* error;
    };
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open with the
    // earlier rows in it. The rollback has to come from insert_samples itself.
    const Case cases[] = {
        {"second sample refused",
         "CREATE TRIGGER refuse BEFORE INSERT ON samples WHEN NEW.ts = 2 BEGIN SELECT RAISE(ABORT, 'sample refused'); "
         "END",
         "sample refused"},
        {"a program of the second sample refused",
         "CREATE TRIGGER refuse BEFORE INSERT ON procs WHEN NEW.ts = 2 BEGIN SELECT RAISE(ABORT, 'program refused'); "
         "END",
         "program refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        Connection db = open_ok(tmp.path() / "t.db");
        ASSERT_TRUE(exec_ok(db, c.trigger));
        // The first sample goes in before the refusal, so the zero counts below show a rollback
        // and not merely a stop.
        const std::vector<Sample> list = {sample_at(1, {prog("a")}), sample_at(2, {prog("b")}),
                                          sample_at(3, {prog("c")})};
        auto r = tw::db::insert_samples(db, list);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(db.in_transaction());
        EXPECT_EQ(q_int(db, "SELECT COUNT(*) FROM samples"), 0);
        EXPECT_EQ(q_int(db, "SELECT COUNT(*) FROM procs"), 0);
        // Another connection sees nothing and can write: no lock is left behind.
        Connection other = open_ok(tmp.path() / "t.db");
        EXPECT_EQ(q_int(other, "SELECT COUNT(*) FROM samples"), 0);
        EXPECT_TRUE(tw::db::insert_samples(other, std::vector{sample_at(3)}).has_value());
        // The failed connection works on.
        EXPECT_TRUE(tw::db::insert_samples(db, std::vector{sample_at(1, {prog("a")})}).has_value());
        // One row is second 3 from the other connection, the other is second 1 from this one. The
        // trigger is still there but refuses only second 2.
        EXPECT_EQ(q_int(db, "SELECT COUNT(*) FROM samples"), 2);
    }
}

TEST(DbInsert, EmptyListWritesNothing) {
    auto db = tw::db::open(":memory:");
    ASSERT_TRUE(db.has_value());
    EXPECT_TRUE(tw::db::insert_samples(*db, {}).has_value());
    // An empty list must not leave a transaction open either.
    EXPECT_FALSE(db->in_transaction());
    // With no samples the first and last times are absent rather than 0, as 0 would be a valid
    // time.
    EXPECT_EQ(tw::db::sample_span(*db).value(), (tw::db::SampleSpan{0, std::nullopt, std::nullopt, 0}));
}

TEST(DbInsert, SecondWrittenAgainKeepsOnlyTheNewPrograms) {
    auto db = tw::db::open(":memory:");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(tw::db::insert_samples(*db, std::vector{sample_at(100, {prog("old-a"), prog("shared", 1)}),
                                                        sample_at(101, {prog("next")})})
                    .has_value());
    // One name is repeated and one is new. Overwriting matching names alone would leave old-a
    // behind, so the old programs of that second have to be deleted.
    Sample again = sample_at(100, {prog("shared", 7), prog("new-b")});
    again.cpu = 55;
    ASSERT_TRUE(tw::db::insert_samples(*db, std::vector{again}).has_value());

    auto w = tw::db::load_window(*db, 100, 101, true);
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(w->size(), 2u);
    EXPECT_EQ((*w)[0].cpu, 55.0f);
    EXPECT_EQ(names((*w)[0]), (std::vector<std::string>{"new-b", "shared"}));
    EXPECT_EQ(names((*w)[1]), (std::vector<std::string>{"next"}));  // the neighbour is untouched
    for (const auto& p : (*w)[0].procs) {
        if (p.name == "shared") {
            EXPECT_EQ(p.cpu, 7.0f);
        }
    }

    // Twice in one list: the later one wins, with its programs only.
    ASSERT_TRUE(
        tw::db::insert_samples(*db, std::vector{sample_at(200, {prog("first")}), sample_at(200, {prog("second")})})
            .has_value());
    auto one = tw::db::load_window(*db, 200, 200, true);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(names((*one)[0]), (std::vector<std::string>{"second"}));
}

// ---- reading ----

TEST(DbWindow, BoundsInclusiveAndProgramsOnlyWhenAsked) {
    auto db = tw::db::open(":memory:");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(tw::db::insert_samples(
                    *db, std::vector{sample_at(10, {prog("a"), prog("b")}), sample_at(20, {prog("c")}), sample_at(30)})
                    .has_value());
    // Program rows without a sample: before, between and after the samples.
    ASSERT_TRUE(exec_ok(*db, "INSERT INTO procs VALUES (9,'early',1,1,1,1), (15,'orphan',1,1,1,1), "
                             "(35,'late',1,1,1,1)"));
    struct Case {
        std::int64_t from, to;
        std::vector<std::int64_t> want;
    };
    // Reversed bounds give an empty list and no error. The last case uses the whole 64-bit range,
    // which would go wrong if a bound were moved by one during the read.
    const Case cases[] = {
        {10, 30, {10, 20, 30}},
        {11, 29, {20}},
        {30, 10, {}},
        {20, 20, {20}},
        {0, 9, {}},
        {31, 1000, {}},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), {10, 20, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}..{}", c.from, c.to));
        auto bare = tw::db::load_window(*db, c.from, c.to, false);
        ASSERT_TRUE(bare.has_value());
        EXPECT_EQ(times(*bare), c.want);
        for (const auto& s : *bare) EXPECT_TRUE(s.procs.empty());
    }
    // The window takes in the stray program rows at 9, 15 and 35. They must be passed over and not
    // attached to a neighbouring sample.
    auto w = tw::db::load_window(*db, 0, 40, true);
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(times(*w), (std::vector<std::int64_t>{10, 20, 30}));
    EXPECT_EQ(names((*w)[0]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names((*w)[1]), (std::vector<std::string>{"c"}));
    EXPECT_TRUE((*w)[2].procs.empty());
}

TEST(DbWindow, SpanAndBestClock) {
    auto db = tw::db::open(":memory:");
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(tw::db::best_mhz(*db).value(), 0u);
    EXPECT_EQ(tw::db::sample_span(*db).value(), (tw::db::SampleSpan{0, std::nullopt, std::nullopt, 0}));
    // Written out of time order and with a negative time, so the span must come from the smallest
    // and largest ts and not from the first and last row written.
    std::vector<Sample> v = {sample_at(-5), sample_at(7), sample_at(3)};
    v[0].mhz = 1200;
    v[1].mhz = 3400;
    v[2].mhz = 2200;
    ASSERT_TRUE(tw::db::insert_samples(*db, v).has_value());
    EXPECT_EQ(tw::db::best_mhz(*db).value(), 3400u);
    // The four values are the number of samples, the first and last time, and the best clock, here
    // the 3400 of second 7.
    EXPECT_EQ(tw::db::sample_span(*db).value(), (tw::db::SampleSpan{3, -5, 7, 3400}));
}

// ---- why log ----

TEST(DbWhyLog, TitlesRoundTripAndVerdictsReplace) {
    auto db = tw::db::open(":memory:");
    ASSERT_TRUE(db.has_value());

    // Having nothing to judge is a success that carries no row, which callers can tell from a
    // database error.
    EXPECT_EQ(tw::db::set_last_verdict(*db, "right", std::nullopt).value(), std::nullopt);
    EXPECT_TRUE(tw::db::why_log_rows(*db).value().empty());

    const std::vector<std::string> two = {"firefox is using the CPU hard", "Memory is nearly full"};
    // log_why returns the id of the new row, the number that set_verdict takes.
    EXPECT_EQ(tw::db::log_why(*db, 1000, 700, 940, two).value(), 1);
    EXPECT_EQ(tw::db::log_why(*db, 2000, 1700, 1940, {}).value(), 2);
    // Titles share one column and are joined by newlines.
    EXPECT_EQ(q_text(*db, "SELECT titles FROM why_log WHERE id=1"),
              "firefox is using the CPU hard\nMemory is nearly full");
    EXPECT_EQ(q_text(*db, "SELECT titles FROM why_log WHERE id=2"), "");

    auto first = tw::db::set_last_verdict(*db, "right", "spot on");
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    // Stored empty text reads back as an empty list, not as a list with one empty title.
    EXPECT_EQ(**first, (tw::db::WhyLogRow{2, 2000, 1700, 1940, {}, tw::version, "right", "spot on"}));
    auto second = tw::db::set_last_verdict(*db, "wrong", std::nullopt);
    EXPECT_EQ(second.value()->verdict, "wrong");
    EXPECT_EQ(second.value()->note, std::nullopt);  // judging again without a note clears it

    auto rows = tw::db::why_log_rows(*db);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    // The version is written out here, whereas the check above uses tw::version, so this line has
    // to change together with the version.
    EXPECT_EQ((*rows)[0], (tw::db::WhyLogRow{1, 1000, 700, 940, two, "0.5.1", std::nullopt, std::nullopt}));
    EXPECT_EQ((*rows)[1].verdict, "wrong");

    // Empty items between and after newlines are kept.
    ASSERT_TRUE(exec_ok(*db, "INSERT INTO why_log (ts,from_ts,to_ts,titles,version) VALUES (3,1,2,'x\n\ny\n','0.4')"));
    // Three newlines separate four items, two of them empty. The row has the smallest ts but the
    // largest id and comes last, so rows are ordered by id and not by time.
    EXPECT_EQ(tw::db::why_log_rows(*db).value().back().titles, (std::vector<std::string>{"x", "", "y", ""}));
}

TEST(DbWhyLog, AVerdictByIdLandsOnThatAnswerOnly) {
    auto db = tw::db::open(":memory:");
    ASSERT_TRUE(db.has_value());
    // An unknown id gives an empty result and no error, here in an empty log and below with id 3.
    EXPECT_EQ(tw::db::set_verdict(*db, 1, "right", std::nullopt).value(), std::nullopt);

    const std::vector<std::string> shown = {"The disk was slow to respond"};
    ASSERT_EQ(tw::db::log_why(*db, 1000, 700, 940, shown).value(), 1);
    ASSERT_EQ(tw::db::log_why(*db, 2000, 1700, 1940, {}).value(), 2);
    auto judged = tw::db::set_verdict(*db, 1, "wrong", "not the disk");
    ASSERT_TRUE(judged.has_value()) << judged.error();
    // The row returned is the judged one, with its note, although answer 2 is newer.
    EXPECT_EQ(*judged, (tw::db::WhyLogRow{1, 1000, 700, 940, shown, tw::version, "wrong", "not the disk"}));
    EXPECT_EQ(tw::db::set_verdict(*db, 1, "partly", std::nullopt).value()->note, std::nullopt);
    // No such answer: nothing changes.
    EXPECT_EQ(tw::db::set_verdict(*db, 3, "right", std::nullopt).value(), std::nullopt);

    const auto rows = tw::db::why_log_rows(*db).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].verdict, "partly");
    EXPECT_EQ(rows[1].verdict, std::nullopt) << "the newest answer was not the one judged";
}

}  // namespace

// ---- lookups instead of scans ----

namespace {

std::string plan(Connection& db, const std::string& sql) {
    std::string out;
    // Column 3 of EXPLAIN QUERY PLAN holds the readable detail of each step.
    auto st = db.prepare("EXPLAIN QUERY PLAN " + sql);
    while (st && st->step().value_or(false)) out += *st->column_text(3) + "\n";
    return out;
}

bool has_mhz_index(Connection& db) {
    return q_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='samples_mhz'") == 1;
}

}  // namespace

TEST(DbLookups, BestClockComesFromAnIndexThatOlderFilesGainOnce) {
    struct Case {
        const char* what;
        std::int64_t version;
        bool want_index;
    };
    // The file at version 3 lacks the index and still gains it, so the index can't hang on the
    // version step that adds columns. A newer schema gets neither.
    const Case cases[] = {
        {"a file of the first release", 0, true},
        {"a current file of an earlier build", 3, true},
        {"a newer schema is left as it is", 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const auto path = tmp.path() / "old.db";
        {
            Connection db = raw(path);
            ASSERT_TRUE(exec_ok(db, std::string(old_samples_sql) + ")"));
            ASSERT_TRUE(exec_ok(db, fmt::format("PRAGMA user_version = {}", c.version)));
            // The fastest clock is in the middle row, so reading the first or last sample would
            // give a wrong answer.
            ASSERT_TRUE(exec_ok(db, "INSERT INTO samples (ts,cpu,mem_used,mem_total,swap_used,mhz,disk) "
                                    "VALUES (100,1,1,1,1,2400,1), (200,1,1,1,1,3100,1), (300,1,1,1,1,900,1)"));
        }
        std::string schema;
        {
            Connection db = open_ok(path);
            EXPECT_EQ(has_mhz_index(db), c.want_index);
            // The answer is the same with and without the index, which only spares reading the
            // table.
            EXPECT_EQ(tw::db::best_mhz(db).value(), 3100u);
            schema = schema_text(db);
        }
        // Once there (or left out), opening again writes nothing.
        Connection watch = raw(path);
        // The number is read through a connection that skips setup, before the second open, so a
        // change could only come from that open.
        const auto cookie = q_int(watch, "PRAGMA schema_version");
        Connection again = open_ok(path);
        EXPECT_EQ(q_int(watch, "PRAGMA schema_version"), cookie);
        EXPECT_EQ(schema_text(watch), schema);
    }

    // On a new file the answers are lookups: no query reads every row of samples.
    auto db = tw::db::open(":memory:");
    ASSERT_TRUE(db.has_value());
    // COVERING means that SQLite answers from the index alone. If best_mhz changes its query, this
    // text has to follow, as the plan is made from a copy of it.
    EXPECT_NE(plan(*db, "SELECT MAX(mhz) FROM samples").find("COVERING INDEX samples_mhz"), std::string::npos)
        << plan(*db, "SELECT MAX(mhz) FROM samples");
}

TEST(DbLookups, SpanAndBestClockFollowRowsWrittenAndDeletedByAnyone) {
    TempDir tmp;
    const auto path = tmp.path() / "tw.db";
    Connection db = open_ok(path);
    std::vector<Sample> v;
    for (std::int64_t ts = 10; ts <= 100; ts += 10) {
        v.push_back(sample_at(ts));
        // The clock rises with the time, from 1010 to 1100, so the last row holds the best one at
        // first.
        v.back().mhz = static_cast<std::uint32_t>(1000 + ts);
    }
    ASSERT_TRUE(tw::db::insert_samples(db, v).has_value());
    EXPECT_EQ(tw::db::sample_span(db).value(), (tw::db::SampleSpan{10, 10, 100, 1100}));

    // Another program deletes the ends and the best clock, and writes a second again.
    Connection other = raw(path);
    // db stays open while other writes, so the next answers are right only if they come from the
    // file and not from values remembered in db.
    ASSERT_TRUE(exec_ok(other, "DELETE FROM samples WHERE ts IN (10, 100, 90)"));
    ASSERT_TRUE(exec_ok(other, "INSERT OR REPLACE INTO samples (ts,cpu,mem_used,mem_total,swap_used,mhz,disk) "
                               "VALUES (50,1,1,1,1,4000,1)"));
    // Ten rows less three are seven: second 50 was replaced and not added. The ends move in to 20
    // and 80, and the best clock is the 4000 just written.
    EXPECT_EQ(tw::db::sample_span(db).value(), (tw::db::SampleSpan{7, 20, 80, 4000}));
    ASSERT_TRUE(exec_ok(other, "DELETE FROM samples"));
    EXPECT_EQ(tw::db::sample_span(db).value(), (tw::db::SampleSpan{0, std::nullopt, std::nullopt, 0}));
}

TEST(DbLookups, BlameScanReadsWhatTheWindowReads) {
    auto db = tw::db::open(":memory:");
    ASSERT_TRUE(db.has_value());
    std::vector<Sample> v;
    for (std::int64_t ts = 10; ts <= 60; ts += 10) {
        // The program lists shrink and grow from one sample to the next.
        std::vector<ProcSample> procs;
        // The six samples get 1, 2, 3, 0, 1 and 2 programs.
        for (std::int64_t k = 0; k < (ts / 10) % 4; ++k) {
            // The names at second 30 are 20 characters longer than the rest, and an empty list and
            // short names follow. Anything carried over from the sample before would show up in
            // the comparison.
            procs.push_back(ProcSample{"prog-" + std::to_string(k) + std::string(ts == 30 ? 20 : 0, 'x'), 2,
                                       static_cast<float>(ts + k) / 3, 7 * 1024, static_cast<std::uint64_t>(ts) << 20});
        }
        v.push_back(sample_at(ts, procs));
        v.back().cpu = static_cast<float>(ts) / 7;
        // One sample has no temperature and another no power state, so absent values are compared
        // as well as present ones.
        if (ts != 40) v.back().sensors.temp = static_cast<float>(ts) + 30.5f;
        if (ts != 20) v.back().sensors.ac = ts > 30;
        // Set only to show below that the scan leaves this reading out.
        v.back().sensors.gpu = 50;
    }
    ASSERT_TRUE(tw::db::insert_samples(*db, v).has_value());
    // Program rows without a sample lie before, between and after the samples; the scan has to
    // skip them just as the window does.
    ASSERT_TRUE(exec_ok(*db, "INSERT INTO procs VALUES (5,'early',1,1,1,1), (35,'orphan',1,1,1,1), "
                             "(65,'late',1,1,1,1)"));

    for (const auto& [from, to] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 100}, {20, 50}, {35, 35}, {60, 10}}) {
        SCOPED_TRACE(fmt::format("{}..{}", from, to));
        // load_window is the reference: the scan must agree with it on the fields it reads. Bounds
        // 35 to 35 hold only a stray program row, and 60 to 10 are reversed, so both give no
        // samples.
        const auto want = tw::db::load_window(*db, from, to, true).value();
        std::vector<Sample> got;
        // The callback gets a reference, so the samples are copied to be compared after the scan.
        ASSERT_TRUE(tw::db::scan_blame_window(*db, from, to, [&](const Sample& s) { got.push_back(s); }).has_value());
        ASSERT_EQ(times(got), times(want));
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].cpu, want[i].cpu);
            EXPECT_EQ(got[i].sensors.temp, want[i].sensors.temp);
            EXPECT_EQ(got[i].sensors.ac, want[i].sensors.ac);
            EXPECT_EQ(got[i].sensors.gpu, std::nullopt);  // not read
            ASSERT_EQ(got[i].procs.size(), want[i].procs.size()) << got[i].ts;
            for (std::size_t k = 0; k < got[i].procs.size(); ++k) {
                EXPECT_EQ(got[i].procs[k].name, want[i].procs[k].name);
                EXPECT_EQ(got[i].procs[k].cpu, want[i].procs[k].cpu);
                EXPECT_EQ(got[i].procs[k].mem, want[i].procs[k].mem);
            }
        }
    }
}

TEST(DbLookups, BlameScanFailsOnlyOnTheColumnsItReads) {
    struct Case {
        const char* sql;
        std::optional<std::string> error;
    };
    // Bad values in n and dbusy pass because the scan doesn't read them. The row named late, moved
    // to 9.5, follows the last sample but lies inside the window, so its key is still read and
    // must fail.
    const Case cases[] = {
        {"UPDATE samples SET temp = 'hot'", "column temp holds text, not an integer"},
        {"UPDATE procs SET mem = 1.5", "column mem holds a real number, not an integer"},
        {"UPDATE procs SET ts = 9.5 WHERE name = 'late'",
         "column ts holds a real number, not an integer"},  // after the last sample
        {"UPDATE procs SET n = 'two'", std::nullopt},
        {"UPDATE samples SET dbusy = 'busy'", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto db = tw::db::open(":memory:");
        ASSERT_TRUE(
            tw::db::insert_samples(*db, std::vector{sample_at(1, {prog("a")}), sample_at(2, {prog("b")})}).has_value());
        ASSERT_TRUE(exec_ok(*db, "INSERT INTO procs VALUES (9,'late',1,1,1,1)"));
        // The update runs after the inserts, so the bad value is already stored when the scan
        // starts.
        ASSERT_TRUE(exec_ok(*db, c.sql));
        int seen = 0;
        auto r = tw::db::scan_blame_window(*db, 0, 10, [&](const Sample&) { ++seen; });
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            // seen isn't checked on failure, since samples may already have been handed over when
            // the bad value turns up.
            EXPECT_EQ(r.error(), *c.error);
        } else {
            EXPECT_TRUE(r.has_value()) << r.error();
            // Two samples were handed over; the program row at 9 has no sample and causes no call.
            EXPECT_EQ(seen, 2);
        }
    }
}
