#pragma once
// The service's records, on SQLite (one file in WAL mode) or PostgreSQL. Routes speak one call
// shape on both: statements with `?` parameters and rows of values. Every statement binds its
// values as parameters; no outside text is ever spliced into SQL.

#include "DevService/Settings.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarvo::devservice {

using DbValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

struct DbRow {
    std::vector<DbValue> values;

    bool isNull(std::size_t i) const { return std::holds_alternative<std::nullptr_t>(values.at(i)); }
    std::int64_t integer(std::size_t i) const;
    std::string text(std::size_t i) const;
    std::optional<std::string> optText(std::size_t i) const;
    std::optional<std::int64_t> optInteger(std::size_t i) const;
};

class DatabaseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The database can't be reached at all (as opposed to a statement that failed).
class DatabaseUnavailable : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};

// Values accepted as statement parameters.
struct DbParam {
    DbValue value;
    DbParam(std::nullptr_t) : value(nullptr) {}
    DbParam(std::int64_t v) : value(v) {}
    DbParam(int v) : value(std::int64_t(v)) {}
    DbParam(bool v) : value(std::int64_t(v ? 1 : 0)) {}
    DbParam(std::uint64_t v) : value(std::int64_t(v)) {}
    DbParam(double v) : value(v) {}
    DbParam(std::string v) : value(std::move(v)) {}
    DbParam(std::string_view v) : value(std::string(v)) {}
    DbParam(const char* v) : value(std::string(v)) {}
    template <typename T>
    DbParam(const std::optional<T>& v) : value(nullptr) {
        if (v) value = DbParam(*v).value;
    }
};

// One engine behind Database. Statements run on the calling thread's transaction when it has
// one, else on their own.
class DatabaseBackend {
  public:
    virtual ~DatabaseBackend() = default;
    virtual DatabaseSettings::Engine engine() const = 0;
    // For the start-up log: the engine and where it is, never a password.
    virtual std::string describe() const = 0;
    virtual void exec(std::string_view sql) = 0;
    virtual std::vector<DbRow> query(std::string_view sql, const std::vector<DbParam>& params) = 0;
    virtual std::int64_t run(std::string_view sql, const std::vector<DbParam>& params) = 0;
    // The calling thread's transaction: one at a time per thread.
    virtual void begin() = 0;
    // One that only reads: a consistent view of the records, without waiting for the writers' turn
    // where the engine can give one.
    virtual void beginRead() { begin(); }
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    // A file to sync before an answer that follows a commit (SQLite's log); none where the
    // engine makes commits durable itself.
    virtual std::optional<std::filesystem::path> logPath() const = 0;
    // Tells every process on the same records `payload` on `channel` (one word); nothing where
    // one process alone uses them.
    virtual void announce(const std::string& channel, const std::string& payload) {
        (void)channel;
        (void)payload;
    }
    // Calls `heard` with each announcement on `channel` by any process, on a thread of its own,
    // until the returned handle goes; none where one process alone uses the records.
    virtual std::shared_ptr<void> listen(const std::string& channel,
                                         std::function<void(const std::string&)> heard) {
        (void)channel;
        (void)heard;
        return nullptr;
    }
};

class Database {
  public:
    // SQLite in this file.
    explicit Database(const std::filesystem::path& file);
    // The engine the settings name; a relative or empty SQLite file is taken in `dataDir`.
    Database(const DatabaseSettings& settings, const std::filesystem::path& dataDir);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    DatabaseSettings::Engine engine() const { return backend_->engine(); }
    std::string describe() const { return backend_->describe(); }

    void exec(std::string_view sql) { backend_->exec(sql); }
    std::vector<DbRow> query(std::string_view sql, const std::vector<DbParam>& params = {}) {
        return backend_->query(sql, params);
    }
    std::optional<DbRow> one(std::string_view sql, const std::vector<DbParam>& params = {});
    // Runs a statement that returns no rows; gives the number of changed rows.
    std::int64_t run(std::string_view sql, const std::vector<DbParam>& params = {}) {
        return backend_->run(sql, params);
    }

    // Commits don't sync on their own: whoever answers after a commit makes it durable first
    // (ServiceState::durable), so that one sync of the log serves a burst of requests.
    // Whether this thread committed since it last asked; asking clears it.
    static bool takeUnsyncedCommit();
    static void noteUnsyncedCommit();
    std::optional<std::filesystem::path> logPath() const { return backend_->logPath(); }

    DatabaseBackend& backend() { return *backend_; }

  private:
    std::unique_ptr<DatabaseBackend> backend_;
};

// One transaction of the calling thread; rolls back when left by an exception. On SQLite it is
// BEGIN IMMEDIATE under the connection's lock; on PostgreSQL a transaction on a connection of
// the pool that holds the service's write lock, so writers of every instance take turns as
// they do on SQLite.
class Transaction {
  public:
    struct ReadOnly {};
    // A transaction that only reads (its statements may not write): on PostgreSQL one snapshot of
    // the records, beside the writers instead of in their turn.
    static constexpr ReadOnly readOnly{};

    explicit Transaction(Database& db);
    Transaction(Database& db, ReadOnly);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

  private:
    Database& db_;
    bool done_ = false;
};

std::unique_ptr<DatabaseBackend> openSqlite(const std::filesystem::path& file);
std::unique_ptr<DatabaseBackend> openPostgres(const DatabaseSettings& settings);

// `?` parameters as PostgreSQL's `$1, $2, ...`; question marks inside quotes and comments stay.
std::string numberedParameters(std::string_view sql);

}  // namespace zarvo::devservice
