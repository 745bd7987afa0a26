// The operator's settings file, --check, and the health route.

#include "DevService/Settings.hpp"
#include "ServiceCalls.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace devservice_test;
using zarvo::devservice::DatabaseSettings;
using zarvo::devservice::parseSettings;
using zarvo::devservice::SettingsError;

// A fresh folder for each test, since the test framework builds a new fixture object every time:
// the constructor runs before the test body and the destructor after it. The process id in the
// name keeps test processes that run side by side out of each other's files.
class SettingsTest : public ::testing::Test {
  protected:
    SettingsTest() : folder(fs::temp_directory_path() / ("settings-" + std::to_string(::getpid()))) {
        // Process ids are reused, so a folder left by an earlier run may have the same name.
        // Without clearing it, an old file could turn up where a test counts on it being absent.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    ~SettingsTest() override { fs::remove_all(folder); }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // next line can already read the file. Writing a name again replaces its contents.
    void write(const std::string& name, const std::string& text) { std::ofstream(folder / name) << text; }

    // Passed to parseSettings as the base for relative paths: "data" comes out as folder / "data",
    // while the absolute "/srv/blobs" stays as it is.
    fs::path folder;
};

TEST_F(SettingsTest, AFullFileIsReadWithSecretsFromFilesAndTheEnvironment) {
    // The line break at the end is part of the case: it must be gone from the password that is
    // read, while the space inside stays.
    write("db-password", "s3cret pass\n");
    write("signing.key", std::string(40, 'k'));
    auto s = parseSettings(R"({
        "listen": {"address": "0.0.0.0", "port": 9000},
        "public_url": "https://drive.example.com/",
        "data": "data",
        "database": {"engine": "postgres", "conninfo": "host=db port=5432 dbname=tandry user=tandry",
                     "password_file": "db-password", "connections": 4},
        "storage": {"folder": "/srv/blobs"},
        "limits": {"threads": 8, "part_size": 65536, "trash_days": 7},
        "tls": {"behind_proxy": true},
        "signing_key_file": "signing.key"
    })",
                           folder);
    EXPECT_EQ(s.listenAddress, "0.0.0.0");
    EXPECT_EQ(s.port, 9000);
    // The slash at the end of public_url is dropped.
    EXPECT_EQ(s.publicUrl, "https://drive.example.com");
    EXPECT_EQ(s.dataDir, folder / "data");
    EXPECT_EQ(s.database.engine, DatabaseSettings::Engine::postgres);
    EXPECT_EQ(s.database.password, "s3cret pass");
    EXPECT_EQ(s.database.connections, 4);
    EXPECT_EQ(s.storage.folder, "/srv/blobs");
    EXPECT_EQ(s.limits.threads, 8);
    EXPECT_EQ(s.limits.partSize, 65536);
    EXPECT_EQ(s.limits.trashDays, 7);
    // The limits object above sets other fields but not this one, so it keeps its default of 24 *
    // 3600 = 86400 seconds. Giving some limits doesn't clear the rest.
    EXPECT_EQ(s.limits.uploadTtlSeconds, 24 * 3600);
    EXPECT_TRUE(s.tls.behindProxy);
    EXPECT_EQ(s.signingKey, std::string(40, 'k'));

    ::setenv("TANDRY_TEST_DB_PASSWORD", "from the environment", 1);
    // The variable has to be set before this call, because the password is looked up during
    // parsing. The result holds the password itself, not the variable's name.
    auto e = parseSettings(R"({"database": {"engine": "postgres", "conninfo": "host=db",
                                            "password_env": "TANDRY_TEST_DB_PASSWORD"}})",
                           folder);
    EXPECT_EQ(e.database.password, "from the environment");
    ::unsetenv("TANDRY_TEST_DB_PASSWORD");

    // An empty object is a valid file. The port stays without a value, so "not given" can be told
    // apart from any number.
    auto defaults = parseSettings("{}", folder);
    EXPECT_EQ(defaults.database.engine, DatabaseSettings::Engine::sqlite);
    EXPECT_FALSE(defaults.port.has_value());
}

TEST_F(SettingsTest, BadSettingsAreRefusedNamingTheField) {
    // This file exists but holds nothing, whereas "missing" in the table below is never written.
    // Both have to be refused as a password file.
    write("empty", "");
    struct Case {
        const char* text;
        // Text that must appear somewhere in the error message, usually the dotted path of the
        // field.
        const char* names;
    };
    // The cases cover broken JSON, values out of range (70000 is above the highest port, 65535),
    // wrong types ("80" is text, 1.5 is not whole), misspelt keys, and fields that don't fit
    // together. A password inside conninfo is refused in both its key=value and its URL form.
    const Case cases[] = {
        {"not json", "not valid JSON"},
        {"[]", "one JSON object"},
        {R"({"listen": {"port": 70000}})", "listen.port"},
        {R"({"listen": {"port": "80"}})", "listen.port"},
        {R"({"listen": {"adress": "::"}})", "listen.adress"},
        {R"({"lmits": {}})", "lmits"},
        {R"({"database": {"engine": "mysql"}})", "database.engine"},
        {R"({"database": {"engine": "postgres", "conninfo": "host=db password=hunter2"}})",
         "database.conninfo"},
        {R"({"database": {"engine": "postgres", "conninfo": "postgresql://u:hunter2@db/x"}})",
         "database.conninfo"},
        {R"({"database": {"engine": "postgres", "conninfo": "host='unclosed"}})", "database.conninfo"},
        {R"({"database": {"engine": "postgres", "password_file": "missing"}})", "database.password_file"},
        {R"({"database": {"engine": "postgres", "password_file": "empty"}})", "database.password_file"},
        {R"({"database": {"engine": "postgres", "password_env": "TANDRY_TEST_UNSET_VARIABLE"}})",
         "database.password_env"},
        {R"({"database": {"conninfo": "host=db"}})", "database.conninfo"},
        {R"({"limits": {"threads": 1}})", "limits.threads"},
        {R"({"limits": {"part_size": 1.5}})", "limits.part_size"},
        {R"({"public_url": "ftp://x"})", "public_url"},
        {R"({"tls": {"certificate_file": "c.pem", "key_file": "k.pem"}})", "tls.certificate_file"},
        {R"({"tls": {"behind_proxy": true}, "public_url": "http://plain"})", "public_url"},
        {R"({"signing_key_file": "empty"})", "signing_key_file"},
    };
    for (const auto& c : cases) {
        // If parseSettings returns normally, the next line records a failure and the loop goes on,
        // so one run reports every case that was wrongly taken.
        try {
            parseSettings(c.text, folder);
            ADD_FAILURE() << "taken: " << c.text;
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << c.text << ": " << e.what();
            // "hunter2" is the password in two of the conninfo cases. An error message may name
            // the field but must not repeat the secret in it.
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
        }
    }
}

// The exit code tells the outcomes apart: 0 when everything works, 1 when the settings are
// readable but the records can't be reached, 2 when the settings themselves are refused.
TEST_F(SettingsTest, CheckSaysWhatWorksAndFailsWhenTheRecordsCantBeReached) {
    write("local.json", R"({"data": "data"})");
    auto ok = runService("--settings " + (folder / "local.json").string() + " --check");
    EXPECT_EQ(ok.exitCode, 0) << ok.output;
    EXPECT_NE(ok.output.find("ok      records: SQLite"), std::string::npos) << ok.output;
    EXPECT_NE(ok.output.find("ok      records: writable"), std::string::npos) << ok.output;
    EXPECT_NE(ok.output.find("ok      storage"), std::string::npos) << ok.output;

    // Port 1 on loopback: nothing listens there.
    write("away.json", R"({"data": "data", "database": {"engine": "postgres",
                            "conninfo": "host=127.0.0.1 port=1 dbname=x user=x connect_timeout=5"}})");
    // A closed loopback port normally refuses at once; connect_timeout=5 in the file bounds the
    // wait if it doesn't.
    auto away = runService("--settings " + (folder / "away.json").string() + " --check");
    EXPECT_EQ(away.exitCode, 1) << away.output;
    EXPECT_NE(away.output.find("FAILED  records: the database can't be reached"), std::string::npos)
        << away.output;

    write("bad.json", R"({"database": {"engine": "nosql"}})");
    auto bad = runService("--settings " + (folder / "bad.json").string() + " --check");
    EXPECT_EQ(bad.exitCode, 2) << bad.output;
    EXPECT_NE(bad.output.find("database.engine"), std::string::npos) << bad.output;
}

// The health route follows the records: 503 while they can't be reached, 200 again after.
TEST(HealthTest, AnswersUnavailableWhileTheRecordsCantBeReached) {
    // GTEST_SKIP returns from the test body, so without a cluster no service is started.
    if (zarvo::testing::testPostgres().empty())
        GTEST_SKIP() << "no PostgreSQL cluster for the tests (ZARVO_TEST_POSTGRES is unset)";
    zarvo::testing::DevServiceOptions options;
    options.backend = zarvo::testing::RecordsBackend::postgres;
    DevServiceProcess service(options);
    auto health = [&] { return service.request("GET", "/health"); };
    // Asks every 50 ms for up to 60 seconds, because the service may notice a change in the
    // database late. It returns the last answer even when the status never came, so the caller's
    // EXPECT shows what was really answered.
    auto waitFor = [&](int status) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        HttpAnswer last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = health();
            if (last.status == status) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    };
    auto up = health();
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.json()["status"], "ok");

    const std::string& db = service.database();
    // New connections are barred before the open ones are ended. In the other order the service
    // could reconnect in between, and barring alone leaves open connections working.
    zarvo::testing::TestPostgresDatabase::admin("ALTER DATABASE " + db + " WITH ALLOW_CONNECTIONS false");
    zarvo::testing::TestPostgresDatabase::admin(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db + "'");
    auto down = waitFor(503);
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.json()["status"], "unavailable");

    zarvo::testing::TestPostgresDatabase::admin("ALTER DATABASE " + db + " WITH ALLOW_CONNECTIONS true");
    // The service is not restarted, so it has to find its way back to the database by itself.
    EXPECT_EQ(waitFor(200).status, 200);
    // Signing in and reading the account both need the records, so this shows that real requests
    // work again, not just the health route.
    EXPECT_EQ(service.request("GET", "/me", service.signIn()).status, 200);
}

}  // namespace
