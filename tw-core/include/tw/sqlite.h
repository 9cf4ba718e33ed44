#pragma once
// A small RAII layer over SQLite: connection, prepared statement, transaction guard and a
// per-connection cache of prepared statements. Errors are SQLite's own message texts.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <sqlite3.h>

namespace tw::sqlite {

template <typename T>
using Result = std::expected<T, std::string>;

class Db;

// One prepared statement. Parameters are numbered from 1, columns from 0.
// A failed bind is remembered and reported by the next step() or run(), so binds chain.
class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    bool valid() const { return stmt_ != nullptr; }
    sqlite3_stmt* handle() const { return stmt_; }

    // Binding resets a statement that has been stepped, so it can be bound again at once.
    Statement& bind(int i, std::int64_t v);
    Statement& bind(int i, double v);
    Statement& bind(int i, std::string_view v);
    Statement& bind(int i, const char* v) { return v ? bind(i, std::string_view(v)) : bind(i, std::nullopt); }
    Statement& bind(int i, std::nullopt_t);

    // Any integer type; an unsigned value beyond the signed 64-bit range is a bind error.
    template <std::integral T>
    requires(!std::same_as<T, std::int64_t>) Statement& bind(int i, T v) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
                return fail_bind(i, "integer too large");
            }
        }
        return bind(i, static_cast<std::int64_t>(v));
    }

    // An absent value binds NULL.
    template <typename T>
    Statement& bind(int i, const std::optional<T>& v) {
        if (!v) return bind(i, std::nullopt);
        return bind(i, *v);
    }

    // Binds the arguments to parameters 1, 2, ... in order.
    template <typename... A>
    Statement& bind_all(const A&... a) {
        int i = 0;
        (bind(++i, a), ...);
        return *this;
    }

    // Next row: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end, ignoring rows, then resets (bindings are kept).
    Result<void> run();
    // Resets, clears the bindings and any remembered bind error.
    void reset();

    int column_count() const;
    std::string_view column_name(int i) const;
    bool column_is_null(int i) const;

    // Typed reads: a value of another kind (or NULL where a value is required) is an error
    // that names the column.
    // The column's value is fetched once and then asked for its kind and content; inline, as a
    // window of millions of rows reads them tens of millions of times.
    Result<std::int64_t> column_int(int i) const {
        sqlite3_value* v = sqlite3_column_value(stmt_, i);
        if (sqlite3_value_type(v) == SQLITE_INTEGER) return sqlite3_value_int64(v);
        return std::unexpected(type_error(i, "an integer"));
    }
    Result<std::optional<std::int64_t>> column_opt_int(int i) const {
        sqlite3_value* v = sqlite3_column_value(stmt_, i);
        const int t = sqlite3_value_type(v);
        if (t == SQLITE_INTEGER) return std::optional<std::int64_t>(sqlite3_value_int64(v));
        if (t == SQLITE_NULL) return std::optional<std::int64_t>();
        return std::unexpected(type_error(i, "an integer"));
    }
    Result<double> column_double(int i) const;  // an integer or a real number
    Result<std::optional<double>> column_opt_double(int i) const;
    Result<std::string> column_text(int i) const;
    // The text in place, valid until the statement steps, resets or is read again as another kind.
    Result<std::string_view> column_text_view(int i) const;
    Result<std::optional<std::string>> column_opt_text(int i) const;

private:
    Statement& fail_bind(int i, std::string_view why);
    Statement& check_bind(int rc);
    void prepare_for_bind();
    std::string type_error(int i, std::string_view wanted) const;

    sqlite3_stmt* stmt_ = nullptr;
    std::optional<std::string> bind_error_;
};

namespace detail {
struct Connection;
}

// A statement on loan from the connection's cache; going out of scope resets it and hands it
// back. It must not outlive its connection.
class CachedStatement : public Statement {
public:
    CachedStatement(detail::Connection* owner, std::string sql, Statement st);
    CachedStatement(CachedStatement&& o) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();

private:
    detail::Connection* owner_;
    std::string sql_;
};

// One connection, used by one thread. Closed when dropped.
class Db {
public:
    // Read-write, created when missing, URI names accepted, no connection-level mutex.
    static constexpr int default_flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    static constexpr std::size_t cache_capacity = 16;

    static Result<Db> open(const std::string& name, int flags = default_flags);

    Db(Db&&) noexcept;
    Db& operator=(Db&&) noexcept;
    ~Db();

    sqlite3* handle() const;

    // One or more statements separated by semicolons; rows are ignored.
    Result<void> exec(std::string_view sql);
    // Prepares the first statement of sql.
    Result<Statement> prepare(std::string_view sql);
    // Takes the statement for sql from the cache, or prepares it.
    Result<CachedStatement> prepare_cached(std::string_view sql);

    Result<void> set_busy_timeout(int ms);
    // Closing then leaves the main database's -wal and -shm files where they are instead of
    // deleting them (they may no longer be ours to delete). Errors are SQLite's result text.
    Result<void> keep_wal_on_close();
    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    bool in_transaction() const;
    std::string error_text() const;
    int error_code() const;  // extended result code of the last failed call

private:
    explicit Db(std::unique_ptr<detail::Connection> c);
    // Kept on the heap so that a move of Db leaves loans pointing at the right place.
    std::unique_ptr<detail::Connection> conn_;
};

// Rolls back on destruction unless committed.
class Transaction {
public:
    enum class Kind { deferred, immediate };

    static Result<Transaction> begin(Db& db, Kind kind = Kind::deferred);

    Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    explicit Transaction(Db& db) : db_(&db) {}
    Db* db_;  // null once committed or moved from
};

// SQLite's own English text for a primary result code ("database or disk is full" for 13).
std::string_view result_text(int code);
// The primary result code whose text is exactly `message`, or 0 when none is.
int result_code_of_text(std::string_view message);

}  // namespace tw::sqlite
