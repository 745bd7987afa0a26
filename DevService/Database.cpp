/*
 * Gives the service one way to run SQL and holds the SQLite engine behind it. Database forwards
 * each statement to its backend, which binds the values, steps through the result and returns
 * plain rows. Transaction brackets several statements and rolls back unless commit() succeeded.
 * All threads share one SQLite connection under a recursive mutex, so a transaction keeps the
 * other threads out until it ends. A flag per thread remembers that a commit still has to be
 * synced.
 */
#include "DevService/Database.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace zarvo::devservice {

// A fraction is cut towards zero, so 2.9 gives 2. Null and text both give 0, so a caller that must
// tell null from zero uses optInteger. An index past the last column throws from at().
std::int64_t DbRow::integer(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<std::int64_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return static_cast<std::int64_t>(*p);
    return 0;
}

// Integers are written in decimal. Null and floating-point values give an empty string.
std::string DbRow::text(std::size_t i) const {
    const auto& v = values.at(i);
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return std::to_string(*p);
    return {};
}

std::optional<std::string> DbRow::optText(std::size_t i) const {
    if (isNull(i)) return std::nullopt;
    return text(i);
}

std::optional<std::int64_t> DbRow::optInteger(std::size_t i) const {
    if (isNull(i)) return std::nullopt;
    return integer(i);
}

namespace {

// Frees the statement on every way out of the caller, including an exception thrown while binding
// or stepping. Finalizing a null pointer does nothing, so a failed prepare is covered too.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw DatabaseError(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

// Compiles the SQL into the caller's Statement and binds the values in order. The length is passed
// along, so the view needs no terminating zero. SQLite compiles only the first statement of the
// text; several at once go through exec(). More values than placeholders fail at the bind, while a
// placeholder without a value stays null.
void prepare(sqlite3* db, std::string_view sql, const std::vector<DbParam>& params, Statement& s) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s.stmt, nullptr) != SQLITE_OK) {
        fail(db, "prepare");
    }
    int index = 1;
    for (const auto& p : params) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(p.value)) {
            rc = sqlite3_bind_null(s.stmt, index);
        } else if (auto i = std::get_if<std::int64_t>(&p.value)) {
            rc = sqlite3_bind_int64(s.stmt, index, *i);
        } else if (auto d = std::get_if<double>(&p.value)) {
            rc = sqlite3_bind_double(s.stmt, index, *d);
        } else {
            const auto& t = std::get<std::string>(p.value);
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on
            // how long the parameter vector lives.
            rc = sqlite3_bind_text64(s.stmt, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) fail(db, "bind");
        ++index;
    }
}

thread_local bool unsyncedCommit = false;

// SQLite calls this on the thread that is committing, which is why a thread-local flag is enough
// to tie the commit to its request. Any result other than zero would turn the commit into a
// rollback.
int noteCommit(void*) {
    unsyncedCommit = true;
    return 0;  // let the commit go on
}

// One connection, used by one statement or transaction at a time.
class SqliteBackend final : public DatabaseBackend {
  public:
    explicit SqliteBackend(const std::filesystem::path& file)
        : file_(file), logPath_(file.string() + "-wal") {
        if (sqlite3_open_v2(file.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            // A failed open usually still leaves a handle that carries the error text and has to
            // be closed. It is null only when SQLite could not allocate it, so both cases are
            // handled.
            std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw DatabaseUnavailable("cannot open the database: " + message);
        }
        // Another process may hold the file's write lock; statements then retry for up to ten
        // seconds before they fail as busy.
        sqlite3_busy_timeout(db_, 10000);
        exec("PRAGMA journal_mode=WAL");
        // NORMAL: a commit writes the log without syncing it; the log is synced before the answer
        // (ServiceState::durable), so a commit that was answered still survives a crash of the
        // process and of the machine, and a burst of commits shares one sync.
        exec("PRAGMA synchronous=NORMAL");
        sqlite3_commit_hook(db_, noteCommit, nullptr);
        exec("PRAGMA foreign_keys=ON");
    }
    ~SqliteBackend() override { sqlite3_close(db_); }

    DatabaseSettings::Engine engine() const override { return DatabaseSettings::Engine::sqlite; }
    std::string describe() const override { return "SQLite at " + file_.string(); }

    void exec(std::string_view sql) override {
        std::lock_guard lock(mutex_);
        char* error = nullptr;
        std::string text(sql);
        if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "unknown";
            sqlite3_free(error);
            throw DatabaseError("exec: " + message);
        }
    }

    std::vector<DbRow> query(std::string_view sql, const std::vector<DbParam>& params) override {
        std::lock_guard lock(mutex_);
        Statement s;
        prepare(db_, sql, params, s);
        std::vector<DbRow> rows;
        while (true) {
            int rc = sqlite3_step(s.stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail(db_, "step");
            DbRow row;
            int n = sqlite3_column_count(s.stmt);
            row.values.reserve(static_cast<std::size_t>(n));
            for (int c = 0; c < n; ++c) {
                switch (sqlite3_column_type(s.stmt, c)) {
                    case SQLITE_NULL:
                        row.values.emplace_back(nullptr);
                        break;
                    case SQLITE_INTEGER:
                        row.values.emplace_back(std::int64_t(sqlite3_column_int64(s.stmt, c)));
                        break;
                    case SQLITE_FLOAT:
                        row.values.emplace_back(sqlite3_column_double(s.stmt, c));
                        break;
                    default: {
                        // SQLite gives a null pointer for an empty blob, hence the fallback to "".
                        // The length is asked for after the pointer, so it belongs to the form of
                        // the value just fetched, and zero bytes inside are kept.
                        auto p = reinterpret_cast<const char*>(sqlite3_column_blob(s.stmt, c));
                        int len = sqlite3_column_bytes(s.stmt, c);
                        row.values.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(len)));
                    }
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::int64_t run(std::string_view sql, const std::vector<DbParam>& params) override {
        std::lock_guard lock(mutex_);
        Statement s;
        prepare(db_, sql, params, s);
        int rc = sqlite3_step(s.stmt);
        while (rc == SQLITE_ROW) rc = sqlite3_step(s.stmt);
        if (rc != SQLITE_DONE) fail(db_, "step");
        // Read while the lock is still held, since a write by another thread on this connection
        // would replace the count.
        return sqlite3_changes64(db_);
    }

    // The lock is held from BEGIN to COMMIT or ROLLBACK: one transaction on the connection at a time.
    void begin() override {
        // The mutex is recursive, so exec() and the statements of this thread can lock it again
        // inside the transaction. A second begin() on the same thread gets the lock too, but
        // SQLite refuses the nested BEGIN, and the catch releases just that one extra level.
        mutex_.lock();
        try {
            exec("BEGIN IMMEDIATE");
        } catch (...) {
            mutex_.unlock();
            throw;
        }
    }
    void commit() override {
        exec("COMMIT");  // when it fails the transaction stays open for the rollback
        mutex_.unlock();
    }
    void rollback() noexcept override {
        try {
            exec("ROLLBACK");
        } catch (...) {
        }
        // Runs even when ROLLBACK failed, as otherwise the other threads would wait forever. It
        // has to happen on the thread that called begin(), because that thread owns the mutex.
        mutex_.unlock();
    }

    std::optional<std::filesystem::path> logPath() const override { return logPath_; }

  private:
    sqlite3* db_ = nullptr;
    std::recursive_mutex mutex_;
    std::filesystem::path file_;
    std::filesystem::path logPath_;
};

}  // namespace

std::unique_ptr<DatabaseBackend> openSqlite(const std::filesystem::path& file) {
    return std::make_unique<SqliteBackend>(file);
}

// Reads and clears the flag in one go, so a commit is reported once.
bool Database::takeUnsyncedCommit() {
    return std::exchange(unsyncedCommit, false);
}

void Database::noteUnsyncedCommit() {
    unsyncedCommit = true;
}

Database::Database(const std::filesystem::path& file) : backend_(openSqlite(file)) {}

Database::Database(const DatabaseSettings& settings, const std::filesystem::path& dataDir) {
    if (settings.engine == DatabaseSettings::Engine::postgres) {
        backend_ = openPostgres(settings);
    } else {
        auto file = settings.file.empty() ? std::filesystem::path("service.db") : settings.file;
        // With /data as the folder, an empty setting gives /data/service.db and "a/b.db" gives
        // /data/a/b.db; an absolute path is used as it is.
        backend_ = openSqlite(file.is_absolute() ? file : dataDir / file);
    }
}

std::optional<DbRow> Database::one(std::string_view sql, const std::vector<DbParam>& params) {
    auto rows = query(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

Transaction::Transaction(Database& db) : db_(db) {
    db_.backend().begin();
}

Transaction::Transaction(Database& db, ReadOnly) : db_(db) {
    db_.backend().beginRead();
}

// Also covers a commit() that threw: done_ is still false then, so the rollback ends the open
// transaction and releases the lock.
Transaction::~Transaction() {
    if (!done_) db_.backend().rollback();
}

void Transaction::commit() {
    db_.backend().commit();
    done_ = true;
}

}  // namespace zarvo::devservice
