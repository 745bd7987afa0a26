/*
 * Drives the HTTP session against real sockets on the loopback address. The fixture runs a local
 * server on its own thread, with routes that echo, stall or send much data, and tests compare the
 * answer or the transport code thrown. Raw peers and a closed port stand in for servers that break
 * the protocol. The last tests check the curl code mapping and the loopback host rule directly,
 * without a request.
 */
#include "Platform/Http/Http.hpp"
#include "tests/Support/RawPeer.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <thread>

using namespace zarvo::http;
using zarvo::testing::RawPeer;
using namespace std::chrono_literals;

namespace {

// The routes run on the server's threads while the test runs on its own, so the counters and the
// delay they share are atomic.
class HttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("ETag", "\"abc\"");
            res.set_content("hi there", "text/plain");
        });
        server.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
            // Joins method, Content-Type, X-Test and body with bars, so a header that was not sent
            // shows up as nothing between two bars.
            std::string out = req.method + "|" + req.get_header_value("Content-Type") + "|" +
                              req.get_header_value("X-Test") + "|" + req.body;
            res.set_content(out, "text/plain");
        });
        server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + "|" + req.body, "text/plain");
        });
        server.Delete("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 204;
            (void)req;
        });
        server.Get("/status/500", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("<html>oops</html>", "text/html");
        });
        server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            int now = ++inFlight;
            int seen = maxInFlight.load();
            // Raises the maximum without a lock. When another thread got in first, the exchange
            // fails and reloads seen, so the loop retries or ends: with now 2 and seen 1, a rival
            // storing 3 makes seen 3 and the loop stops.
            while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(slowMillis.load()));
            --inFlight;
            res.set_content("late", "text/plain");
        });
        server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // 4 << 20 is 4194304 bytes, far more than the early-stop test reads before it gives
            // up.
            res.set_content(std::string(4 << 20, 'x'), "application/octet-stream");
        });
        // Binding comes before the thread starts, so the port chosen by the system is known to the
        // test. SetUp then waits until the server runs, or the first request could arrive too
        // soon.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    void TearDown() override {
        // listen_after_bind returns only once the server is stopped, so joining first would hang.
        server.stop();
        thread.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    // Set by a test before it sends its request, as the handler reads it when it is about to
    // sleep.
    std::atomic<int> slowMillis{300};
};

Request get(std::string u) {
    Request r;
    r.url = std::move(u);
    return r;
}

// Runs the call and returns the code of the TransportError it throws. When nothing is thrown it
// records a failure as well as returning unknown, so a test that expects unknown could not pass by
// accident. Exceptions of other types go through to the test framework.
TransportCode codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const TransportError& e) {
        return e.code();
    }
    ADD_FAILURE() << "no transport error";
    return TransportCode::unknown;
}

}  // namespace

TEST_F(HttpTest, GetsBodyStatusAndHeaders) {
    auto session = Session::make();
    Request r;
    r.url = url("/hello");
    auto res = session->perform(r);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "hi there");
    // The server sent "ETag"; asking for "etag" shows that header names are matched without regard
    // to case.
    EXPECT_EQ(res.header("etag"), "\"abc\"");
    EXPECT_FALSE(res.header("X-Missing"));
    // The handle goes back to the session after the request, ready for reuse.
    EXPECT_EQ(session->idleHandles(), 1u);
}

TEST_F(HttpTest, SendsMethodHeadersAndBody) {
    auto session = Session::make();
    Request put;
    put.method = "PUT";
    put.url = url("/echo");
    put.headers = {{"Content-Type", "application/json"}, {"X-Test", "yes"}};
    put.body = "{\"a\":1}";
    // Marks the body as present; the POST below leaves it unset and sends an empty one.
    put.hasBody = true;
    EXPECT_EQ(session->perform(put).body, "PUT|application/json|yes|{\"a\":1}");

    Request post;
    post.method = "POST";
    post.url = url("/echo");
    EXPECT_EQ(session->perform(post).body, "POST|");

    Request del;
    del.method = "DELETE";
    del.url = url("/echo");
    EXPECT_EQ(session->perform(del).status, 204);
}

TEST_F(HttpTest, StreamsABodyFromItsSource) {
    auto session = Session::make();
    std::string source(100000, 'q');
    std::size_t at = 0;
    Request put;
    put.method = "PUT";
    put.url = url("/echo");
    put.bodyLength = static_cast<std::int64_t>(source.size());
    put.bodySource = [&](char* buf, std::size_t n) {
        // Gives the smallest of the buffer size, what is left and 7000, so the body arrives in
        // many pieces. With buffers of at least 7000 bytes that is 14 full pieces and a last one
        // of 2000.
        std::size_t give = std::min<std::size_t>({n, source.size() - at, 7000});
        std::memcpy(buf, source.data() + at, give);
        at += give;
        return give;
    };
    std::int64_t lastSent = 0;
    put.onProgress = [&](std::int64_t sent) {
        lastSent = sent;
        return true;
    };
    auto res = session->perform(put);
    // Three bars in a row mean that neither Content-Type nor X-Test arrived, so no content type
    // was added to the streamed body unasked.
    EXPECT_EQ(res.body, "PUT|||" + source);
    // The last progress call must report the full length, not merely some figure along the way.
    EXPECT_EQ(lastSent, static_cast<std::int64_t>(source.size()));
}

TEST_F(HttpTest, ABodyThatEndsBeforeItsLengthFailsAtOnce) {
    auto session = Session::make();
    int calls = 0;
    Request put;
    put.method = "PUT";
    put.url = url("/echo");
    put.bodyLength = 1000;
    put.bodySource = [&](char* buf, std::size_t) -> std::size_t {
        // Delivers 10 of the promised 1000 bytes and then 0, which means the source has ended. The
        // request must fail there, as the server would go on waiting for the other 990.
        if (calls++ > 0) return 0;
        std::memset(buf, 'a', 10);
        return 10;
    };
    EXPECT_EQ(codeOf([&] { session->perform(put); }), TransportCode::requestBodyStreamExhausted);
}

TEST_F(HttpTest, StreamingAnswerCanStopEarlyWithoutFailing) {
    auto session = Session::make();
    Request r;
    r.url = url("/big");
    std::size_t got = 0;
    long seenStatus = 0;
    r.onBody = [&](long status, std::string_view chunk) {
        seenStatus = status;
        got += chunk.size();
        // Returning false asks for no more data. This counts as a normal end, so perform returns
        // with stoppedEarly set and does not throw.
        return got < 100000;
    };
    auto res = session->perform(r);
    EXPECT_TRUE(res.stoppedEarly);
    EXPECT_EQ(seenStatus, 200);
    EXPECT_LT(got, std::size_t(4 << 20));
    // Chunks handed to onBody are not collected in the body as well.
    EXPECT_TRUE(res.body.empty());
}

// An HTTP error status is returned together with its body; exceptions are kept for failures of the
// transport.
TEST_F(HttpTest, NonSuccessStatusIsAnAnswer) {
    auto res = Session::make()->perform(get(url("/status/500")));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "<html>oops</html>");
}

TEST_F(HttpTest, SilenceLimitTimesOut) {
    // The server stays silent for 2200 ms against a limit of 1 s, so the limit is passed well
    // before the answer.
    slowMillis = 2200;
    Request r;
    r.url = url("/slow");
    r.timeout = 1s;
    EXPECT_EQ(codeOf([&] { Session::make()->perform(r); }), TransportCode::timedOut);
}

TEST_F(HttpTest, StopTokenCancels) {
    slowMillis = 1500;
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(codeOf([&] { Session::make()->perform(get(url("/slow")), stop.get_token()); }),
              TransportCode::cancelled);
    // The stop comes after about 200 ms and the answer not before 1500 ms, so finishing within 600
    // ms proves that the wait was interrupted and not sat out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 600ms);
    canceller.join();
}

TEST_F(HttpTest, ProgressCallbackCanAbort) {
    slowMillis = 1000;
    Request r;
    r.url = url("/slow");
    // This GET has no body to send, yet the callback still runs and can end the request while the
    // server is silent.
    r.onProgress = [](std::int64_t) { return false; };
    EXPECT_EQ(codeOf([&] { Session::make()->perform(r); }), TransportCode::cancelled);
}

TEST_F(HttpTest, PerHostLimitHoldsRequestsBack) {
    slowMillis = 150;
    SessionConfiguration config;
    // Three threads start together and each request takes 150 ms, so without the limit they would
    // overlap on the server and push maxInFlight above 1.
    config.maxConnectionsPerHost = 1;
    auto session = Session::make(config);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { session->perform(get(url("/slow"))); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(maxInFlight.load(), 1);
}

TEST_F(HttpTest, InvalidatingDropsIdleConnectionsButNotTheSharedSession) {
    auto session = Session::make();
    session->perform(get(url("/hello")));
    ASSERT_EQ(session->idleHandles(), 1u);
    session->finishAndInvalidate();
    EXPECT_TRUE(session->isInvalidated());
    EXPECT_EQ(session->idleHandles(), 0u);
    // Requests already holding the session still complete; their handle is not kept.
    EXPECT_EQ(session->perform(get(url("/hello"))).status, 200);
    EXPECT_EQ(session->idleHandles(), 0u);

    // The shared session ignores the request to invalidate, so one user cannot end it for the
    // others.
    Session::shared()->finishAndInvalidate();
    EXPECT_FALSE(Session::shared()->isInvalidated());
}

TEST(HttpTransportTest, RefusesWhatItMustNotSpeak) {
    auto session = Session::make();
    EXPECT_EQ(codeOf([&] { session->perform(get("http://example.com/")); }),
              TransportCode::insecureConnectionRefused);
    EXPECT_EQ(codeOf([&] { session->perform(get("ftp://127.0.0.1/x")); }), TransportCode::unsupportedURL);
    auto fileCode = codeOf([&] { session->perform(get("file:///etc/passwd")); });
    // Either code is accepted for a file URL; what matters is that it is refused.
    EXPECT_TRUE(fileCode == TransportCode::unsupportedURL || fileCode == TransportCode::badURL);
    EXPECT_EQ(codeOf([&] { session->perform(get("not a url")); }), TransportCode::badURL);
}

TEST(HttpTransportTest, MapsWireFailures) {
    auto session = Session::make();
    {
        // Nothing listens on a port we just closed.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed address asks for port 0, so the system picks a free one and getsockname tells
        // which. Closing the socket then leaves a port number that nobody answers on.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        close(fd);
        const std::string u = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
        EXPECT_EQ(codeOf([&] { session->perform(get(u)); }), TransportCode::cannotConnectToHost);
    }
    {
        RawPeer dropper;  // closes without a word
        EXPECT_EQ(codeOf([&] { session->perform(get(dropper.url())); }),
                  TransportCode::networkConnectionLost);
    }
    {
        RawPeer garbage;
        garbage.reply("SMTP ready, not HTTP at all\r\n\r\n");
        EXPECT_EQ(codeOf([&] { session->perform(get(garbage.url())); }), TransportCode::cannotParseResponse);
    }
    {
        RawPeer cut;
        // Promises 100 bytes but sends 13 before closing. The cut must surface as a lost
        // connection, not as a short but successful body.
        cut.reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a little");
        EXPECT_EQ(codeOf([&] { session->perform(get(cut.url())); }), TransportCode::networkConnectionLost);
    }
}

TEST(HttpTransportTest, CurlCodeTable) {
    const struct {
        CURLcode curl;
        // The system errno, which separates cases curl reports alike: a failed connect is
        // cannotConnectToHost with ECONNREFUSED but notConnectedToInternet with ENETUNREACH.
        long os;
        TransportCode code;
    } cases[] = {
        {CURLE_ABORTED_BY_CALLBACK, 0, TransportCode::cancelled},
        {CURLE_OPERATION_TIMEDOUT, 0, TransportCode::timedOut},
        {CURLE_COULDNT_RESOLVE_HOST, 0, TransportCode::cannotFindHost},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, TransportCode::cannotConnectToHost},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, TransportCode::notConnectedToInternet},
        {CURLE_SEND_ERROR, 0, TransportCode::networkConnectionLost},
        {CURLE_RECV_ERROR, 0, TransportCode::networkConnectionLost},
        {CURLE_GOT_NOTHING, 0, TransportCode::networkConnectionLost},
        {CURLE_PARTIAL_FILE, 0, TransportCode::networkConnectionLost},
        {CURLE_SSL_CONNECT_ERROR, 0, TransportCode::secureConnectionFailed},
        {CURLE_PEER_FAILED_VERIFICATION, 0, TransportCode::serverCertificateUntrusted},
        {CURLE_WEIRD_SERVER_REPLY, 0, TransportCode::cannotParseResponse},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, TransportCode::cannotParseResponse},
        {CURLE_URL_MALFORMAT, 0, TransportCode::badURL},
        {CURLE_OUT_OF_MEMORY, 0, TransportCode::unknown},
    };
    // Prints the curl code on a mismatch, to show which row failed.
    for (const auto& c : cases) EXPECT_EQ(transportCodeForCurl(c.curl, c.os), c.code) << c.curl;
}

TEST(HttpTransportTest, LoopbackHosts) {
    for (auto h : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.9.9", "::1", "[::1]"})
        EXPECT_TRUE(isLoopbackHost(h)) << h;
    // "localhost.example.com" merely begins with the right word, so a prefix comparison would
    // wrongly accept it.
    for (auto h : {"example.com", "128.0.0.1", "localhost.example.com", "10.0.0.1", "::2"})
        EXPECT_FALSE(isLoopbackHost(h)) << h;
}
