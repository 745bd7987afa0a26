#pragma once
// A thin layer over one SQLite connection in WAL mode. Every statement binds its
// values as parameters; no outside text is ever spliced into SQL.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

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

class Database {
  public:
    explicit Database(const std::filesystem::path& file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(std::string_view sql);
    std::vector<DbRow> query(std::string_view sql, const std::vector<DbParam>& params = {});
    std::optional<DbRow> one(std::string_view sql, const std::vector<DbParam>& params = {});
    // Runs a statement that returns no rows; gives the number of changed rows.
    std::int64_t run(std::string_view sql, const std::vector<DbParam>& params = {});

    // Commits don't sync on their own: whoever answers after a commit makes it durable first
    // (ServiceState::durable), so that one sync of the log serves a burst of requests.
    // Whether this thread committed since it last asked; asking clears it.
    static bool takeUnsyncedCommit();
    // The write-ahead log, which holds every commit until a checkpoint.
    std::filesystem::path logPath() const { return logPath_; }

    // The connection is used by one request at a time: callers hold this lock
    // for a whole transaction.
    std::recursive_mutex& mutex() { return mutex_; }

  private:
    sqlite3* db_ = nullptr;
    std::recursive_mutex mutex_;
    std::filesystem::path logPath_;
};

// BEGIN IMMEDIATE ... COMMIT under the database's lock; rolls back when left by an exception.
class Transaction {
  public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

  private:
    Database& db_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool done_ = false;
};

}  // namespace zarvo::devservice
