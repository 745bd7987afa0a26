// The "Use another server…" step against real answers: the local service, a port nobody listens
// on, programs that answer HTTP but aren't the service, and an https server whose certificate
// nobody vouches for.

#include "AppModelSupport.hpp"

#include "Tandry/AppModel/ServerChoice.hpp"
#include "Tandry/UserDefaults/UserDefaults.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"
#include "tests/Support/DevServiceProcess.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace zarvo::testing {
namespace {

namespace fs = std::filesystem;
using Problem = ServerCheck::Problem;

// The address asks for port 0, so the kernel picks a free loopback port and getsockname reads back
// which one. The socket comes back bound but not listening, and the caller owns it. When the bind
// fails the result is -1 and port keeps its old value.
int boundSocket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // The port arrives in network byte order: 8787 is 0x2253, which a little-endian machine would
    // read as 0x5322, or 21282, without ntohs.
    port = ntohs(address.sin_port);
    return fd;
}

// A port that was free a moment ago and that nobody listens on.
std::uint16_t closedPort() {
    // The socket never carried a connection, so closing it leaves nothing in TIME_WAIT and the
    // https test can give the same number to its own server at once. Another process could still
    // take the port in between.
    std::uint16_t port = 0;
    ::close(boundSocket(port));
    return port;
}

// Answers every connection with the same bytes, whatever was asked, until it goes.
class Answerer {
  public:
    // The socket listens before the thread starts, so a client that connects right after
    // construction waits in the backlog instead of being refused. The thread holds this, so the
    // object has to stay where it was built.
    explicit Answerer(std::string answer) : answer_(std::move(answer)) {
        fd_ = boundSocket(port_);
        ::listen(fd_, 8);
        thread_ = std::thread([this] {
            for (;;) {
                // A failed accept is the thread's way out; the destructor brings it about.
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                char buffer[4096];
                // The request is read although its content is ignored: closing a socket with
                // unread input resets the connection, and the client could lose the answer.
                // MSG_NOSIGNAL below keeps a client that has already left from ending the test
                // process with SIGPIPE.
                [[maybe_unused]] auto got = ::recv(client, buffer, sizeof buffer, 0);
                [[maybe_unused]] auto sent = ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    // The shutdown wakes the thread blocked in accept, which close alone would not do, and the
    // join would then wait forever. The join comes before the members go, because the thread reads
    // fd_ and answer_.
    ~Answerer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    std::string answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Content-Length counts the body's bytes, so {"status":"ok"} is announced as 15. Connection: close
// matches Answerer, which hangs up after one answer.
std::string httpAnswer(int status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class ServerChoiceTest : public ::testing::Test {
  protected:
    ServerChoiceTest() {
        // mkdtemp writes the folder's real name over the Xs, so this has to be a writable array
        // and not a literal.
        char pattern[] = "/tmp/zarvo-server-choice-XXXXXX";
        folder = ::mkdtemp(pattern);
        options = optionsWithSilentClient();
        options.webURL = defaultServer;
        model = AppModel::make(executor, service, drive, shell, options);
        choice = ServerChoice::make(executor, model, choiceOptions());
        // Starting and draining here lets each test begin with the start-up work done and, with no
        // token saved, signed out.
        model->start();
        executor.drain();
    }
    // Work still queued runs while its folder, model and fakes exist; only then is the folder
    // deleted.
    ~ServerChoiceTest() override {
        executor.drain();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // Every call names the same settings file and defaults, so a second ServerChoice or a restore
    // sees what the first one saved.
    ServerChoice::Options choiceOptions() {
        ServerChoice::Options o;
        o.userDefaults = folder / "settings.json";
        o.defaultServer = defaultServer;
        o.defaultWeb = defaultServer;
        return o;
    }

    // Typed into the step; whether it was kept.
    bool use(const std::string& typed) {
        // Starts empty, so a callback that never came can be told from one that said false. The
        // drain runs the check to its end, after which checking has to be off again.
        std::optional<bool> kept;
        choice->use(typed, [&](bool k) { kept = k; });
        executor.drain();
        EXPECT_FALSE(choice->checking.get());
        EXPECT_TRUE(kept.has_value()) << typed;
        return kept.value_or(false);
    }
    // Opened anew on each call, to look at what the settings file holds and not at what choice
    // remembers.
    std::optional<std::string> saved() {
        return UserDefaults(folder / "settings.json").stringValue("serverAddress");
    }

    // Nothing of a refused address is kept anywhere: the app, the drive and the agent stay on the default.
    void expectOnDefault() {
        EXPECT_FALSE(choice->chosen.get().has_value());
        EXPECT_FALSE(saved().has_value());
        // The container's copy has to be absent altogether, not merely hold the default address.
        EXPECT_FALSE(fs::exists(SharedContainer::serverAddressFile()));
        EXPECT_EQ(model->api()->baseURL(), defaultServer);
        EXPECT_EQ(model->webURL(), defaultServer);
        EXPECT_EQ(choice->serverText(), "http://127.0.0.1:9 (default)");
    }

    // expectOnDefault spells this address out as text too, so the two have to change together.
    const Url defaultServer = *Url::parse("http://127.0.0.1:9");
    // Members are destroyed in reverse order, so choice and model go before the executor and the
    // fakes they were given, and the container goes last.
    ScopedContainer container;
    fs::path folder;
    ManualExecutor executor;
    FakeService service;
    FakeDrive drive;
    FakeShell shell;
    AppModel::Options options;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<ServerChoice> choice;
};

TEST_F(ServerChoiceTest, AnAddressWhereTheServiceAnswersIsKeptForTheAppTheDriveAndTheAgent) {
    // A signed-in model refuses a new server, so this state is a precondition for all that
    // follows.
    ASSERT_EQ(model->phase.get(), AppModel::Phase::signedOut);
    DevServiceProcess other;
    const std::string address = other.apiBaseUrl();
    const Url url = *Url::parse(address);

    // Typed with spaces and a trailing slash.
    EXPECT_TRUE(use("  " + address + "/ "));
    EXPECT_EQ(choice->error.get(), std::nullopt);
    EXPECT_EQ(choice->chosen.get(), url);
    EXPECT_EQ(choice->serverText(), address);
    EXPECT_EQ(saved(), address);
    // The drive and the agent read the container's copy; the app's client and sign-in page follow.
    EXPECT_EQ(ZarvoConfig::chosenServer(), url);
    EXPECT_EQ(ZarvoConfig::apiBaseURL(), url);
    EXPECT_EQ(ZarvoConfig::webURL(), url);
    EXPECT_EQ(model->api()->baseURL(), url);
    model->signInWithBrowser();
    ASSERT_FALSE(shell.pages.empty());
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(shell.pages.back().toString().rfind(address + "/app/connect?", 0), 0u)
        << shell.pages.back().toString();
    // The client really talks to the chosen service: a sign-in there reads its account.
    const std::string token = other.signIn();
    // The address comes from the model, not from the service started above, so the call succeeds
    // only if the model really moved there.
    ZarvoAPI api(model->api()->baseURL(), http::Session::make(),
                 [token] { return std::optional<std::string>(token); });
    EXPECT_FALSE(api.me({}).id.empty());

    // A new start reads the choice back from the user defaults and writes the container's copy again.
    SharedContainer::setServerAddress(std::nullopt);
    // The container's copy was cleared just above, so the address found next can only have come
    // back through the saved settings.
    ServerChoice::restore(choiceOptions());
    EXPECT_EQ(ZarvoConfig::chosenServer(), url);
    EXPECT_EQ(ServerChoice::make(executor, model, choiceOptions())->chosen.get(), url);

    // And back.
    std::optional<bool> back;
    // Not drained yet, so the return to the default is still pending when the next choice is made.
    choice->useDefault([&](bool b) { back = b; });
    // Written off the main thread: another choice meanwhile waits for it.
    EXPECT_TRUE(choice->checking.get());
    // Refused because checking is on. use drains the executor itself, so the pending return to the
    // default also finishes inside this call.
    EXPECT_FALSE(use(address));
    executor.drain();
    EXPECT_EQ(back, true);
    expectOnDefault();
    EXPECT_EQ(ZarvoConfig::chosenServer(), std::nullopt);
}

// Each bad address goes through the parser alone, for the exact problem, and then through the
// whole step, for the message and for what is left behind.
TEST_F(ServerChoiceTest, AddressesThatCantBeAServerAreRefusedBeforeAnyCall) {
    struct Case {
        const char* typed;
        Problem problem;
        const char* says;
    };
    // The last column is a fragment to find in the message, not the full text. Blanks count as
    // empty, and plain http is refused even for a private network address such as 192.168.1.20.
    const Case cases[] = {
        {"", Problem::badAddress, "Enter your server\u2019s address"},
        {"   ", Problem::badAddress, "Enter your server\u2019s address"},
        {"ftp://files.example.com", Problem::badAddress, "isn\u2019t a server address"},
        {"https://", Problem::badAddress, "isn\u2019t a server address"},
        {"https://drive example.com", Problem::badAddress, "isn\u2019t a server address"},
        {"https://user@drive.example.com", Problem::badAddress, "isn\u2019t a server address"},
        {"https://drive.example.com/?next=1", Problem::badAddress, "without \u201c?\u201d"},
        {"https://drive.example.com/#top", Problem::badAddress, "without \u201c?\u201d"},
        {"http://drive.example.com", Problem::notEncrypted, "https://"},
        {"http://192.168.1.20:8787", Problem::notEncrypted, "https://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto parsed = ServerCheck::address(c.typed);
        ASSERT_TRUE(std::holds_alternative<ServerCheck::Failure>(parsed));
        EXPECT_EQ(std::get<ServerCheck::Failure>(parsed).problem, c.problem);
        EXPECT_FALSE(use(c.typed));
        ASSERT_TRUE(choice->error.get().has_value());
        EXPECT_NE(choice->error.get()->find(c.says), std::string::npos) << *choice->error.get();
        expectOnDefault();
    }
    // What is taken: no scheme means https, loopback may be plain http.
    struct Good {
        const char* typed;
        const char* address;
    };
    // The trailing slash goes but the path stays, so /tandry/ becomes /tandry. An IPv6 host keeps
    // its brackets.
    const Good good[] = {
        {"drive.example.com", "https://drive.example.com"},
        {"https://drive.example.com/tandry/", "https://drive.example.com/tandry"},
        {"http://localhost:8787", "http://localhost:8787"},
        {"http://[::1]:8787", "http://[::1]:8787"},
    };
    for (const auto& g : good) {
        SCOPED_TRACE(g.typed);
        auto parsed = ServerCheck::address(g.typed);
        ASSERT_TRUE(std::holds_alternative<Url>(parsed));
        EXPECT_EQ(std::get<Url>(parsed).toString(), g.address);
    }
}

TEST_F(ServerChoiceTest, AnAddressWhereNoTandryServiceAnswersIsNotKept) {
    DevServiceProcess running;
    Answerer page(httpAnswer(200, "text/html", "<html><body>Welcome</body></html>"));
    Answerer otherJson(httpAnswer(200, "application/json", R"({"status":"ok"})"));
    Answerer notHttp("SSH-2.0-OpenSSH_9.2\r\n");
    // A 503 that names the service counts as a server that is resting, unlike the answers above,
    // which don't show a Tandry service at all.
    Answerer resting(httpAnswer(503, "application/json", R"({"status":"unavailable","service":"tandry"})"));
    struct Case {
        std::string address;
        Problem problem;
        std::string says;
    };
    // Kept without a scheme because the message names only host and port.
    const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
    // The .invalid ending is reserved and never resolves, so that case fails at the name lookup,
    // while the closed port fails at the connection. Each has its own wording under the same
    // problem.
    const Case cases[] = {
        {"http://" + closed, Problem::unreachable, "couldn\u2019t reach " + closed},
        {"https://nothing.invalid", Problem::unreachable,
         "couldn\u2019t find a server named nothing.invalid"},
        {page.url(), Problem::notAService, "isn\u2019t a Tandry server"},
        {otherJson.url(), Problem::notAService, "isn\u2019t a Tandry server"},
        {notHttp.url(), Problem::notAService, "isn\u2019t a Tandry server"},
        // The service under a path it doesn't serve answers, but not as itself.
        {running.apiBaseUrl() + "/storage", Problem::notAService, "isn\u2019t a Tandry server"},
        {resting.url(), Problem::unavailable, "can\u2019t take sign-ins right now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto session = http::Session::make();
        // std::get throws if the address itself is refused, so every case here has to parse. The
        // direct check gives the problem; use below repeats it over a second connection to get the
        // message.
        auto failure = ServerCheck::check(std::get<Url>(ServerCheck::address(c.address)), *session,
                                          std::chrono::seconds(20));
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->problem, c.problem) << failure->text;
        EXPECT_FALSE(use(c.address));
        ASSERT_TRUE(choice->error.get().has_value());
        EXPECT_NE(choice->error.get()->find(c.says), std::string::npos) << *choice->error.get();
        expectOnDefault();
    }
}

TEST_F(ServerChoiceTest, AnHttpsServerWithACertificateNobodyVouchesForIsNotKept) {
    if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    const fs::path key = folder / "key.pem", cert = folder / "cert.pem";
    const std::string make =
        "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const auto port = closedPort();
    // The shell says the server's pid first; s_server says ACCEPT once it listens.
    const std::string serve = "echo $$; exec /usr/bin/openssl s_server -www -accept " + std::to_string(port) +
                              " -cert '" + cert.string() + "' -key '" + key.string() + "' 2>&1";
    FILE* server = ::popen(serve.c_str(), "r");
    ASSERT_NE(server, nullptr);
    char line[512];
    ASSERT_NE(std::fgets(line, sizeof line, server), nullptr);
    // exec keeps the shell's process id, so the number echoed first is that of openssl itself.
    const pid_t pid = std::atoi(line);
    // Also runs when an assertion leaves the test early. The signal goes first because pclose
    // waits for the process to end. An unreadable first line gives pid 0, and kill with 0 would
    // signal the test's whole process group.
    struct Stop {
        FILE* f;
        pid_t pid;
        ~Stop() {
            if (pid > 0) ::kill(pid, SIGTERM);
            ::pclose(f);
        }
    } stop{server, pid};
    bool listening = false;
    // fgets blocks until a line comes, so no sleep is needed. If the server exits, say because the
    // port was taken, the output ends and listening stays false.
    while (!listening && std::fgets(line, sizeof line, server) != nullptr)
        listening = std::string_view(line).starts_with("ACCEPT");
    ASSERT_TRUE(listening);
    const std::string address = "https://127.0.0.1:" + std::to_string(port);
    EXPECT_FALSE(use(address));
    ASSERT_TRUE(choice->error.get().has_value());
    EXPECT_NE(choice->error.get()->find("certificate of 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << *choice->error.get();
    expectOnDefault();
}

TEST_F(ServerChoiceTest, SignedInTheServerStaysUntilSignedOut) {
    DevServiceProcess other;
    // The model was made with these options, so its next start finds the token here and signs in.
    options.tokens->save("token");
    model->start();
    executor.drain();
    ASSERT_EQ(model->phase.get(), AppModel::Phase::signedIn);
    EXPECT_TRUE(choice->needsSignOut());
    // This address would be taken if the model were signed out, as the end of the test shows, so
    // the refusal comes from the sign-in alone.
    EXPECT_FALSE(use(other.apiBaseUrl()));
    EXPECT_EQ(choice->error.get(), std::string(ServerChoice::signedInText));
    expectOnDefault();

    // Signed out, the same address is taken.
    model->stopLoops();
    model->resetLocalState();
    executor.drain();
    ASSERT_EQ(model->phase.get(), AppModel::Phase::signedOut);
    EXPECT_FALSE(choice->needsSignOut());
    EXPECT_TRUE(use(other.apiBaseUrl()));
    EXPECT_EQ(choice->chosen.get(), Url::parse(other.apiBaseUrl()));
}

TEST_F(ServerChoiceTest, LeavingTheStepForgetsACheckStillRunning) {
    DevServiceProcess other;
    // The executor isn't drained, so the check is still pending when cancel is called.
    choice->use(other.apiBaseUrl());
    EXPECT_TRUE(choice->checking.get());
    choice->cancel();
    EXPECT_FALSE(choice->checking.get());
    // Whatever the check left queued runs now, and its good result must not bring the address
    // back.
    executor.drain();
    expectOnDefault();
    EXPECT_EQ(choice->error.get(), std::nullopt);
}

}  // namespace
}  // namespace zarvo::testing
