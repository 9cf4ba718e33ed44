/*
 * Wraps the SQLite C interface in owning objects that report SQLite failures as Result values with
 * a message. Db owns the connection together with a small cache of prepared statements; a cached
 * statement leaves the cache while in use, and its destructor hands it back. Errors from bind()
 * are remembered in the statement and come out at the next step(), which lets binds be chained. A
 * Transaction rolls back when destroyed unless it was committed. Cached statements and
 * transactions point back at the connection or the Db, so they must end first.
 */
#include "tw/sqlite.h"

#include <climits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tw::sqlite {

namespace detail {

// Db holds this through a unique_ptr, so its address stays the same when the Db is moved and the
// owner pointers in cached statements remain valid.
struct Connection {
    sqlite3* db = nullptr;
    // Most recently returned first; at most Db::cache_capacity entries.
    std::vector<std::pair<std::string, Statement>> cache;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        cache.clear();  // statements are finalized before the connection goes
        // With close_v2, a plain Statement that is still alive only delays the real close until it
        // is finalized. A null handle is accepted and does nothing.
        sqlite3_close_v2(db);
    }

    // The entry is removed, not shared, so two users of the same SQL at one time get separate
    // statements. The text must match exactly; one extra space is a miss.
    std::optional<Statement> take(std::string_view sql) {
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            if (it->first == sql) {
                Statement st = std::move(it->second);
                cache.erase(it);
                return st;
            }
        }
        return std::nullopt;
    }

    void give_back(std::string sql, Statement st) {
        // Resetting before storing ends any unfinished query and drops old bindings, so the next
        // user starts with a blank statement.
        st.reset();
        cache.emplace(cache.begin(), std::move(sql), std::move(st));
        if (cache.size() > Db::cache_capacity) cache.pop_back();
    }
};

}  // namespace detail

namespace {

// SQLite leaves the handle null when it can't allocate a connection. The text is copied because
// later calls on the connection may overwrite it.
std::string message_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

const char* kind_text(int type) {
    switch (type) {
        case SQLITE_NULL: return "NULL";
        case SQLITE_INTEGER: return "an integer";
        case SQLITE_FLOAT: return "a real number";
        case SQLITE_TEXT: return "text";
        default: return "a blob";
    }
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), bind_error_(std::move(o.bind_error_)) {}

// The statement held so far is finalized before the new one is taken over. Without the
// self-assignment test it would finalize the very statement it is meant to keep.
Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(o.stmt_, nullptr);
        bind_error_ = std::move(o.bind_error_);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLite refuses to bind to a statement that is in the middle of a query, so that query is ended
// first. Values bound earlier are kept.
void Statement::prepare_for_bind() {
    if (stmt_ && sqlite3_stmt_busy(stmt_)) sqlite3_reset(stmt_);
}

// Only the first bind error is kept, since later ones would hide the cause.
Statement& Statement::fail_bind(int i, std::string_view why) {
    if (!bind_error_) bind_error_ = fmt::format("can't bind parameter {}: {}", i, why);
    return *this;
}

Statement& Statement::check_bind(int rc) {
    if (rc != SQLITE_OK && !bind_error_) {
        // Without a statement there is no connection to ask, so the general text for the code is
        // used.
        bind_error_ = stmt_ ? message_of(sqlite3_db_handle(stmt_)) : std::string(sqlite3_errstr(rc));
    }
    return *this;
}

Statement& Statement::bind(int i, std::int64_t v) {
    prepare_for_bind();
    return check_bind(sqlite3_bind_int64(stmt_, i, v));
}

Statement& Statement::bind(int i, double v) {
    prepare_for_bind();
    return check_bind(sqlite3_bind_double(stmt_, i, v));
}

Statement& Statement::bind(int i, std::string_view v) {
    prepare_for_bind();
    if (v.size() > static_cast<std::size_t>(INT_MAX)) return fail_bind(i, "text too long");
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
    return check_bind(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
}

Statement& Statement::bind(int i, std::nullopt_t) {
    prepare_for_bind();
    return check_bind(sqlite3_bind_null(stmt_, i));
}

// True means a row is ready to read, false that the query has finished. Both the finished and the
// failed case reset the statement, so it can be run again with the same bindings. A bind error is
// returned on every call until reset() clears it.
Result<bool> Statement::step() {
    if (bind_error_) return std::unexpected(*bind_error_);
    if (!stmt_) return std::unexpected(std::string("statement was not prepared"));
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        sqlite3_reset(stmt_);
        return false;
    }
    // The message is taken before the reset, which is another call on the same connection and
    // could change it.
    std::string msg = message_of(sqlite3_db_handle(stmt_));
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(msg));
}

// Any rows are stepped over and discarded.
Result<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(std::move(r.error()));
        if (!*r) return {};
    }
}

// Goes further than the resets in step(): bindings are cleared as well, so parameters must be
// bound again before the next run.
void Statement::reset() {
    if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    bind_error_.reset();
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string_view Statement::column_name(int i) const {
    const char* n = stmt_ ? sqlite3_column_name(stmt_, i) : nullptr;
    return n ? std::string_view(n) : std::string_view("?");
}

bool Statement::column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

std::string Statement::type_error(int i, std::string_view wanted) const {
    return fmt::format("column {} holds {}, not {}", column_name(i), kind_text(sqlite3_column_type(stmt_, i)), wanted);
}

// Stricter than SQLite, which would convert: text such as "12" is an error here, while an integer
// is accepted. Like the other value readers, it needs a current row from step().
Result<double> Statement::column_double(int i) const {
    const int t = sqlite3_column_type(stmt_, i);
    if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return std::unexpected(type_error(i, "a number"));
    return sqlite3_column_double(stmt_, i);
}

// NULL is a valid empty result; a value of another wrong type is still an error.
Result<std::optional<double>> Statement::column_opt_double(int i) const {
    if (column_is_null(i)) return std::optional<double>();
    return column_double(i);
}

// The view points into memory owned by SQLite and ends with the next step, reset or destruction of
// the statement. Use column_text() to keep the value.
Result<std::string_view> Statement::column_text_view(int i) const {
    sqlite3_value* v = sqlite3_column_value(stmt_, i);
    if (sqlite3_value_type(v) != SQLITE_TEXT) return std::unexpected(type_error(i, "text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    // Asked for after the text, so that it is the length of the UTF-8 form.
    const int n = sqlite3_value_bytes(v);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

Result<std::string> Statement::column_text(int i) const {
    auto t = column_text_view(i);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::string(*t);
}

Result<std::optional<std::string>> Statement::column_opt_text(int i) const {
    if (column_is_null(i)) return std::optional<std::string>();
    return column_text(i);
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(detail::Connection* owner, std::string sql, Statement st)
    : Statement(std::move(st)), owner_(owner), sql_(std::move(sql)) {}

// Moving into the base takes only the Statement part, so sql_ can still be moved afterwards.
// Clearing the other owner_ keeps the emptied object from returning anything to the cache.
CachedStatement::CachedStatement(CachedStatement&& o) noexcept
    : Statement(std::move(o)), owner_(std::exchange(o.owner_, nullptr)), sql_(std::move(o.sql_)) {}

// The cast moves just the base part into the cache; the base destructor then runs on an empty
// statement.
CachedStatement::~CachedStatement() {
    if (owner_ && valid()) owner_->give_back(std::move(sql_), std::move(static_cast<Statement&>(*this)));
}

// ---- Db ----

Db::Db(std::unique_ptr<detail::Connection> c) : conn_(std::move(c)) {}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;

Result<Db> Db::open(const std::string& name, int flags) {
    // c_str() would end at the NUL, and a file with a shorter name would be opened.
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(std::string("file name contains a NUL character"));
    }
    auto c = std::make_unique<detail::Connection>();
    const int rc = sqlite3_open_v2(name.c_str(), &c->db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle with a more exact message. The Connection's
        // destructor closes it.
        return std::unexpected(c->db ? std::string(sqlite3_errmsg(c->db)) : std::string(sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(c->db, 1);
    return Db(std::move(c));
}

sqlite3* Db::handle() const { return conn_ ? conn_->db : nullptr; }

Result<void> Db::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a view doesn't promise. The text may hold
    // several statements.
    const std::string text(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    std::string msg = err ? std::string(err) : message_of(handle());
    // The message was allocated by SQLite and must be released by it; null is accepted.
    sqlite3_free(err);
    return std::unexpected(std::move(msg));
}

Result<Statement> Db::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(std::string("statement too long"));
    }
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(handle(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        return std::unexpected(message_of(handle()));
    }
    // Text with only blanks or comments compiles without error but yields no statement.
    if (!st) return std::unexpected(std::string("empty statement"));
    return Statement(st);
}

// A newly prepared statement enters the cache only when its CachedStatement is destroyed, and SQL
// that fails to compile never does.
Result<CachedStatement> Db::prepare_cached(std::string_view sql) {
    if (auto st = conn_->take(sql)) return CachedStatement(conn_.get(), std::string(sql), std::move(*st));
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    return CachedStatement(conn_.get(), std::string(sql), std::move(*st));
}

Result<void> Db::set_busy_timeout(int ms) {
    if (sqlite3_busy_timeout(handle(), ms) != SQLITE_OK) return std::unexpected(message_of(handle()));
    return {};
}

// Asks SQLite to leave the write-ahead log file in place when the last connection closes, rather
// than delete it.
Result<void> Db::keep_wal_on_close() {
    int keep = 1;
    const int rc = sqlite3_file_control(handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errstr(rc)));
    return {};
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle()); }
std::int64_t Db::changes() const { return sqlite3_changes64(handle()); }
// SQLite turns autocommit off for as long as an explicit transaction is open.
bool Db::in_transaction() const { return sqlite3_get_autocommit(handle()) == 0; }
std::string Db::error_text() const { return message_of(handle()); }
int Db::error_code() const { return sqlite3_extended_errcode(handle()); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Db& db, Kind kind) {
    // IMMEDIATE takes the write lock now, so a busy database shows up here; DEFERRED takes locks
    // only when a statement needs them. The Db must stay in place while the Transaction lives.
    auto r = db.exec(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!r) return std::unexpected(std::move(r.error()));
    return Transaction(db);
}

Transaction::~Transaction() {
    // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail,
    // hence the test. A destructor has no way to return the result.
    if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

// db_ is cleared only on success, so a commit that failed because the database was busy can be
// tried again.
Result<void> Transaction::commit() {
    if (!db_) return std::unexpected(std::string("the transaction has already ended"));
    auto r = db_->exec("COMMIT");
    if (!r) return r;  // still open: the destructor rolls it back
    db_ = nullptr;
    return {};
}

std::string_view result_text(int code) { return sqlite3_errstr(code); }

// Finds the lowest code from 1 to 255 whose general text equals the message. Messages with
// details, such as "no such table: x", match nothing and give 0, and extended codes are not tried.
int result_code_of_text(std::string_view message) {
    for (int code = 1; code < 256; ++code) {
        if (message == sqlite3_errstr(code)) return code;
    }
    return 0;
}

}  // namespace tw::sqlite
