/*
 * These tests exercise the SQLite wrapper through real connections: binding and reading values,
 * error texts, transactions, the statement cache and what closing leaves on disk. Calls hand back
 * either a value or SQLite's or the wrapper's own message, and many checks compare that text
 * exactly. Most tests use a private in-memory database, while the last ones need file paths. Inner
 * scopes matter throughout, because rollback, the return of cached statements and closing all
 * happen in destructors.
 */
#include "tw/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

using tw::sqlite::Db;
using tw::sqlite::Transaction;

// Each :memory: connection has a database of its own, so tables made in one test are never seen by
// another.
Db memory_db() {
    auto db = Db::open(":memory:");
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
}

// A table name cannot be a bound parameter, so it is joined into the text. A failed read gives -1,
// which no real count can equal.
std::int64_t count_rows(Db& db, const char* table) {
    auto st = db.prepare(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(st.has_value()) << st.error();
    EXPECT_TRUE(st->step().value_or(false));
    return st->column_int(0).value_or(-1);
}

// SQLite lists every statement of the connection not yet finalized, so idle ones in the cache are
// counted too.
int open_statements(Db& db) {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) ++n;
    return n;
}

TEST(Sqlite, BindsAndReadsEveryKind) {
    Db db = memory_db();
    ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, o INTEGER)").has_value());
    auto ins = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(ins.has_value()) << ins.error();

    const std::optional<std::int64_t> absent;
    ins->bind_all(std::int64_t{-7}, 2.5, std::string("h\xc3\xa9llo"), absent);
    ASSERT_TRUE(ins->run().has_value());
    // Binding again after a run starts a fresh execution.
    ins->bind_all(std::uint32_t{4'000'000'000u}, 1.0f, "x", std::optional<int>(3));
    ASSERT_TRUE(ins->run().has_value());

    auto q = db.prepare("SELECT i, r, s, o FROM t ORDER BY rowid");
    ASSERT_TRUE(q.has_value());
    ASSERT_TRUE(q->step().value());
    EXPECT_EQ(q->column_int(0).value(), -7);
    EXPECT_EQ(q->column_double(1).value(), 2.5);
    EXPECT_EQ(q->column_text(2).value(), "h\xc3\xa9llo");
    EXPECT_EQ(q->column_opt_int(3).value(), std::nullopt);
    EXPECT_TRUE(q->column_is_null(3));
    ASSERT_TRUE(q->step().value());
    // The value is above the 32-bit signed range. Cut to 32 bits on the way in or out, it would
    // read as -294967296.
    EXPECT_EQ(q->column_int(0).value(), 4'000'000'000);
    EXPECT_EQ(q->column_double(0).value(), 4e9);  // an integer reads as a number too
    EXPECT_EQ(q->column_opt_int(3).value(), 3);
    EXPECT_EQ(q->column_opt_text(2).value(), "x");
    EXPECT_FALSE(q->step().value());
}

TEST(Sqlite, ErrorsCarryTheirCause) {
    Db db = memory_db();
    ASSERT_TRUE(db.exec("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (NULL, 'z')").has_value());

    EXPECT_EQ(db.exec("SELECT * FROM nope").error(), "no such table: nope");
    EXPECT_EQ(db.prepare("SELEKT 1").error(), "near \"SELEKT\": syntax error");
    // SQLite accepts blank text without an error and gives no statement, so the wrapper has to
    // report this case itself.
    EXPECT_EQ(db.prepare("  ").error(), "empty statement");

    auto q = db.prepare("SELECT a, b AS label FROM t");
    ASSERT_TRUE(q->step().value());
    EXPECT_EQ(q->column_int(0).error(), "column a holds NULL, not an integer");
    EXPECT_EQ(q->column_int(1).error(), "column label holds text, not an integer");
    EXPECT_EQ(q->column_opt_text(0).value(), std::nullopt);
    EXPECT_EQ(q->column_double(1).error(), "column label holds text, not a number");

    // A bind that cannot be done fails the step, and nothing runs.
    auto ins = db.prepare("INSERT INTO t VALUES (?1, ?2)");
    // The largest unsigned 64-bit value is about twice the largest SQLite integer,
    // 9223372036854775807. It has to be refused, as a plain cast would store -1.
    ins->bind(1, std::numeric_limits<std::uint64_t>::max()).bind(2, "y");
    EXPECT_EQ(ins->run().error(), "can't bind parameter 1: integer too large");
    ins->bind(3, 1);  // no such parameter; the first error is kept
    EXPECT_EQ(ins->step().error(), "can't bind parameter 1: integer too large");
    // Reset also clears the remembered bind error, so the next failing bind is reported with its
    // own text.
    ins->reset();
    ins->bind(3, 1);
    EXPECT_EQ(ins->step().error(), "column index out of range");
    EXPECT_EQ(count_rows(db, "t"), 1);

    // A failing step leaves the statement usable.
    ASSERT_TRUE(db.exec("CREATE TABLE u (k INTEGER PRIMARY KEY)").has_value());
    auto u = db.prepare("INSERT INTO u VALUES (?1)");
    ASSERT_TRUE(u->bind(1, 1).run().has_value());
    EXPECT_EQ(u->bind(1, 1).run().error(), "UNIQUE constraint failed: u.k");
    EXPECT_TRUE(u->bind(1, 2).run().has_value());
    EXPECT_EQ(count_rows(db, "u"), 2);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    Db db = memory_db();
    ASSERT_TRUE(db.exec("CREATE TABLE t (a INTEGER)").has_value());
    {
        // The guard is never committed, so leaving this scope has to undo the insert.
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)").has_value());
        EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count_rows(db, "t"), 0);
    {
        auto tx = Transaction::begin(db, Transaction::Kind::immediate);
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)").has_value());
        // A nested begin is refused and leaves the outer one alone.
        EXPECT_EQ(Transaction::begin(db).error(), "cannot start a transaction within a transaction");
        EXPECT_TRUE(db.in_transaction());
        ASSERT_TRUE(tx->commit().has_value());
        // The first commit ended the transaction, so a second is refused, and the guard's
        // destructor must not undo the stored row.
        EXPECT_FALSE(tx->commit().has_value());
    }
    EXPECT_EQ(count_rows(db, "t"), 1);

    // A guard moved elsewhere rolls back where the new owner ends.
    {
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (3)").has_value());
        { Transaction moved = std::move(*tx); }
        // Checked while tx is still in scope: the rollback already happened when moved ended, and
        // the emptied tx has nothing left to roll back.
        EXPECT_FALSE(db.in_transaction());
    }
    EXPECT_EQ(count_rows(db, "t"), 1);
}

TEST(Sqlite, CachedStatementsAreReusedAndBounded) {
    Db db = memory_db();
    ASSERT_TRUE(db.exec("CREATE TABLE t (a INTEGER)").has_value());
    sqlite3_stmt* first = nullptr;
    {
        auto st = db.prepare_cached("INSERT INTO t VALUES (?1)");
        ASSERT_TRUE(st.has_value());
        first = st->handle();
        ASSERT_TRUE(st->bind(1, 5).run().has_value());
        // While on loan, asking for the same text gives a statement of its own.
        auto other = db.prepare_cached("INSERT INTO t VALUES (?1)");
        EXPECT_NE(other->handle(), first);
    }
    {
        auto st = db.prepare_cached("INSERT INTO t VALUES (?1)");
        // Locals are destroyed in reverse order, so other went back before st. The next loan of
        // this text has to be the first statement again.
        EXPECT_EQ(st->handle(), first);
        // Handed back reset and with its bindings cleared: this inserts NULL.
        ASSERT_TRUE(st->run().has_value());
    }
    auto q = db.prepare("SELECT COUNT(*) FROM t WHERE a IS NULL");
    ASSERT_TRUE(q->step().value());
    EXPECT_EQ(q->column_int(0).value(), 1);
    q = db.prepare("SELECT 1");  // finalizes the count

    // Forty different texts are more than the cache may keep, so older statements have to be
    // finalized along the way.
    for (int i = 0; i < 40; ++i) {
        auto st = db.prepare_cached("SELECT " + std::to_string(i));
        ASSERT_TRUE(st.has_value());
        ASSERT_TRUE(st->step().value());
    }
    EXPECT_EQ(open_statements(db), static_cast<int>(Db::cache_capacity) + 1);  // + q
    // The most recent ones stayed.
    auto again = db.prepare_cached("SELECT 39");
    // The count is unchanged, so this statement came from the cache. Preparing it anew while the
    // cache stayed full would add one.
    EXPECT_EQ(open_statements(db), static_cast<int>(Db::cache_capacity) + 1);
}

TEST(Sqlite, OpenReportsSqliteText) {
    auto bad = Db::open("/nonexistent-folder/x/y.db");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "unable to open database file");
    // The explicit length keeps the NUL inside the string. Passed on as a C string, the name would
    // end there and SQLite would open a file called a.
    EXPECT_EQ(Db::open(std::string("a\0b", 3)).error(), "file name contains a NUL character");
}

// Closing the last connection deletes the write-ahead log unless it is kept.
TEST(Sqlite, KeptWalFilesOutliveTheConnection) {
    tw::test::TempDir dir;
    for (const bool keep : {false, true}) {
        const std::filesystem::path path = dir.path() / (keep ? "kept.db" : "plain.db");
        {
            auto db = Db::open(path.string());
            ASSERT_TRUE(db.has_value()) << db.error();
            // The insert in WAL mode makes sure that the -wal and -shm files exist before the
            // connection closes.
            ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
            if (keep) {
                ASSERT_TRUE(db->keep_wal_on_close());
            }
        }
        // The inner scope has closed the only connection by now, so what is still on disk is what
        // closing left behind.
        EXPECT_EQ(std::filesystem::exists(path.string() + "-wal"), keep);
        EXPECT_EQ(std::filesystem::exists(path.string() + "-shm"), keep);
    }
}

}  // namespace
