// The records on PostgreSQL through libpq: a small pool of connections per process, each
// transaction on one connection of its own, and the `?` statements of the routes sent with
// numbered parameters.

#include "DevService/Database.hpp"

#include <libpq-fe.h>

#include <fmt/format.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace zarvo::devservice {

std::string numberedParameters(std::string_view sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int number = 0;
    enum class In { code, quote, identifier, lineComment, blockComment } in = In::code;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
        switch (in) {
            case In::code:
                if (c == '?') {
                    out += fmt::format("${}", ++number);
                    continue;
                }
                if (c == '\'')
                    in = In::quote;
                else if (c == '"')
                    in = In::identifier;
                else if (c == '-' && next == '-')
                    in = In::lineComment;
                else if (c == '/' && next == '*')
                    in = In::blockComment;
                break;
            case In::quote:
                if (c == '\'') in = In::code;  // a doubled quote leaves and enters again
                break;
            case In::identifier:
                if (c == '"') in = In::code;
                break;
            case In::lineComment:
                if (c == '\n') in = In::code;
                break;
            case In::blockComment:
                if (c == '*' && next == '/') {
                    out += "*/";
                    ++i;
                    in = In::code;
                    continue;
                }
                break;
        }
        out += c;
    }
    return out;
}

namespace {

constexpr unsigned kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
                   kNumeric = 1700;

// Every writer of every instance takes this lock in its transaction, so writers take turns as they
// do on SQLite and a read-then-write inside a transaction sees no other writer's half. Advisory
// locks belong to one database, so services on other databases of the cluster never wait on it.
constexpr std::int64_t kWriteLock = 0x74616e647279;  // "tandry"

struct Result {
    PGresult* res = nullptr;
    explicit Result(PGresult* r) : res(r) {}
    ~Result() { PQclear(res); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
};

void quietNotices(void*, const char*) {}

bool connectionLost(PGconn* conn, const PGresult* res) {
    if (PQstatus(conn) != CONNECTION_OK) return true;
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    // 08: connection exceptions; 57P: the server shutting down.
    return state != nullptr && (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0);
}

std::string firstLine(const char* message) {
    std::string text = message ? message : "unknown";
    auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

DbValue convert(const PGresult* res, int row, int column) {
    if (PQgetisnull(res, row, column)) return nullptr;
    const char* text = PQgetvalue(res, row, column);
    int length = PQgetlength(res, row, column);
    switch (PQftype(res, column)) {
        case kBool:
            return std::int64_t(text[0] == 't' ? 1 : 0);
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
            return std::int64_t(std::strtoll(text, nullptr, 10));
        case kNumeric:
            // Sums of BIGINT columns come back as NUMERIC: whole ones stay whole.
            if (std::strpbrk(text, ".eEN") == nullptr) {
                errno = 0;
                long long v = std::strtoll(text, nullptr, 10);
                if (errno == 0) return std::int64_t(v);
            }
            return std::strtod(text, nullptr);
        case kFloat4:
        case kFloat8:
            return std::strtod(text, nullptr);
        default:
            return std::string(text, static_cast<std::size_t>(length));
    }
}

class PostgresBackend final : public DatabaseBackend {
  public:
    explicit PostgresBackend(const DatabaseSettings& settings)
        : conninfo_(settings.conninfo),
          password_(settings.password),
          maxConnections_(std::max(1, settings.connections)) {
        // Fails now, with the server's reason, rather than at the first request.
        release(acquire());
    }

    ~PostgresBackend() override {
        std::lock_guard lock(mutex_);
        for (auto* c : idle_) closeConnection(c);
    }

    DatabaseSettings::Engine engine() const override { return DatabaseSettings::Engine::postgres; }

    std::string describe() const override {
        std::string where;
        PQconninfoOption* options = PQconninfoParse(conninfo_.c_str(), nullptr);
        for (auto* o = options; o && o->keyword; ++o) {
            if (o->val == nullptr || o->val[0] == '\0') continue;
            std::string key = o->keyword;
            if (key == "host" || key == "hostaddr" || key == "port" || key == "dbname" || key == "user")
                where += fmt::format("{}{}={}", where.empty() ? "" : " ", key, o->val);
        }
        if (options) PQconninfoFree(options);
        return "PostgreSQL " + (where.empty() ? std::string("(libpq defaults)") : where);
    }

    void exec(std::string_view sql) override {
        Use use(*this);
        Result r(PQexec(use.conn, std::string(sql).c_str()));
        check(use, r.res, "exec");
    }

    std::vector<DbRow> query(std::string_view sql, const std::vector<DbParam>& params) override {
        Use use(*this);
        Result r(execute(use.conn, sql, params));
        check(use, r.res, "query");
        std::vector<DbRow> rows;
        int n = PQntuples(r.res), columns = PQnfields(r.res);
        rows.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            DbRow row;
            row.values.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) row.values.push_back(convert(r.res, i, c));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::int64_t run(std::string_view sql, const std::vector<DbParam>& params) override {
        Use use(*this);
        Result r(execute(use.conn, sql, params));
        check(use, r.res, "run");
        const char* changed = PQcmdTuples(r.res);
        return changed && changed[0] ? std::strtoll(changed, nullptr, 10) : 0;
    }

    // Writers that come while another writes join its transaction, each in a savepoint of its own,
    // and the last of them commits for all: one flush of the server's log serves the group, as
    // GroupSync does for SQLite, and every commit is durable before commit() returns. Writers
    // still take turns (one member works at a time, under the write lock), so each sees the
    // writes of the members before it.
    void begin() override {
        if (current() != nullptr) throw DatabaseError("a transaction is already open on this thread");
        std::unique_lock lock(groupMutex_);
        ++waiting_;
        std::shared_ptr<Group> group;
        for (;;) {
            if (joinable_ != nullptr && !joinable_->busy) {
                group = joinable_;
                group->busy = true;
                ++group->members;
                if (group->members >= kGroupMembers)
                    joinable_ = nullptr;  // full: the next writers start another
                break;
            }
            if (joinable_ == nullptr && !opening_) break;
            groupChanged_.wait(lock);
        }
        --waiting_;
        if (group == nullptr) {
            // No group to join: start one. Its write lock waits for the group before it to commit.
            opening_ = true;
            lock.unlock();
            PGconn* conn = nullptr;
            try {
                conn = acquire();
                Result r(PQexec(
                    conn, fmt::format("BEGIN; SELECT pg_advisory_xact_lock({}); SAVEPOINT member", kWriteLock)
                              .c_str()));
                if (PQresultStatus(r.res) != PGRES_COMMAND_OK) {
                    std::string message = firstLine(PQresultErrorMessage(r.res));
                    bool lost = connectionLost(conn, r.res);
                    discardOrRelease(conn, lost, true);
                    if (lost) throw DatabaseUnavailable("the database can't be reached: " + message);
                    throw DatabaseError("begin: " + message);
                }
            } catch (...) {
                lock.lock();
                opening_ = false;
                groupChanged_.notify_all();
                throw;
            }
            lock.lock();
            opening_ = false;
            group = std::make_shared<Group>();
            group->conn = conn;
            group->busy = true;
            group->members = 1;
            joinable_ = group;
            lock.unlock();
        } else {
            lock.unlock();
            Result r(PQexec(group->conn, "SAVEPOINT member"));
            if (PQresultStatus(r.res) != PGRES_COMMAND_OK) {
                std::string message = firstLine(PQresultErrorMessage(r.res));
                bool lost = connectionLost(group->conn, r.res);
                leave(group, lost, message);
                if (lost) throw DatabaseUnavailable("the database can't be reached: " + message);
                throw DatabaseError("begin: " + message);
            }
        }
        active().push_back({this, group->conn, group});
    }

    void beginRead() override {
        if (current() != nullptr) throw DatabaseError("a transaction is already open on this thread");
        PGconn* conn = acquire();
        Result r(PQexec(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
        if (PQresultStatus(r.res) != PGRES_COMMAND_OK) {
            std::string message = firstLine(PQresultErrorMessage(r.res));
            bool lost = connectionLost(conn, r.res);
            discardOrRelease(conn, lost, true);
            if (lost) throw DatabaseUnavailable("the database can't be reached: " + message);
            throw DatabaseError("begin: " + message);
        }
        active().push_back({this, conn, nullptr});
    }

    void commit() override {
        PGconn* own = current();
        if (own == nullptr) throw DatabaseError("commit without a transaction");
        auto group = currentGroup();
        if (group == nullptr) {
            // A reading transaction: its connection is its own.
            forget();
            Result r(PQexec(own, "COMMIT"));
            bool ok =
                PQresultStatus(r.res) == PGRES_COMMAND_OK && std::strcmp(PQcmdStatus(r.res), "COMMIT") == 0;
            std::string message = ok ? std::string() : firstLine(PQresultErrorMessage(r.res));
            discardOrRelease(own, !ok && connectionLost(own, r.res), !ok);
            if (!ok)
                throw DatabaseError("commit: " +
                                    (message.empty() ? std::string("the transaction failed") : message));
            return;
        }
        forget();
        Result r(PQexec(group->conn, "RELEASE SAVEPOINT member"));
        if (PQresultStatus(r.res) != PGRES_COMMAND_OK) {
            // This member's work failed earlier (or fails now): it alone is undone.
            std::string message = firstLine(PQresultErrorMessage(r.res));
            bool lost = connectionLost(group->conn, r.res) || !undoMember(group->conn);
            leave(group, lost, message);
            if (lost) throw DatabaseUnavailable("the database can't be reached: " + message);
            throw DatabaseError("commit: the transaction failed");
        }
        auto outcome = leave(group, false, {}, true);
        if (!outcome.empty()) throw DatabaseError("commit: " + outcome);
    }

    void rollback() noexcept override {
        PGconn* own = current();
        if (own == nullptr) return;
        auto group = currentGroup();
        if (group == nullptr) {
            forget();
            Result r(PQexec(own, "ROLLBACK"));
            discardOrRelease(own, PQresultStatus(r.res) != PGRES_COMMAND_OK, false);
            return;
        }
        forget();
        bool lost = !undoMember(group->conn);
        leave(group, lost, "the connection broke");
    }

    std::optional<std::filesystem::path> logPath() const override { return std::nullopt; }

  private:
    // At most this many writers share one transaction: each savepoint that writes takes a
    // subtransaction id, and the server tracks up to 64 of them per transaction cheaply.
    static constexpr int kGroupMembers = 32;

    struct Group {
        PGconn* conn = nullptr;
        bool busy = false;    // a member is working on the connection
        int members = 0;      // members that joined
        int kept = 0;         // members whose work is in
        bool broken = false;  // the connection broke: nothing of the group commits
        bool done = false;
        std::string failure;  // why the group did not commit
    };

    // Undoes the calling member's savepoint; false when the connection can't.
    static bool undoMember(PGconn* conn) {
        Result r(PQexec(conn, "ROLLBACK TO SAVEPOINT member; RELEASE SAVEPOINT member"));
        return PQresultStatus(r.res) == PGRES_COMMAND_OK;
    }

    // The member is finished with the connection: it hands it to a writer waiting to join, or, when
    // none waits (or the group is full or broken), commits the group. A member whose work is in
    // waits for the group's outcome; the empty text means committed.
    std::string leave(const std::shared_ptr<Group>& group, bool broken, const std::string& why,
                      bool kept = false) {
        std::unique_lock lock(groupMutex_);
        group->busy = false;
        if (kept) ++group->kept;
        if (broken && !group->broken) {
            group->broken = true;
            group->failure = "the database can't be reached: " + why;
        }
        bool last = group->broken || waiting_ == 0 || joinable_ != group;
        if (!last) {
            groupChanged_.notify_all();
            if (!kept) return {};
            groupChanged_.wait(lock, [&] { return group->done; });
            return group->failure;
        }
        if (joinable_ == group) joinable_ = nullptr;
        bool commit = !group->broken && group->kept > 0;
        lock.unlock();
        groupChanged_.notify_all();  // waiting writers start the next group meanwhile
        bool lost = group->broken;
        std::string failure = group->failure;
        if (!group->broken) {
            Result r(PQexec(group->conn, commit ? "COMMIT" : "ROLLBACK"));
            if (commit && (PQresultStatus(r.res) != PGRES_COMMAND_OK ||
                           std::strcmp(PQcmdStatus(r.res), "COMMIT") != 0)) {
                std::string message = firstLine(PQresultErrorMessage(r.res));
                failure = message.empty() ? std::string("the transaction failed") : message;
                lost = connectionLost(group->conn, r.res);
            } else if (!commit && PQresultStatus(r.res) != PGRES_COMMAND_OK) {
                lost = true;
            }
        }
        discardOrRelease(group->conn, lost, false);
        lock.lock();
        group->failure = failure;
        group->done = true;
        groupChanged_.notify_all();
        return kept ? failure : std::string();
    }

    struct Active {
        const PostgresBackend* owner;
        PGconn* conn;
        std::shared_ptr<Group> group;
    };
    static std::vector<Active>& active() {
        thread_local std::vector<Active> list;
        return list;
    }
    PGconn* current() const {
        for (const auto& a : active())
            if (a.owner == this) return a.conn;
        return nullptr;
    }
    std::shared_ptr<Group> currentGroup() const {
        for (const auto& a : active())
            if (a.owner == this) return a.group;
        return nullptr;
    }
    void forget() {
        auto& list = active();
        list.erase(
            std::remove_if(list.begin(), list.end(), [this](const Active& a) { return a.owner == this; }),
            list.end());
    }

    // The connection a statement runs on: the thread's transaction's, else one of the pool's for
    // this statement alone.
    struct Use {
        PostgresBackend& backend;
        PGconn* conn;
        bool borrowed;
        bool lost = false;
        explicit Use(PostgresBackend& b) : backend(b), conn(b.current()), borrowed(conn == nullptr) {
            if (borrowed) conn = b.acquire();
        }
        ~Use() {
            if (borrowed) backend.discardOrRelease(conn, lost, false);
        }
    };

    void check(Use& use, const PGresult* res, const char* what) {
        auto status = PQresultStatus(res);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
        std::string message = firstLine(PQresultErrorMessage(res));
        if (connectionLost(use.conn, res)) {
            use.lost = true;
            throw DatabaseUnavailable(fmt::format("the database can't be reached: {}", message));
        }
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        throw DatabaseError(fmt::format("{}: {} ({})", what, message, state ? state : "?"));
    }

    // Statements run prepared: each connection parses and plans a statement once, then only binds
    // and runs it. A statement that can't be prepared runs unprepared and fails there with its reason.
    PGresult* execute(PGconn* conn, std::string_view sql, const std::vector<DbParam>& params) {
        std::vector<std::string> held(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        std::vector<unsigned> types(params.size(), 0);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const auto& v = params[i].value;
            if (auto n = std::get_if<std::int64_t>(&v)) {
                held[i] = std::to_string(*n);
                types[i] = kInt8;
            } else if (auto d = std::get_if<double>(&v)) {
                held[i] = fmt::format("{}", *d);
                types[i] = kFloat8;
            } else if (auto s = std::get_if<std::string>(&v)) {
                // Text travels as it is; libpq stops at a NUL, which no field of ours holds.
                held[i] = *s;
            } else {
                continue;  // NULL
            }
            values[i] = held[i].c_str();
        }
        const int count = static_cast<int>(params.size());
        const auto* oids = reinterpret_cast<const Oid*>(types.data());
        std::string text = numberedParameters(sql);
        // A parameter's type is part of the plan: the same text with a NULL, a number or a text is
        // prepared once for each.
        std::string key = text;
        key += '\0';
        for (auto t : types) key += fmt::format("{},", t);
        auto name = preparedName(conn, key);
        if (!name) {
            std::string fresh = fmt::format("tandry_{}", nextStatement_.fetch_add(1));
            Result prepared(PQprepare(conn, fresh.c_str(), text.c_str(), count, oids));
            if (PQresultStatus(prepared.res) != PGRES_COMMAND_OK)
                return PQexecParams(conn, text.c_str(), count, oids, values.data(), nullptr, nullptr, 0);
            rememberPrepared(conn, key, fresh);
            name = fresh;
        }
        PGresult* res = PQexecPrepared(conn, name->c_str(), count, values.data(), nullptr, nullptr, 0);
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        if (state != nullptr && std::strcmp(state, "0A000") == 0) {
            // The table changed under a kept plan (another instance's schema step): plan again.
            forgetPrepared(conn, key);
            if (PQtransactionStatus(conn) == PQTRANS_IDLE) {
                PQclear(res);
                res = PQexecParams(conn, text.c_str(), count, oids, values.data(), nullptr, nullptr, 0);
            }
        }
        return res;
    }

    std::optional<std::string> preparedName(PGconn* conn, const std::string& key) {
        std::lock_guard lock(preparedMutex_);
        auto c = prepared_.find(conn);
        if (c == prepared_.end()) return std::nullopt;
        auto it = c->second.find(key);
        if (it == c->second.end()) return std::nullopt;
        return it->second;
    }
    void rememberPrepared(PGconn* conn, const std::string& key, const std::string& name) {
        std::lock_guard lock(preparedMutex_);
        auto& kept = prepared_[conn];
        // Statements with spliced-in counts are many; past this many a connection keeps no more.
        if (kept.size() < 1000) kept.emplace(key, name);
    }
    void forgetPrepared(PGconn* conn, const std::string& key) {
        std::lock_guard lock(preparedMutex_);
        auto c = prepared_.find(conn);
        if (c != prepared_.end()) c->second.erase(key);
    }
    void closeConnection(PGconn* conn) noexcept {
        {
            std::lock_guard lock(preparedMutex_);
            prepared_.erase(conn);
        }
        PQfinish(conn);
    }

    // Outside a transaction an announcement is a transaction of its own, which holds no record: it
    // need not wait for the server's log to reach the disk (what it tells of already has).
    void announce(const std::string& channel, const std::string& payload) override {
        if (current() != nullptr) {
            query("SELECT pg_notify(?, ?)", {channel, payload});
            return;
        }
        Use use(*this);
        auto literal = [&](const std::string& text) {
            char* quoted = PQescapeLiteral(use.conn, text.c_str(), text.size());
            if (quoted == nullptr) throw DatabaseError("announce: " + firstLine(PQerrorMessage(use.conn)));
            std::string out = quoted;
            PQfreemem(quoted);
            return out;
        };
        // One round trip; a failure leaves the transaction open, and the connection is then closed.
        Result r(PQexec(use.conn,
                        fmt::format("BEGIN; SET LOCAL synchronous_commit = off; SELECT pg_notify({}, {}); "
                                    "COMMIT",
                                    literal(channel), literal(payload))
                            .c_str()));
        check(use, r.res, "announce");
    }

    // Its own connection, outside the pool: LISTEN holds it for good. A connection that breaks is
    // made again; announcements made meanwhile are lost, and a waiting client hears of its
    // change at its next wait instead.
    class Listener {
      public:
        Listener(PostgresBackend& backend, std::string channel, std::function<void(const std::string&)> heard)
            : backend_(backend),
              channel_(std::move(channel)),
              heard_(std::move(heard)),
              thread_([this] { loop(); }) {}
        ~Listener() {
            stopping_ = true;
            thread_.join();
        }

      private:
        void loop() {
            while (!stopping_) {
                PGconn* conn = nullptr;
                try {
                    conn = backend_.connect();
                } catch (const std::exception&) {
                    pause(1000);
                    continue;
                }
                char* quoted = PQescapeIdentifier(conn, channel_.c_str(), channel_.size());
                bool ok = false;
                if (quoted != nullptr) {
                    Result r(PQexec(conn, (std::string("LISTEN ") + quoted).c_str()));
                    PQfreemem(quoted);
                    ok = PQresultStatus(r.res) == PGRES_COMMAND_OK;
                }
                while (ok && !stopping_) {
                    pollfd p{PQsocket(conn), POLLIN, 0};
                    if (::poll(&p, 1, 250) < 0 && errno != EINTR) break;
                    if (PQconsumeInput(conn) == 0) break;
                    while (PGnotify* n = PQnotifies(conn)) {
                        try {
                            heard_(n->extra);
                        } catch (...) {
                        }
                        PQfreemem(n);
                    }
                }
                PQfinish(conn);
                if (!stopping_) pause(1000);
            }
        }
        void pause(int ms) {
            for (int i = 0; i < ms / 50 && !stopping_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }

        PostgresBackend& backend_;
        std::string channel_;
        std::function<void(const std::string&)> heard_;
        std::atomic<bool> stopping_{false};
        std::thread thread_;
    };

    std::shared_ptr<void> listen(const std::string& channel,
                                 std::function<void(const std::string&)> heard) override {
        return std::make_shared<Listener>(*this, channel, std::move(heard));
    }

    PGconn* connect() {
        const char* keywords[] = {"connect_timeout", "application_name", "dbname", "password", nullptr};
        const char* values[] = {"10", "tandry-dev-service", conninfo_.c_str(),
                                password_.empty() ? nullptr : password_.c_str(), nullptr};
        if (password_.empty()) keywords[3] = nullptr;
        PGconn* conn = PQconnectdbParams(keywords, values, 1);
        if (conn == nullptr) throw DatabaseUnavailable("the database can't be reached: out of memory");
        if (PQstatus(conn) != CONNECTION_OK) {
            std::string message = firstLine(PQerrorMessage(conn));
            PQfinish(conn);
            throw DatabaseUnavailable("the database can't be reached: " + message);
        }
        PQsetNoticeProcessor(conn, quietNotices, nullptr);
        return conn;
    }

    PGconn* acquire() {
        std::unique_lock lock(mutex_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (idle_.empty() && open_ >= maxConnections_) {
            if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
                open_ >= maxConnections_)
                throw DatabaseUnavailable("no database connection became free in 30 s");
        }
        if (!idle_.empty()) {
            PGconn* conn = idle_.back();
            idle_.pop_back();
            return conn;
        }
        ++open_;
        lock.unlock();
        try {
            return connect();
        } catch (...) {
            lock.lock();
            --open_;
            freed_.notify_one();
            throw;
        }
    }

    void release(PGconn* conn) { discardOrRelease(conn, false, false); }

    // A connection that broke, or that a transaction left in an unknown state, is closed rather
    // than handed to the next request.
    void discardOrRelease(PGconn* conn, bool broken, bool inFailedBegin) noexcept {
        if (inFailedBegin && !broken) {
            Result r(PQexec(conn, "ROLLBACK"));
            broken = PQresultStatus(r.res) != PGRES_COMMAND_OK;
        }
        if (!broken && (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE))
            broken = true;
        std::lock_guard lock(mutex_);
        if (broken) {
            closeConnection(conn);
            --open_;
        } else {
            idle_.push_back(conn);
        }
        freed_.notify_one();
    }

    std::string conninfo_;
    std::string password_;
    int maxConnections_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<PGconn*> idle_;
    int open_ = 0;

    std::mutex groupMutex_;
    std::condition_variable groupChanged_;
    std::mutex preparedMutex_;
    std::unordered_map<PGconn*, std::unordered_map<std::string, std::string>> prepared_;
    std::atomic<std::uint64_t> nextStatement_{1};

    std::shared_ptr<Group> joinable_;  // the group a writer may join, when one is open
    bool opening_ = false;             // a writer is starting a group
    int waiting_ = 0;                  // writers waiting to join or start one
};

}  // namespace

std::unique_ptr<DatabaseBackend> openPostgres(const DatabaseSettings& settings) {
    return std::make_unique<PostgresBackend>(settings);
}

}  // namespace zarvo::devservice
