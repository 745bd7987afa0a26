// The records on either engine: the statements' parameters, transactions, and the numbered
// schema steps, including a database that an older service wrote and one that a newer one did.

#include "ServiceCalls.hpp"

#include "DevService/Crypto.hpp"
#include "DevService/Database.hpp"
#include "DevService/ServiceState.hpp"
#include "tests/Support/DevServiceProcess.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using devservice_test::runService;
using zarvo::devservice::Database;
using zarvo::devservice::DatabaseError;
using zarvo::devservice::DatabaseSettings;
using zarvo::devservice::Transaction;
using zarvo::testing::RecordsBackend;

TEST(RecordsTest, QuestionMarksBecomeNumberedParametersOutsideQuotesAndComments) {
    struct Case {
        const char* sql;
        const char* expected;
    };
    const Case cases[] = {
        {"SELECT 1", "SELECT 1"},
        {"SELECT a FROM t WHERE b = ? AND c = ?", "SELECT a FROM t WHERE b = $1 AND c = $2"},
        {"SELECT '?' , ? FROM t", "SELECT '?' , $1 FROM t"},
        {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
        {"SELECT \"odd?name\" FROM t WHERE x = ?", "SELECT \"odd?name\" FROM t WHERE x = $1"},
        {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2"},
        {"SELECT /* ? */ ?", "SELECT /* ? */ $1"},
        {"VALUES (?,?,?,?,?,?,?,?,?,?,?)", "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)"},
    };
    for (const auto& c : cases) EXPECT_EQ(zarvo::devservice::numberedParameters(c.sql), c.expected) << c.sql;
}

std::string backendName(const ::testing::TestParamInfo<RecordsBackend>& info) {
    return info.param == RecordsBackend::postgres ? "postgres" : "sqlite";
}

// A fresh database on the engine of the parameter.
class EngineTest : public ::testing::TestWithParam<RecordsBackend> {
  protected:
    void SetUp() override {
        if (GetParam() == RecordsBackend::postgres) {
            if (zarvo::testing::testPostgres().empty())
                GTEST_SKIP() << "no PostgreSQL cluster for the tests (ZARVO_TEST_POSTGRES is unset)";
            pg = std::make_unique<zarvo::testing::TestPostgresDatabase>();
            settings.engine = DatabaseSettings::Engine::postgres;
            settings.conninfo = pg->conninfo();
            settings.connections = 4;
        }
        folder = fs::temp_directory_path() /
                 ("records-" + std::to_string(::getpid()) + "-" + zarvo::devservice::randomToken(6));
        fs::create_directories(folder);
        db = open();
    }
    void TearDown() override {
        db.reset();
        pg.reset();
        if (!folder.empty()) fs::remove_all(folder);
    }
    std::unique_ptr<Database> open() { return std::make_unique<Database>(settings, folder); }

    DatabaseSettings settings;
    std::unique_ptr<zarvo::testing::TestPostgresDatabase> pg;
    fs::path folder;
    std::unique_ptr<Database> db;
};

TEST_P(EngineTest, SchemaStepsRunOnceAndANewerDatabaseIsRefused) {
    zarvo::devservice::migrate(*db);
    auto version = [&] { return db->one("SELECT version FROM schema_version")->integer(0); };
    EXPECT_EQ(version(), zarvo::devservice::latestSchemaVersion());
    // A second start, and a second instance on the same records, find nothing to do.
    zarvo::devservice::migrate(*db);
    auto other = open();
    zarvo::devservice::migrate(*other);
    EXPECT_EQ(version(), zarvo::devservice::latestSchemaVersion());

    db->run("UPDATE schema_version SET version = ?", {zarvo::devservice::latestSchemaVersion() + 1});
    try {
        zarvo::devservice::migrate(*open());
        ADD_FAILURE() << "a newer database was taken";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("newer version"), std::string::npos) << e.what();
    }
}

// Writers take turns: read-then-write transactions from many threads (and two connections'
// worth of pools) lose no update, and one left by an exception leaves nothing behind.
TEST_P(EngineTest, TransactionsTakeTurnsAndRollBackWhenLeftByAnException) {
    db->exec("CREATE TABLE counter (n BIGINT NOT NULL)");
    db->run("INSERT INTO counter (n) VALUES (0)");
    auto second = open();
    constexpr int kThreads = 6, kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Database& mine = t % 2 == 0 ? *db : *second;
            for (int i = 0; i < kRounds; ++i) {
                Transaction tx(mine);
                auto n = mine.one("SELECT n FROM counter")->integer(0);
                mine.run("UPDATE counter SET n = ?", {n + 1});
                tx.commit();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(db->one("SELECT n FROM counter")->integer(0), kThreads * kRounds);

    try {
        Transaction tx(*db);
        db->run("UPDATE counter SET n = 0");
        throw std::runtime_error("left early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(db->one("SELECT n FROM counter")->integer(0), kThreads * kRounds);
}

// Concurrent writers may share one commit; each keeps or loses only its own work: a writer that
// throws leaves nothing, one whose statement failed loses its transaction where the engine ends it
// (PostgreSQL; SQLite goes on without the statement), and one committing right after either still
// commits. A commit that returned is seen by another pool at once.
TEST_P(EngineTest, ConcurrentWritersKeepOnlyTheirOwnWork) {
    db->exec("CREATE TABLE marks (id TEXT PRIMARY KEY, writer BIGINT NOT NULL)");
    auto second = open();
    enum class Ends { commits, throws, failsAStatement };
    const bool postgres = GetParam() == RecordsBackend::postgres;
    struct Case {
        Ends ends;
        bool kept;
    };
    const Case cases[] = {
        {Ends::commits, true},
        {Ends::throws, false},
        {Ends::failsAStatement, !postgres},
    };
    constexpr int kThreads = 8, kRounds = 30;
    std::vector<std::thread> threads;
    std::vector<std::string> problems(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Database& mine = t % 2 == 0 ? *db : *second;
            Database& other = t % 2 == 0 ? *second : *db;
            for (int i = 0; i < kRounds; ++i) {
                const Case& c = cases[(t + i) % std::size(cases)];
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                bool threw = false;
                try {
                    Transaction tx(mine);
                    mine.run("INSERT INTO marks (id, writer) VALUES (?, ?)", {id, t});
                    if (c.ends == Ends::throws) throw std::runtime_error("left early");
                    if (c.ends == Ends::failsAStatement) {
                        try {
                            mine.run("INSERT INTO marks (id, writer) VALUES (?, ?)",
                                     {id, t});  // the same key
                        } catch (const DatabaseError&) {
                        }
                    }
                    tx.commit();
                } catch (const std::runtime_error&) {
                    threw = true;
                }
                const bool seen = other.one("SELECT writer FROM marks WHERE id = ?", {id}).has_value();
                if (seen != c.kept) problems[t] += " " + id + (seen ? " kept" : " lost");
                if (c.ends != Ends::throws && threw == c.kept)
                    problems[t] += " " + id + (threw ? " commit threw" : " commit passed");
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "writer " << t;
}

// A reading transaction on PostgreSQL doesn't wait for a writer's turn: it runs while a writer
// holds it, keeps the view it started with until it ends, and may not write.
TEST_P(EngineTest, ReadingTransactionsKeepOneViewBesideAWriter) {
    if (GetParam() != RecordsBackend::postgres)
        GTEST_SKIP() << "on SQLite a reading transaction takes the writers' turn";
    db->exec("CREATE TABLE marks (id TEXT PRIMARY KEY)");
    db->run("INSERT INTO marks (id) VALUES ('first')");
    auto reader = open();
    auto count = [](Database& d) { return d.one("SELECT COUNT(*) FROM marks")->integer(0); };
    {
        Transaction writer(*db);
        db->run("INSERT INTO marks (id) VALUES ('second')");
        Transaction reading(*reader, Transaction::readOnly);
        EXPECT_EQ(count(*reader), 1);
        writer.commit();
        EXPECT_EQ(count(*reader), 1);
        reading.commit();
    }
    EXPECT_EQ(count(*reader), 2);

    Transaction reading(*reader, Transaction::readOnly);
    EXPECT_THROW(reader->run("INSERT INTO marks (id) VALUES ('third')"), DatabaseError);
    EXPECT_THROW(reading.commit(), DatabaseError);
    EXPECT_EQ(count(*db), 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest,
                         ::testing::Values(RecordsBackend::sqlite, RecordsBackend::postgres), backendName);

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A data folder as the service left it before its steps were numbered in schema_version: one
// account with a session, a folder and a 5-byte file.
TEST(RecordsTest, AnOlderSqliteDatabaseUpgradesInPlaceKeepingEveryRow) {
    fs::path folder = fs::temp_directory_path() / ("records-old-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        Database old(folder / "service.db");
        old.exec(readFile(fs::path(ZARVO_SOURCE_DIR) / "tests/DevService/data/service-v3.sql"));
        ASSERT_EQ(old.one("PRAGMA user_version")->integer(0), 3);
    }
    {
        zarvo::devservice::ServiceOptions options;
        options.dataDir = folder;
        zarvo::devservice::ServiceState state(options);
        auto& db = state.db;
        EXPECT_EQ(db.one("SELECT version FROM schema_version")->integer(0),
                  zarvo::devservice::latestSchemaVersion());
        auto count = [&](const char* table) {
            return db.one(std::string("SELECT COUNT(*) FROM ") + table)->integer(0);
        };
        EXPECT_EQ(count("accounts"), 1);
        EXPECT_EQ(count("items"), 2);
        EXPECT_EQ(count("sessions"), 1);
        const std::string token = "iNfytP5Frk-RUnn9-7wNtrVVGFYslPulSqjjIGbaurE";
        auto session = db.one("SELECT account_id FROM sessions WHERE token_hash = ?",
                              {zarvo::devservice::hex(zarvo::devservice::sha256(token))});
        ASSERT_TRUE(session.has_value());
        auto account = state.accountJson(session->text(0));
        EXPECT_EQ(account["email"], "old@example.com");
        EXPECT_EQ(account["usedBytes"], 5);
        EXPECT_EQ(account["seq"], 2);
        EXPECT_TRUE(zarvo::devservice::checkLogin(state, "old@example.com", "old password 1").has_value());
        // New steps' tables work on the old file.
        EXPECT_EQ(count("password_failures"), 0);
    }

    // A program older than the records refuses to start, saying why, and changes nothing.
    {
        Database db(folder / "service.db");
        db.run("UPDATE schema_version SET version = 99");
    }
    auto refused = runService("--data " + folder.string() + " --port 0");
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("newer version of the service (schema 99"), std::string::npos)
        << refused.output;
    {
        Database db(folder / "service.db");
        EXPECT_EQ(db.one("SELECT version FROM schema_version")->integer(0), 99);
    }
    fs::remove_all(folder);
}

}  // namespace
