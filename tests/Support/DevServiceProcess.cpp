/*
 * Runs the real service as a child process and talks to it over HTTP. Construction makes a
 * temporary folder, writes the settings, creates a PostgreSQL database if that backend is chosen,
 * adds the account through a short run of the same program, and then starts the server. The server
 * announces its port on standard output; the port is remembered, so a later start asks for it
 * again. Teardown goes the other way: the child is stopped before its database and folder are
 * removed.
 */
#include "tests/Support/DevServiceProcess.hpp"

#include <httplib.h>
#include <libpq-fe.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// this process's environment.
extern char** environ;

namespace zarvo::testing {

namespace fs = std::filesystem;

namespace {

const char* servicePath() {
    return ZARVO_DEV_SERVICE_PATH;
}

fs::path makeTempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is used; an unset, empty or relative one falls back to /tmp.
    std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    std::string pattern = base + "/tandry-dev-service-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it gets a writable copy that ends in
    // a null.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    return fs::path(buffer.data());
}

// Starts args[0], which must be there and be a path, since PATH is not searched. Standard error
// goes to the log file; standard output goes to stdoutFd, or to the log as well when that is
// negative. The caller has to reap the returned pid.
pid_t spawn(const std::vector<std::string>& args, int stdoutFd, const fs::path& logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    // Account runs and server starts share one log, and append mode keeps each from overwriting
    // what the earlier ones wrote.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    if (stdoutFd < 0) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    // The pointers refer to the strings in args, which outlive the call, and the list must end
    // with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message is built from rc and not from
    // errno.
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start the service: ") + std::strerror(rc));
    return pid;
}

// Polls every 10 ms until the child has ended and reaps it. Gives the raw wait status, -1 when
// waitpid fails (for instance when there is no such child), or -2 when the limit passed and the
// child still runs. After -2 the caller still has to end and reap it.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Reads one line from the pipe within the time limit; empty when none came.
std::string readLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The time left is worked out anew each round, so neither interruptions nor slowly
        // arriving bytes extend the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return {};
        char c = 0;
        // One byte at a time, so that nothing after the newline is taken from the pipe.
        ssize_t n = ::read(fd, &c, 1);
        // The end of the pipe before a newline drops the partial line, so the caller sees the same
        // empty result as for a timeout.
        if (n <= 0) return {};
        if (c == '\n') return line;
        line += c;
    }
}

// Runs one statement as the cluster's superuser (CREATE and DROP DATABASE can't run in a transaction).
void adminStatement(const std::string& sql) {
    std::string conninfo = testPostgres();
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before PQfinish frees it. A
        // failed connection has to be freed too.
        std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("cannot reach the test PostgreSQL (" + conninfo + "): " + message);
    }
    PGresult* res = PQexec(conn, sql.c_str());
    // A statement without rows ends with the first status, a query with the second.
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
    std::string message = PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(conn);
    if (!ok) throw std::runtime_error(sql + ": " + message);
}

}  // namespace

RecordsBackend backendFromEnvironment() {
    const char* backend = std::getenv("ZARVO_TEST_BACKEND");
    // Any value other than exactly "postgres" selects SQLite.
    return backend != nullptr && std::string(backend) == "postgres" ? RecordsBackend::postgres
                                                                    : RecordsBackend::sqlite;
}

std::string testPostgres() {
    const char* conninfo = std::getenv("ZARVO_TEST_POSTGRES");
    return conninfo != nullptr ? conninfo : "";
}

namespace {

// A name of our own making (letters, digits, underscores): safe to place in a statement.
std::string freshDatabaseName() {
    // The counter separates names within this process, the process ID those of tests running side
    // by side, and the random part those left by an earlier process with the same ID.
    static std::atomic<int> counter{0};
    std::random_device random;
    return "tandry_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
           std::to_string(random() % 1000000);
}

// Points the cluster's connection string, in its keyword=value form, at another database.
// "host=/tmp dbname=postgres user=x" for "t" becomes "host=/tmp  user=x dbname=t"; the doubled
// space does no harm.
std::string conninfoFor(const std::string& database) {
    std::string conninfo = testPostgres();
    auto at = conninfo.find("dbname=");
    // When dbname comes last no space is found, and the huge count that results makes erase run to
    // the end of the string.
    if (at != std::string::npos) conninfo.erase(at, conninfo.find(' ', at) - at);
    return conninfo + " dbname=" + database;
}

}  // namespace

TestPostgresDatabase::TestPostgresDatabase() : name_(freshDatabaseName()) {
    admin("CREATE DATABASE " + name_);
}

TestPostgresDatabase::~TestPostgresDatabase() {
    try {
        // FORCE ends sessions still connected to the database, which would otherwise make the drop
        // fail. An exception must not leave a destructor, so a failure is only printed.
        admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot drop the test database: %s\n", e.what());
    }
}

std::string TestPostgresDatabase::conninfo() const {
    return conninfoFor(name_);
}

void TestPostgresDatabase::admin(const std::string& sql) {
    adminStatement(sql);
}

nlohmann::json HttpAnswer::json() const {
    // With exceptions turned off, bad input gives a discarded value, which is turned into null for
    // the caller.
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

DevServiceProcess::DevServiceProcess() : DevServiceProcess(DevServiceOptions{}) {}

DevServiceProcess::DevServiceProcess(DevServiceOptions options) : options_(std::move(options)) {
    // The service may answer and close before a large body is fully sent; that must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    root_ = makeTempRoot();
    dataDir_ = root_ / "data";
    logFile_ = root_ / "service.log";
    settingsFile_ = root_ / "settings.json";
    // The order matters: the account run reads the settings file, and the server is started once
    // the account exists.
    try {
        prepareRecords();
        addAccount(options_.email, options_.password, options_.quotaBytes);
        start();
    } catch (...) {
        // The destructor doesn't run for an object whose constructor threw, so the database and
        // the folder are removed here.
        std::error_code ec;
        if (!database_.empty()) {
            // A failing drop is swallowed so that the caller gets the error that stopped the
            // construction.
            try {
                adminStatement("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
            } catch (...) {
            }
        }
        fs::remove_all(root_, ec);
        throw;
    }
}

// Takes over the first instance's settings, data folder and database, but gets its own temporary
// folder, which holds just its log. Its port starts at 0, so the system picks another one, and
// ownsRecords_ is false so that the destructor leaves the shared database alone.
DevServiceProcess::DevServiceProcess(Peer, const DevServiceProcess& first)
    : options_(first.options_),
      dataDir_(first.dataDir_),
      settingsFile_(first.settingsFile_),
      database_(first.database_),
      ownsRecords_(false) {
    std::signal(SIGPIPE, SIG_IGN);
    root_ = makeTempRoot();
    logFile_ = root_ / "service.log";
    try {
        start();
    } catch (...) {
        std::error_code ec;
        fs::remove_all(root_, ec);
        throw;
    }
}

std::unique_ptr<DevServiceProcess> DevServiceProcess::peerOf(const DevServiceProcess& first) {
    // std::make_unique can't reach the private constructor, hence the plain new.
    return std::unique_ptr<DevServiceProcess>(new DevServiceProcess(Peer{}, first));
}

DevServiceProcess::~DevServiceProcess() {
    // The service has to be gone before its database and files are taken away.
    stop();
    if (ownsRecords_ && !database_.empty()) {
        try {
            adminStatement("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot drop the test database: %s\n", e.what());
        }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void DevServiceProcess::prepareRecords() {
    auto backend =
        options_.backend == RecordsBackend::fromEnvironment ? backendFromEnvironment() : options_.backend;
    nlohmann::json settings = {{"data", dataDir_.string()}};
    if (backend == RecordsBackend::postgres) {
        if (testPostgres().empty())
            throw std::runtime_error("ZARVO_TEST_POSTGRES names no PostgreSQL cluster");
        // The name is stored before the database is made, so the constructor's cleanup also runs
        // when CREATE fails; IF EXISTS copes with a database that never came to be.
        database_ = freshDatabaseName();
        adminStatement("CREATE DATABASE " + database_);
        settings["database"] = {
            {"engine", "postgres"}, {"conninfo", conninfoFor(database_)}, {"connections", 8}};
    }
    std::ofstream out(settingsFile_);
    out << settings.dump(2) << "\n";
    if (!out) throw std::runtime_error("cannot write the service's settings");
}

std::string DevServiceProcess::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string DevServiceProcess::apiBaseUrl() const {
    return baseUrl();
}

std::string DevServiceProcess::webUrl() const {
    return baseUrl();
}

// Runs the service program once with the given arguments, on the same settings as the server, and
// waits up to 120 s. Its output goes to the log, which is quoted when it fails. args must not be
// empty, as its first entry names the run in error messages.
void DevServiceProcess::runTool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {servicePath(), "--settings", settingsFile_.string()};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = spawn(all, -1, logFile_);
    int status = waitFor(pid, std::chrono::seconds(120));
    // Checked before the general failure below, because here the child still runs and must be
    // killed and reaped.
    if (status == -2) {
        ::kill(pid, SIGKILL);
        waitFor(pid, std::chrono::seconds(10));
        throw std::runtime_error("tandry-dev-service " + args.front() + " did not finish");
    }
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("tandry-dev-service " + args.front() + " failed:\n" + log());
    }
}

void DevServiceProcess::addAccount(const std::string& email, const std::string& password,
                                   std::optional<std::int64_t> quotaBytes) {
    std::vector<std::string> args = {"--add-account", email, "--password", password};
    // Without a quota the option is left out, and the choice is the service's.
    if (quotaBytes) {
        args.push_back("--quota");
        args.push_back(std::to_string(*quotaBytes));
    }
    runTool(args);
}

// Starts the server and waits for the line that tells its port. The first time port_ is 0 and the
// system chooses; later starts ask for the remembered port and try up to 50 times, with 100 ms
// between attempts.
void DevServiceProcess::start() {
    // A port just given up can take a moment to be free again; the same port keeps clients' URLs valid.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the child, apart from the copy that becomes
        // its standard output.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        std::vector<std::string> args = {servicePath(), "--settings", settingsFile_.string(), "--port",
                                         std::to_string(port_)};
        if (options_.testFaults) args.push_back("--test-faults");
        args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
        pid_t pid = -1;
        try {
            pid = spawn(args, fds[1], logFile_);
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
        // The parent's write end is closed by now, so a child that dies early ends the pipe and
        // this returns at once instead of after 60 s.
        std::string line = readLine(fds[0], std::chrono::seconds(60));
        static const std::string prefix = "listening on http://127.0.0.1:";
        if (line.rfind(prefix, 0) == 0) {
            pid_ = pid;
            // The read end stays open while the service runs; if it were closed, later writes to
            // standard output would fail with a broken pipe.
            stdoutFd_ = fds[0];
            port_ = std::stoi(line.substr(prefix.size()));
            return;
        }
        ::close(fds[0]);
        ::kill(pid, SIGKILL);
        waitFor(pid, std::chrono::seconds(10));
        // With port 0 there is no busy port to wait for, so another attempt would not help.
        if (port_ == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("tandry-dev-service did not start:\n" + log());
}

void DevServiceProcess::stop() {
    kill(SIGTERM);
}

// Sends the signal and gives the process 20 s to end; one that handles or ignores it is then
// killed outright. Reaping happens in waitFor. The port is kept for the next start, and a call
// with nothing running does no harm.
void DevServiceProcess::kill(int signal) {
    if (pid_ > 0) {
        ::kill(pid_, signal);
        if (waitFor(pid_, std::chrono::seconds(20)) == -2) {
            ::kill(pid_, SIGKILL);
            waitFor(pid_, std::chrono::seconds(10));
        }
        pid_ = -1;
    }
    if (stdoutFd_ >= 0) {
        ::close(stdoutFd_);
        stdoutFd_ = -1;
    }
}

void DevServiceProcess::restart() {
    stop();
    start();
}

std::string DevServiceProcess::log() const {
    // A log that was never created reads as empty.
    std::ifstream in(logFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> DevServiceProcess::recordsColumn(const std::string& sql) const {
    if (database_.empty()) throw std::runtime_error("the records are not on PostgreSQL");
    PGconn* conn = PQconnectdb(conninfoFor(database_).c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("cannot reach the records: " + message);
    }
    PGresult* res = PQexec(conn, sql.c_str());
    std::vector<std::string> column;
    const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    // Message and values are copied while the result still exists; PQclear frees them.
    std::string message = PQresultErrorMessage(res);
    if (ok && PQnfields(res) > 0) {
        // A NULL can't be told from empty text here, as libpq gives an empty string for both.
        for (int row = 0; row < PQntuples(res); ++row) column.emplace_back(PQgetvalue(res, row, 0));
    }
    PQclear(res);
    PQfinish(conn);
    if (!ok) throw std::runtime_error(sql + ": " + message);
    return column;
}

HttpAnswer DevServiceProcess::request(const std::string& method, const std::string& path,
                                      const std::string& token, const std::optional<nlohmann::json>& body) {
    // Each request has its own client and connection, so none is carried over a restart.
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(10);
    client.set_read_timeout(60);
    client.set_write_timeout(60);
    httplib::Headers headers = {{"Accept", "application/json"}, {"X-Tandry-Client", "private-files-1"}};
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    // The leading slash may be left out: "auth/login" becomes "/auth/login", and an empty path
    // becomes "/".
    std::string target = path.empty() || path[0] != '/' ? "/" + path : path;
    std::string payload = body ? body->dump() : std::string();
    const char* type = "application/json";
    httplib::Result result = [&] {
        if (method == "GET") return client.Get(target, headers);
        if (method == "DELETE")
            return body ? client.Delete(target, headers, payload, type) : client.Delete(target, headers);
        if (method == "POST") return client.Post(target, headers, payload, body ? type : "");
        if (method == "PUT") return client.Put(target, headers, payload, body ? type : "");
        if (method == "PATCH") return client.Patch(target, headers, payload, body ? type : "");
        // Thrown for a method outside the five above, before anything is sent.
        throw std::invalid_argument("unknown method " + method);
    }();
    HttpAnswer answer;
    // Without a result the connection failed, and the status stays 0.
    if (result) {
        answer.status = result->status;
        answer.body = result->body;
    }
    return answer;
}

std::string DevServiceProcess::signIn(const std::string& email, const std::string& password) {
    auto answer =
        request("POST", "/auth/login", "", nlohmann::json{{"email", email}, {"password", password}});
    if (answer.status != 200) {
        throw std::runtime_error("sign-in refused (" + std::to_string(answer.status) + "): " + answer.body);
    }
    auto j = answer.json();
    // The token's type is checked first, so an unexpected answer is reported with its body and not
    // as a JSON type error.
    if (!j.is_object() || !j.contains("token") || !j["token"].is_string()) {
        throw std::runtime_error("sign-in answer without a token: " + answer.body);
    }
    return j["token"].get<std::string>();
}

std::string DevServiceProcess::signIn() {
    return signIn(options_.email, options_.password);
}

void DevServiceProcess::injectFault(const nlohmann::json& fault) {
    auto answer = request("POST", "/__test/faults", "", fault);
    // Throwing on a refusal keeps a test from going on as if the fault were in place.
    if (answer.status != 200) {
        throw std::runtime_error("fault refused (" + std::to_string(answer.status) + "): " + answer.body);
    }
}

void DevServiceProcess::clearFaults() {
    auto answer = request("DELETE", "/__test/faults");
    if (answer.status != 200) throw std::runtime_error("cannot clear faults: " + answer.body);
}

void DevServiceProcess::advanceClock(std::int64_t milliseconds) {
    auto answer = request("POST", "/__test/clock", "", nlohmann::json{{"advanceMs", milliseconds}});
    if (answer.status != 200) throw std::runtime_error("cannot move the clock: " + answer.body);
}

}  // namespace zarvo::testing
