// Clients that misbehave on purpose: connections that idle or send their request
// a byte at a time, bodies nested without end, numbers beyond any size, floods of
// wrong passwords, and reservations never committed. The service keeps serving
// others and refuses each with a 4xx.

#include "ServiceCalls.hpp"
#include "tests/Support/PatientClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

using namespace devservice_test;

namespace {

// Returns a connected loopback socket that the caller must close, or -1 after closing it itself.
// SOCK_CLOEXEC keeps the socket out of programs started later, which would otherwise hold the
// connection open.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A plain request with short time limits: a service whose workers are all taken fails it.
int quickHealth(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    auto r = client.Get("/health");
    // 0 stands for no answer at all, so a timeout can never pass for a status.
    return r ? r->status : 0;
}

// Peak resident memory of a process, in bytes.
std::int64_t peakMemory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives this figure in kB. The six characters of the label are skipped, and
        // stoll passes over the blanks and stops at the unit: "VmHWM: 20480 kB" becomes 20971520
        // bytes.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

// Sends the body as it stands, so numbers and nesting reach the service just as the test wrote
// them. Any method but PATCH goes out as POST.
HttpAnswer rawPost(DevServiceProcess& service, const std::string& token, const std::string& method,
                   const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", service.port());
    client.set_read_timeout(30);
    httplib::Headers headers = {{"X-Tandry-Client", "private-files-1"}, {"Authorization", "Bearer " + token}};
    auto r = method == "PATCH" ? client.Patch(path, headers, body, "application/json")
                               : client.Post(path, headers, body, "application/json");
    HttpAnswer a;
    if (r) {
        a.status = r->status;
        a.body = r->body;
    }
    return a;
}

}  // namespace

// Opens 200 silent connections and 64 that send one byte at a time, then expects ordinary requests
// to be answered while all of them are in place.
TEST(HostileClientsTest, IdleAndDribblingConnectionsLeaveOthersServed) {
    DevServiceProcess service;
    std::vector<int> held;
    for (int i = 0; i < 200; ++i) {
        int fd = connectTo(service.port());
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    std::vector<int> dribblers;
    for (int i = 0; i < 64; ++i) {
        int fd = connectTo(service.port());
        ASSERT_GE(fd, 0);
        dribblers.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        // The head has no closing blank line, and once it is sent the loop goes on adding to the
        // X-Slow value, so the request never completes. Its 47 bytes alone take nearly five
        // seconds at one byte per 100 ms.
        const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (std::size_t i = 0; !done; ++i) {
            for (int fd : dribblers) {
                char byte = i < head.size() ? head[i] : 'a';
                // The service may have dropped the connection. MSG_NOSIGNAL turns that into an
                // error, which is ignored, where SIGPIPE would end the test process.
                [[maybe_unused]] auto n = ::send(fd, &byte, 1, MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Runs on every way out of the test, and before `dribble` is destroyed, because it is declared
    // later. Destroying a thread that has not been joined would end the process.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        // The thread has to be stopped and joined before the sockets are closed, or it would still
        // be sending on closed descriptors.
        done = true;
        dribble.join();
        for (int fd : held) ::close(fd);
        for (int fd : dribblers) ::close(fd);
    }};
    // Gives the connections time to arrive and the dribbling time to start before the first check.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    for (int i = 0; i < 3; ++i) EXPECT_EQ(quickHealth(service.port()), 200) << "request " << i;
    auto signIn = service.request("POST", "/auth/login", "",
                                  Json{{"email", service.email()}, {"password", service.password()}});
    EXPECT_EQ(signIn.status, 200);
}

TEST(HostileClientsTest, AnOversizedRequestHeadIsRefusedAndClosed) {
    DevServiceProcess service;
    int fd = connectTo(service.port());
    ASSERT_GE(fd, 0);
    // The header line is 100 KiB long and never ends, so the service has to refuse it by size
    // without waiting for the rest of the head.
    std::string head = "GET /health HTTP/1.1\r\nX-Big: " + std::string(100 << 10, 'a');
    [[maybe_unused]] auto sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // Ends the read loop after ten seconds of silence, so a connection that is never closed cannot
    // hang the test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Reads until the service closes its end, since the answer may arrive in several pieces.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(quickHealth(service.port()), 200);
}

TEST(HostileClientsTest, DeeplyNestedBodiesAreRefusedOnEveryRoute) {
    DevServiceProcess service;
    std::string token = service.signIn();
    auto folder = createFolder(service, token, "root", "Kept");
    std::string id = folder["id"];
    // The brackets are balanced, so this is valid JSON of 200,000 bytes; only its depth of 100,000
    // is out of bounds.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepInObject = "{\"name\": " + deep + "}";
    const std::string deepReport = "{\"reports\": [{\"kind\": \"crash\", \"details\": " + deep + "}]}";
    struct Case {
        const char* method;
        std::string path;
        // Refers to the strings above, which must live as long as the cases do.
        const std::string& body;
    };
    const Case cases[] = {
        {"POST", "/reports", deepReport},        {"POST", "/reports", deep},
        {"POST", "/feedback", deepInObject},     {"POST", "/items", deepInObject},
        {"PATCH", "/items/" + id, deepInObject}, {"POST", "/uploads/batch", deepInObject},
        {"POST", "/auth/login", deepInObject},   {"POST", "/items/content-urls", deepInObject},
    };
    for (const auto& c : cases) {
        auto answer = rawPost(service, token, c.method, c.path, c.body);
        EXPECT_EQ(answer.status, 400) << c.method << " " << c.path << ": " << answer.body.substr(0, 200);
    }
    // A cursor comes from the query, not the body.
    std::string cursor = zarvo::devservice::base64Url(std::string(3000, '[') + std::string(3000, ']'));
    auto children = service.request("GET", "/items/root/children?cursor=" + cursor, token);
    EXPECT_EQ(children.status, 400);

    // A little nesting is still fine.
    auto report = rawPost(service, token, "POST", "/reports",
                          R"({"kind": "crash", "details": {"a": {"b": [1, [2, [3]]]}}})");
    EXPECT_LT(report.status, 500) << report.body;
    // The folder still has its first name, so the refused PATCH left it alone.
    EXPECT_EQ(service.request("GET", "/items/" + id, token).json()["item"]["name"], "Kept");
}

TEST(HostileClientsTest, NumbersOutOfRangeAreRefused) {
    DevServiceProcess service;
    std::string token = service.signIn();
    struct Case {
        const char* path;
        std::string body;
        int status;
    };
    // 9223372036854775807 is the largest signed 64-bit value: it can be read and is merely too
    // big, hence 413. One more no longer fits, hence 400. The batches also guard the sum: twice
    // that maximum would wrap to -2, and 18446744073709551615 + 2 would wrap to 1, both of which
    // would pass for small.
    const Case cases[] = {
        {"/uploads", R"({"size": 1e300})", 400},
        {"/uploads", R"({"size": -1e300})", 400},
        {"/uploads", R"({"size": 9223372036854775808})", 400},
        {"/uploads", R"({"size": 18446744073709551615})", 400},
        {"/uploads", R"({"size": 1.5})", 400},
        {"/uploads", R"({"size": 9223372036854775807})", 413},
        {"/uploads/batch", R"({"sizes": [9223372036854775807, 9223372036854775807]})", 413},
        {"/uploads/batch", R"({"sizes": [1e300]})", 400},
        {"/uploads/batch", R"({"sizes": [18446744073709551615, 2]})", 400},
        {"/uploads/batch", R"({"sizes": [-1]})", 400},
        {"/items", R"({"parentId": "root", "kind": "folder", "name": "x", "createdAt": 1e300})", 400},
        {"/items",
         R"({"parentId": "root", "kind": "folder", "name": "x", "modifiedAt": 9223372036854775808})", 400},
    };
    for (const auto& c : cases) {
        auto answer = rawPost(service, token, "POST", c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body << ": " << answer.body;
    }
    std::int64_t since = 0;
    // Read from cursor 0 on a new account, the empty feed shows that neither folder with a bad
    // time was created.
    EXPECT_TRUE(allChanges(service, token, since).empty());
}

// The quota is 1 MiB, or 1024 KiB, and the test follows one running total of stored and reserved
// bytes. The order of the steps matters, because each expected status depends on what the earlier
// ones left.
TEST(HostileClientsTest, ReservationsCountAgainstTheQuotaUntilCommittedOrExpired) {
    zarvo::testing::DevServiceOptions options;
    options.testFaults = true;
    options.quotaBytes = 1 << 20;
    DevServiceProcess service(options);
    std::string token = service.signIn();
    auto reserve = [&](std::int64_t size) {
        return service.request("POST", "/uploads", token, Json{{"size", size}});
    };

    // 600 KiB fit, but a second 600 would make 1200 of 1024, although nothing has been uploaded
    // yet.
    ASSERT_EQ(reserve(600 << 10).status, 200);
    auto refused = reserve(600 << 10);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json()["error"], "quota_exceeded");
    // Either part alone would fit, as 600 + 300 = 900, but both make 1200. The batch is judged by
    // its sum.
    EXPECT_EQ(
        service.request("POST", "/uploads/batch", token, Json{{"sizes", {300 << 10, 300 << 10}}}).status,
        403);

    // Past the upload's lifetime its bytes are free again.
    service.advanceClock((86400 + 60) * 1000LL);
    auto file = createFile(service, token, "root", "big.bin", patterned(600 << 10));
    // Committed bytes count once: as stored, no longer as reserved.
    EXPECT_EQ(reserve(400 << 10).status, 200);
    // 600 KiB stored and 400 reserved make 1000, so 100 more would reach 1100 of 1024.
    EXPECT_EQ(reserve(100 << 10).status, 403);
    // A replacement is charged for its growth: 700 in place of 600 adds 100 to the 1000 already
    // counted.
    auto replace =
        service.request("POST", "/uploads", token, Json{{"size", 700 << 10}, {"replaces", file["id"]}});
    EXPECT_EQ(replace.status, 403) << "the 400 KiB still reserved leave no room for 100 KiB more";
    // Going from 600 KiB down to 10 needs no further room, so it is granted although the 400 KiB
    // are still reserved.
    auto same =
        service.request("POST", "/uploads", token, Json{{"size", 10 << 10}, {"replaces", file["id"]}});
    EXPECT_EQ(same.status, 200) << same.body;
}

// Goes through three stages on one service: a burst of 64 wrong sign-ins at once, then five
// failures in a row that bring on a hold, then the end of that hold. The test moves the service's
// clock between them instead of sleeping.
TEST(HostileClientsTest, PasswordChecksAreRationedAndRepeatedFailuresHeldBack) {
    zarvo::testing::DevServiceOptions options;
    options.testFaults = true;
    DevServiceProcess service(options);
    // Sized up front so that each thread writes only its own entry.
    std::vector<int> statuses(64);
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i) {
        threads.emplace_back([&, i] {
            // Half try the account, half addresses nobody has.
            std::string email = i % 2 == 0 ? service.email() : "nobody" + std::to_string(i) + "@example.com";
            statuses[std::size_t(i)] = service
                                           .request("POST", "/auth/login", "",
                                                    Json{{"email", email}, {"password", "wrong password"}})
                                           .status;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 64; ++i) {
        // 401 means that the password was checked and found wrong, 429 that the attempt was turned
        // away. How many fall to each side depends on timing, so both are accepted.
        EXPECT_TRUE(statuses[std::size_t(i)] == 401 || statuses[std::size_t(i)] == 429)
            << i << ": " << statuses[std::size_t(i)];
    }
    // Each check costs 32 MiB while it runs; 64 at once would take 2 GiB.
    EXPECT_LT(peakMemory(service.pid()), std::int64_t(1) << 30);

    // Past any hold, an account that keeps failing is held back: even the right password waits.
    service.advanceClock(16 * 60 * 1000);
    auto login = [&](const std::string& password) {
        return service.request("POST", "/auth/login", "",
                               Json{{"email", service.email()}, {"password", password}});
    };
    // The fifth failure is still a plain 401; the hold shows only on the next attempt, which is
    // refused although its password is right.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("wrong password").status, 401) << i;
    auto held = login(service.password());
    EXPECT_EQ(held.status, 429) << held.body;
    EXPECT_EQ(held.json()["error"], "too_many_attempts");
    // The sign-in page holds it back the same way, and says so on the form.
    auto web = zarvo::testing::patientClient("127.0.0.1", service.port());
    // In this form encoding %40 stands for @ and + for a space. The email has to name the account
    // held back above, since the hold goes by account.
    std::string form = "code_challenge=" + std::string(43, 'a') +
                       "&state=s&device=d&email=tester%40example.com&password=correct+horse+battery+staple";
    auto page = web.Post("/app/connect", form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 429);
    EXPECT_NE(page->body.find("Too many sign-in attempts"), std::string::npos);
    // A redirect would mean that the sign-in had gone through.
    EXPECT_FALSE(page->has_header("Location"));
    // Another account is not held back by them.
    service.addAccount("other@example.com", "other password");
    EXPECT_FALSE(service.signIn("other@example.com", "other password").empty());

    // The hold is over 31 seconds later, and the right password works again.
    service.advanceClock(31 * 1000);
    EXPECT_EQ(login(service.password()).status, 200);
}

// The root is not created by any request, so its times are compared with the clock around the
// start of the service.
TEST(HostileClientsTest, TheRootCarriesTheAccountsCreationTime) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    DevServiceProcess service;
    std::string token = service.signIn();
    auto root = service.request("GET", "/items/root", token).json()["item"];
    // The bounds leave a second of slack below and two minutes above, for a service that is slow
    // to start.
    EXPECT_GE(root["createdAt"].get<std::int64_t>(), before - 1000);
    EXPECT_LE(root["createdAt"].get<std::int64_t>(), before + 120000);
    // Nothing has touched the new root, so its two times must be the same.
    EXPECT_EQ(root["modifiedAt"], root["createdAt"]);
}
