#pragma once
// HTTP over libcurl. A `Session` is a pool of easy handles, each used by one thread at a
// time, so no connection cache is ever shared between threads; a renewed session starts
// with new connections. Requests block the calling thread and stop early when their
// std::stop_token asks. Transport failures are `TransportError`s with one code each, from
// one table. URLs and headers never appear in error texts (signed URLs and tokens are secret).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::http {

// Why a request got no answer. The names follow the URL-loading errors the drive's logic speaks of.
enum class TransportCode {
    cancelled,
    notConnectedToInternet,
    networkConnectionLost,
    timedOut,
    cannotFindHost,
    cannotConnectToHost,
    dnsLookupFailed,
    secureConnectionFailed,
    serverCertificateUntrusted,
    cannotParseResponse,
    badServerResponse,
    badURL,
    unsupportedURL,
    insecureConnectionRefused,  // plain http to a host that is not loopback
    tooManyRedirects,
    cannotDecodeContentData,
    requestBodyStreamExhausted,  // the request's body ended or failed before its length
    unknown,
};

// The text shown for a transport failure (never names the URL).
const char* describe(TransportCode code);
const char* name(TransportCode code);

class TransportError : public std::runtime_error {
  public:
    explicit TransportError(TransportCode code, std::string detail = {});
    TransportCode code() const { return code_; }
    // libcurl's own code when there was one (for logs), else 0.
    int curlCode() const { return curlCode_; }
    void setCurlCode(int c) { curlCode_ = c; }

  private:
    TransportCode code_;
    int curlCode_ = 0;
};

// The one mapping from libcurl results to transport codes. `osErrno` is CURLINFO_OS_ERRNO.
TransportCode transportCodeForCurl(int curlCode, long osErrno = 0);

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;

    // In-memory body; sent when `bodySource` is empty and `hasBody` is true.
    std::string body;
    bool hasBody = false;

    // Streaming body: fill up to `n` bytes into `buffer`, return how many (0 ends the body).
    // It may block (pacing) and may throw; a throw aborts the request. Called on the request's thread.
    std::function<std::size_t(char* buffer, std::size_t n)> bodySource;
    std::optional<std::int64_t> bodyLength;  // Content-Length of a streamed body

    // Limit on silence: connecting, and no byte moving either way for this long, fail with timedOut.
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};

    // Called from the transfer loop (at least about once a second) with the body bytes sent
    // so far. Returning false aborts the request (a stall watch); it then fails with
    // TransportCode::cancelled and the caller knows why.
    std::function<bool(std::int64_t sent)> onProgress;

    // Streaming answer: gets the status and each chunk of the body; returns false to stop
    // reading (not a failure: the response says `stoppedEarly`). Without it the body is collected.
    std::function<bool(long status, std::string_view chunk)> onBody;

    // Only http and https are ever spoken, and redirects are never followed.
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // of the final answer
    std::string body;             // empty when `onBody` took it
    bool stoppedEarly = false;

    // Case-insensitive; the last one wins.
    std::optional<std::string> header(std::string_view name) const;
};

struct SessionConfiguration {
    // Connections at once to one host (0: no limit). Requests beyond it wait their turn.
    int maxConnectionsPerHost = 0;
    // Connections each pooled handle keeps open for reuse.
    long maxConnectsPerHandle = 8;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    static std::shared_ptr<Session> make(SessionConfiguration configuration = {});
    // The process-wide session; never invalidated.
    static std::shared_ptr<Session> shared();

    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionConfiguration& configuration() const { return configuration_; }

    // Sends the request and waits for the whole answer (any status is an answer).
    // Throws TransportError when there is none; cancellation is TransportCode::cancelled.
    Response perform(const Request& request, std::stop_token stop = {}) const;

    // Running requests finish; idle connections close now and no handle is pooled again.
    // A no-op on the shared session.
    void finishAndInvalidate();
    bool isInvalidated() const;

    // Handles idle in the pool (for tests).
    std::size_t idleHandles() const;

    struct Pool;

  private:
    explicit Session(SessionConfiguration configuration, bool isShared);
    SessionConfiguration configuration_;
    bool isShared_;
    std::unique_ptr<Pool> pool_;
};

// True for "localhost", 127.0.0.0/8 and ::1 (the only hosts plain http may reach).
bool isLoopbackHost(std::string_view host);
// The scheme and host of an absolute URL; none when it does not parse.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::optional<int> port;
};
std::optional<UrlParts> splitUrl(std::string_view url);

}  // namespace zarvo::http
