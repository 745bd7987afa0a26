#pragma once
// Runs the real tandry-dev-service for a test: a fresh data folder (removed
// afterwards), port 0, one account made before the start, and plain HTTP helpers
// that do not go through the client library.
//
//   zarvo::testing::DevServiceProcess service;              // starts it
//   std::string token = service.signIn();                   // default account
//   api.baseUrl = service.apiBaseUrl();                     // "http://127.0.0.1:PORT"
//   service.injectFault({{"path", "/storage/*"}, {"action", "drop"}});   // needs testFaults
//   service.kill(SIGKILL); service.restart();               // same data folder, same port
//
// The records live in SQLite in the data folder, or, with ZARVO_TEST_BACKEND=postgres (or the
// backend option), in a database of its own made on the PostgreSQL cluster that
// ZARVO_TEST_POSTGRES names (scripts/test starts one) and dropped afterwards.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::testing {

enum class RecordsBackend { fromEnvironment, sqlite, postgres };

// The backend ZARVO_TEST_BACKEND asks for ("postgres" or, by default, "sqlite").
RecordsBackend backendFromEnvironment();
// The connection string of the test cluster (ZARVO_TEST_POSTGRES); empty when there is none.
std::string testPostgres();

// An empty database of its own on the test cluster, dropped at the end.
class TestPostgresDatabase {
  public:
    TestPostgresDatabase();
    ~TestPostgresDatabase();
    TestPostgresDatabase(const TestPostgresDatabase&) = delete;
    TestPostgresDatabase& operator=(const TestPostgresDatabase&) = delete;
    const std::string& name() const { return name_; }
    // Its connection string (the cluster's, with its name).
    std::string conninfo() const;
    // Runs one statement on the cluster as its superuser (outside any transaction).
    static void admin(const std::string& sql);

  private:
    std::string name_;
};

struct DevServiceOptions {
    // Enables the /__test control endpoints (faults, clock, sweep).
    bool testFaults = false;
    std::string email = "tester@example.com";
    std::string password = "correct horse battery staple";
    std::optional<std::int64_t> quotaBytes;
    // More arguments for the serving process, e.g. {"--part-size", "65536"}.
    std::vector<std::string> extraArgs;
    RecordsBackend backend = RecordsBackend::fromEnvironment;
};

// A plain HTTP answer.
struct HttpAnswer {
    int status = 0;  // 0: no answer (connection failed)
    std::string body;
    nlohmann::json json() const;  // the body parsed; null when it is not JSON
};

class DevServiceProcess {
  public:
    DevServiceProcess();
    explicit DevServiceProcess(DevServiceOptions options);
    // Another instance serving the same records, contents and signing key as `first` (which
    // must outlive it), on a port of its own.
    static std::unique_ptr<DevServiceProcess> peerOf(const DevServiceProcess& first);
    ~DevServiceProcess();
    DevServiceProcess(const DevServiceProcess&) = delete;
    DevServiceProcess& operator=(const DevServiceProcess&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT": API, storage and web pages share it.
    std::string baseUrl() const;
    // What the client is configured with: the default API base URL's shape (no path) on this port.
    std::string apiBaseUrl() const;
    // The web URL ("app/connect" is appended to it).
    std::string webUrl() const;
    const std::filesystem::path& dataDir() const { return dataDir_; }
    // The settings file the service runs with.
    const std::filesystem::path& settingsFile() const { return settingsFile_; }
    bool onPostgres() const { return !database_.empty(); }
    // The PostgreSQL database of the records (empty on SQLite).
    const std::string& database() const { return database_; }
    const std::string& email() const { return options_.email; }
    const std::string& password() const { return options_.password; }

    // Creates another account (or sets a password); works while the service runs.
    void addAccount(const std::string& email, const std::string& password,
                    std::optional<std::int64_t> quotaBytes = std::nullopt);

    // POST auth/login with a plain HTTP client; gives the session token.
    // Throws std::runtime_error when the service refuses.
    std::string signIn(const std::string& email, const std::string& password);
    std::string signIn();  // the default account

    // Plain requests against the API with the client header (and the token when given).
    HttpAnswer request(const std::string& method, const std::string& path, const std::string& token = "",
                       const std::optional<nlohmann::json>& body = std::nullopt);

    // POST /__test/faults; see DevService/README.md for the fields. Needs testFaults.
    void injectFault(const nlohmann::json& fault);
    void clearFaults();
    // Moves the service's clock forward (trash and link expiry). Needs testFaults.
    void advanceClock(std::int64_t milliseconds);

    // Sends the signal and waits for the process to end.
    void kill(int signal);
    // Starts the service again on the same data folder and port.
    void restart();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // What the service wrote to standard error so far.
    std::string log() const;
    // The first column of every row the query gives, read straight from the records on PostgreSQL
    // (the test's own statements only). Throws on SQLite or when the query fails.
    std::vector<std::string> recordsColumn(const std::string& sql) const;

  private:
    struct Peer {};
    DevServiceProcess(Peer, const DevServiceProcess& first);
    void prepareRecords();
    void start();
    void stop();
    void runTool(const std::vector<std::string>& args);

    DevServiceOptions options_;
    std::filesystem::path root_;
    std::filesystem::path dataDir_;
    std::filesystem::path logFile_;
    std::filesystem::path settingsFile_;
    std::string database_;  // the PostgreSQL database this process made, dropped at the end
    bool ownsRecords_ = true;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int port_ = 0;
};

}  // namespace zarvo::testing
