/*
 * Sends HTTP requests through libcurl and turns its results into a Response or a TransportError.
 * Session::perform checks the address, waits for a free slot for the host, borrows a Handle from
 * the session's Pool and sets it up afresh. It then drives the transfer on the calling thread,
 * where curl's callbacks fill a Transfer kept on the stack. Scope guards give back the slot and
 * the handle however the call ends; a handle whose transfer failed or stopped early is destroyed
 * instead of pooled. The Pool is the state that threads share, and its mutex guards it.
 */
#include "Platform/Http/Http.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>

namespace zarvo::http {

namespace {

// Before any thread starts: libcurl's global state, and no SIGPIPE from a peer that hung up.
const bool curlReady = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}();

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, which a plain char above 127 can be, hence the
        // unsigned casts.
        auto la = static_cast<unsigned char>(a[i]);
        auto lb = static_cast<unsigned char>(b[i]);
        if (std::tolower(la) != std::tolower(lb)) return false;
    }
    return true;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new code lacks a text. The return after
// it covers values outside the enumeration.
const char* describe(TransportCode code) {
    switch (code) {
        case TransportCode::cancelled:
            return "The request was cancelled.";
        case TransportCode::notConnectedToInternet:
            return "The Internet connection appears to be offline.";
        case TransportCode::networkConnectionLost:
            return "The network connection was lost.";
        case TransportCode::timedOut:
            return "The request timed out.";
        case TransportCode::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case TransportCode::cannotConnectToHost:
            return "Could not connect to the server.";
        case TransportCode::dnsLookupFailed:
            return "The server's name could not be looked up.";
        case TransportCode::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case TransportCode::serverCertificateUntrusted:
            return "The certificate for this server is invalid.";
        case TransportCode::cannotParseResponse:
            return "The server's answer could not be parsed.";
        case TransportCode::badServerResponse:
            return "The server gave a bad answer.";
        case TransportCode::badURL:
            return "The address is not valid.";
        case TransportCode::unsupportedURL:
            return "The address uses an unsupported scheme.";
        case TransportCode::insecureConnectionRefused:
            return "A secure connection is required; plain HTTP is allowed only on this machine.";
        case TransportCode::tooManyRedirects:
            return "The server redirected too many times.";
        case TransportCode::cannotDecodeContentData:
            return "The server's answer could not be decoded.";
        case TransportCode::requestBodyStreamExhausted:
            return "The upload's data ended too early.";
        case TransportCode::unknown:
            return "An unknown network error occurred.";
    }
    return "An unknown network error occurred.";
}

// Gives the code's own spelling as a literal, for places that need a fixed word rather than a
// sentence; it must gain a case with each new code.
const char* name(TransportCode code) {
    switch (code) {
        case TransportCode::cancelled:
            return "cancelled";
        case TransportCode::notConnectedToInternet:
            return "notConnectedToInternet";
        case TransportCode::networkConnectionLost:
            return "networkConnectionLost";
        case TransportCode::timedOut:
            return "timedOut";
        case TransportCode::cannotFindHost:
            return "cannotFindHost";
        case TransportCode::cannotConnectToHost:
            return "cannotConnectToHost";
        case TransportCode::dnsLookupFailed:
            return "dnsLookupFailed";
        case TransportCode::secureConnectionFailed:
            return "secureConnectionFailed";
        case TransportCode::serverCertificateUntrusted:
            return "serverCertificateUntrusted";
        case TransportCode::cannotParseResponse:
            return "cannotParseResponse";
        case TransportCode::badServerResponse:
            return "badServerResponse";
        case TransportCode::badURL:
            return "badURL";
        case TransportCode::unsupportedURL:
            return "unsupportedURL";
        case TransportCode::insecureConnectionRefused:
            return "insecureConnectionRefused";
        case TransportCode::tooManyRedirects:
            return "tooManyRedirects";
        case TransportCode::cannotDecodeContentData:
            return "cannotDecodeContentData";
        case TransportCode::requestBodyStreamExhausted:
            return "requestBodyStreamExhausted";
        case TransportCode::unknown:
            return "unknown";
    }
    return "unknown";
}

// A detail is added in brackets: the code unknown with "no handle" reads "An unknown network error
// occurred. (no handle)".
TransportError::TransportError(TransportCode code, std::string detail)
    : std::runtime_error(detail.empty() ? std::string(describe(code))
                                        : std::string(describe(code)) + " (" + detail + ")"),
      code_(code) {}

// Folds curl's many results into the few codes callers handle. The errno matters for a failed
// connect alone, where it tells a missing network from a server that can't be reached.
TransportCode transportCodeForCurl(int curlCode, long osErrno) {
    switch (static_cast<CURLcode>(curlCode)) {
        case CURLE_ABORTED_BY_CALLBACK:
            return TransportCode::cancelled;
        case CURLE_OPERATION_TIMEDOUT:
            return TransportCode::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
            return TransportCode::cannotFindHost;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransportCode::dnsLookupFailed;
        case CURLE_COULDNT_CONNECT:
            if (osErrno == ENETUNREACH || osErrno == ENETDOWN) return TransportCode::notConnectedToInternet;
            return TransportCode::cannotConnectToHost;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2_STREAM:
            return TransportCode::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return TransportCode::secureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return TransportCode::serverCertificateUntrusted;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
            return TransportCode::cannotParseResponse;
        case CURLE_BAD_CONTENT_ENCODING:
            return TransportCode::cannotDecodeContentData;
        case CURLE_URL_MALFORMAT:
            return TransportCode::badURL;
        // The scheme was checked before sending: this is an answer that is not HTTP (HTTP/0.9).
        case CURLE_UNSUPPORTED_PROTOCOL:
            return TransportCode::cannotParseResponse;
        case CURLE_TOO_MANY_REDIRECTS:
            return TransportCode::tooManyRedirects;
        case CURLE_READ_ERROR:
            return TransportCode::requestBodyStreamExhausted;
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_RANGE_ERROR:
            return TransportCode::badServerResponse;
        default:
            return TransportCode::unknown;
    }
}

// The search runs to the end, so the last of several headers with the same name wins. None means
// the header is absent, which differs from an empty value.
std::optional<std::string> Response::header(std::string_view wanted) const {
    std::optional<std::string> found;
    for (const auto& h : headers)
        if (equalIgnoringAsciiCase(h.name, wanted)) found = h.value;
    return found;
}

bool isLoopbackHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (equalIgnoringAsciiCase(host, "localhost")) return true;
    const std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Uses libcurl's own URL parser, so the host that perform checks is read by the same rules as the
// one curl connects to. With flags of 0 a URL without a scheme is refused.
std::optional<UrlParts> splitUrl(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return std::nullopt;
    const std::string s(url);
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK || !part) return std::nullopt;
    parts.scheme = part;
    // Strings from curl_url_get belong to the caller, so each is freed once copied; the pointer is
    // cleared to make the next null test mean something.
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK || !part) return std::nullopt;
    parts.host = part;
    curl_free(part);
    part = nullptr;
    // The port is set only when the URL spells it out; a missing one isn't an error and isn't
    // filled in from the scheme.
    if (curl_url_get(u.get(), CURLUPART_PORT, &part, 0) == CURLUE_OK && part) {
        parts.port = std::atoi(part);
        curl_free(part);
    }
    // Lower case here lets perform compare the scheme with plain ==.
    for (auto& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return parts;
}

// ---- The pool ----

// One pooled connection owner: an easy handle driven through its own multi handle (so a stop
// wakes the wait at once), used by one thread at a time; the pair keeps its connections.
struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    ~Handle() {
        // Cleaning up the multi handle closes the connections it keeps. perform has taken the easy
        // handle off it by then. Either may be null when take() couldn't create it.
        if (multi) curl_multi_cleanup(multi);
        if (easy) curl_easy_cleanup(easy);
    }
};

struct Session::Pool {
    // Guards every other member of the pool.
    mutable std::mutex lock;
    // The _any kind is needed because its wait accepts a stop token, so a cancelled request leaves
    // the queue at once.
    std::condition_variable_any hostFreed;
    std::vector<std::unique_ptr<Handle>> idle;
    // Requests under way for each hostKey, counted only when the session has a limit per host.
    // Entries that fall back to zero stay in the map.
    std::map<std::string, int> activePerHost;
    bool invalidated = false;

    // Hands out the handle returned last, whatever host it served, or makes a new one outside the
    // lock. Null when curl can't create one; the half-made Handle then frees what it has.
    std::unique_ptr<Handle> take() {
        {
            std::lock_guard g(lock);
            if (!idle.empty()) {
                auto h = std::move(idle.back());
                idle.pop_back();
                return h;
            }
        }
        auto h = std::make_unique<Handle>();
        h->easy = curl_easy_init();
        h->multi = curl_multi_init();
        if (!h->easy || !h->multi) return nullptr;
        return h;
    }

    // After invalidation the handle isn't stored and dies with the parameter, which outlives the
    // lock guard, so its connections close with the mutex released.
    void give(std::unique_ptr<Handle> h) {
        std::lock_guard g(lock);
        if (invalidated) return;  // closed as it goes
        idle.push_back(std::move(h));
    }
};

namespace {

// The state of one request, reached by the curl callbacks through their user pointer. They run
// inside curl_multi_perform on the thread that called perform, so it needs no lock.
struct Transfer {
    const Request* request = nullptr;
    Response* response = nullptr;
    std::stop_token stop;
    // An exception from the caller's body functions. It must not pass through curl's C code, so
    // the callback parks it here and perform throws it again.
    std::exception_ptr bodyFailure;
    // Set when the body source ended before the length the request promised.
    bool bodyShort = false;
    std::int64_t bodyGiven = 0;
    // Set when a stop or the progress function ended the transfer, so that perform can tell this
    // from an upload that ran out of data; curl reports both with the same result.
    bool callbackAborted = false;
    // The request's in-memory body, read from memoryOffset on when there is no bodySource.
    std::string_view memoryBody;
    std::size_t memoryOffset = 0;
    // The number from the latest status line, kept for onBody, which runs before perform asks curl
    // for the status.
    long status = 0;
    // When the last byte of the answer came (or the request began): the silence watch of
    // requests that send no body.
    std::chrono::steady_clock::time_point lastHeard = std::chrono::steady_clock::now();
    bool silenceEnded = false;
};

// Called once for each header line, the status line and the closing blank line included. It must
// return the full count, as curl takes any other number as a failure.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->lastHeard = std::chrono::steady_clock::now();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear();  // a new answer (after 100 Continue, say)
        return n;
    }
    // The first colon splits name from value, so a value may hold colons of its own. Lines without
    // one, such as the blank line, are accepted and dropped.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // A body of known length lands in one buffer instead of one regrown (and copied) as it arrives.
    if (!t->request->onBody && colon == 14 && strncasecmp(line.data(), "Content-Length", 14) == 0) {
        std::size_t length = 0;
        auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), length);
        (void)end;
        // 64 << 20 is 67108864 bytes. A larger announced length isn't reserved and the body grows
        // as it arrives, so a header by itself can't claim a huge buffer.
        constexpr std::size_t reserveLimit = 64 << 20;
        if (failed == std::errc() && length <= reserveLimit) t->response->body.reserve(length);
    }
    t->response->headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    return n;
}

// Passes body bytes to onBody, or gathers them in the response. Returning 0 makes curl end with
// CURLE_WRITE_ERROR; bodyFailure and stoppedEarly tell perform whether the function threw or just
// had enough.
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->lastHeard = std::chrono::steady_clock::now();
    if (t->request->onBody) {
        bool goOn = false;
        try {
            goOn = t->request->onBody(t->status, std::string_view(data, n));
        } catch (...) {
            t->bodyFailure = std::current_exception();
            return 0;
        }
        if (!goOn) {
            t->response->stoppedEarly = true;
            return 0;  // ends the transfer; not a failure
        }
        return n;
    }
    t->response->body.append(data, n);
    return n;
}

// Supplies the request body, from bodySource or from memory. Returning 0 means the end of the
// body, and CURL_READFUNC_ABORT ends the transfer with CURLE_ABORTED_BY_CALLBACK.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->request->bodySource) {
        if (t->stop.stop_requested()) return CURL_READFUNC_ABORT;
        try {
            std::size_t got = t->request->bodySource(buffer, n);
            t->bodyGiven += static_cast<std::int64_t>(got);
            // With a bodyLength of 100 and 60 bytes given, a source that returns 0 is short by 40.
            // Without a stated length, 0 is the normal end.
            if (got == 0 && t->request->bodyLength && t->bodyGiven < *t->request->bodyLength) {
                // Ending early would leave the server waiting for the rest: fail now instead.
                t->bodyShort = true;
                return CURL_READFUNC_ABORT;
            }
            return got;
        } catch (...) {
            t->bodyFailure = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }
    // With 10 bytes left and room for 16384 this gives 10; the next call finds none left and
    // returns 0, which ends the body.
    const std::size_t left = t->memoryBody.size() - t->memoryOffset;
    const std::size_t give = std::min(left, n);
    std::memcpy(buffer, t->memoryBody.data() + t->memoryOffset, give);
    t->memoryOffset += give;
    return give;
}

// Curl calls this during the transfer, and a nonzero return aborts it. The last argument is the
// bytes sent so far; a progress function that returns false is reported like a cancelled request.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop.stop_requested()) {
        t->callbackAborted = true;
        return 1;
    }
    if (t->request->onProgress && !t->request->onProgress(static_cast<std::int64_t>(ulnow))) {
        t->callbackAborted = true;
        return 1;
    }
    return 0;
}

// Names what the limit per host counts: scheme, host and port together, ending in a bare colon
// when the URL names no port. http and https to one host therefore count apart.
std::string hostKey(const UrlParts& parts) {
    return parts.scheme + "://" + parts.host + ":" +
           (parts.port ? std::to_string(*parts.port) : std::string());
}

}  // namespace

Session::Session(SessionConfiguration configuration, bool isShared)
    : configuration_(configuration), isShared_(isShared), pool_(std::make_unique<Pool>()) {
    (void)curlReady;
}

// Defined here because deleting the pool needs the full Pool type, which this file holds.
Session::~Session() = default;

std::shared_ptr<Session> Session::make(SessionConfiguration configuration) {
    return std::shared_ptr<Session>(new Session(configuration, false));
}

// The language makes this first-use initialisation safe between threads. The true marks the
// instance as shared, which makes finishAndInvalidate leave it alone.
std::shared_ptr<Session> Session::shared() {
    static const std::shared_ptr<Session> instance(new Session(SessionConfiguration{}, true));
    return instance;
}

// Requests under way run to their end, and give() then drops their handles. Does nothing on the
// shared session.
void Session::finishAndInvalidate() {
    if (isShared_) return;
    std::vector<std::unique_ptr<Handle>> closing;
    {
        std::lock_guard g(pool_->lock);
        pool_->invalidated = true;
        // Swapped out under the lock and destroyed after it is released, so closing connections
        // doesn't hold up other threads.
        closing.swap(pool_->idle);
    }
}

bool Session::isInvalidated() const {
    std::lock_guard g(pool_->lock);
    return pool_->invalidated;
}

// A snapshot that may be out of date on return; handles in use aren't counted.
std::size_t Session::idleHandles() const {
    std::lock_guard g(pool_->lock);
    return pool_->idle.size();
}

// Blocks until the answer is complete, the caller's body function ends it, or it fails. Any HTTP
// status, 404 or 500 included, is a normal return; exceptions are for transport failures and for
// what the caller's own functions throw. The guards below unwind in reverse order, so the handle
// is back in the pool before the host's slot is freed and a waiting request can pick it up.
Response Session::perform(const Request& request, std::stop_token stop) const {
    if (stop.stop_requested()) throw TransportError(TransportCode::cancelled);
    auto parts = splitUrl(request.url);
    if (!parts) throw TransportError(TransportCode::badURL);
    if (parts->scheme != "http" && parts->scheme != "https")
        throw TransportError(TransportCode::unsupportedURL);
    if (parts->scheme == "http" && !isLoopbackHost(parts->host))
        throw TransportError(TransportCode::insecureConnectionRefused);

    // Per-host limit: wait for a free connection to that host.
    const std::string key = hostKey(*parts);
    const int limit = configuration_.maxConnectionsPerHost;
    if (limit > 0) {
        std::unique_lock g(pool_->lock);
        // Returns the condition's last value, so false means that a stop came while the host was
        // still full. A host seen for the first time starts at 0.
        const bool got = pool_->hostFreed.wait(g, stop, [&] { return pool_->activePerHost[key] < limit; });
        if (!got) throw TransportError(TransportCode::cancelled);
        // Counted under the same lock as the test, so two waiting threads can't both take the last
        // slot.
        ++pool_->activePerHost[key];
    }
    // Gives the slot back however perform ends. It must come after the count went up, and it
    // points at `key`, which is declared earlier and so outlives it.
    struct HostSlot {
        Pool* pool;
        const std::string* key;
        bool held;
        ~HostSlot() {
            if (!held) return;
            {
                std::lock_guard g(pool->lock);
                --pool->activePerHost[*key];
            }
            // Requests for all hosts wait on this one condition, so waking a single thread might
            // pick one whose host is still full.
            pool->hostFreed.notify_all();
        }
    } slot{pool_.get(), &key, limit > 0};

    std::unique_ptr<Handle> handle = pool_->take();
    if (!handle) throw TransportError(TransportCode::unknown, "no handle");
    CURL* h = handle->easy;
    struct HandleReturn {
        Pool* pool;
        std::unique_ptr<Handle>* handle;
        // Set when the connection can't be reused; the handle is then destroyed along with its
        // connections instead of going back to the pool.
        bool broken = false;
        ~HandleReturn() {
            if (!broken) pool->give(std::move(*handle));
        }
    } giveBack{pool_.get(), &handle};
    // Clears the last request's options, including pointers into its finished stack frame, but
    // keeps live connections.
    curl_easy_reset(h);

    Response response;
    Transfer t;
    t.request = &request;
    t.response = &response;
    t.stop = stop;
    t.memoryBody = request.body;

    curl_slist* headers = nullptr;
    struct SlistFree {
        // Points at the variable rather than the list, because `headers` is still null here and
        // gets its value from the first append.
        curl_slist** list;
        ~SlistFree() { curl_slist_free_all(*list); }
    } freeHeaders{&headers};
    bool hasExpect = false;
    bool hasContentType = false;
    bool hasAccept = false;
    for (const auto& hdr : request.headers) {
        if (equalIgnoringAsciiCase(hdr.name, "Accept")) hasAccept = true;
        if (equalIgnoringAsciiCase(hdr.name, "Expect")) hasExpect = true;
        if (equalIgnoringAsciiCase(hdr.name, "Content-Type")) hasContentType = true;
        // In curl's syntax "Name;" sends a header with an empty value, while "Name:" with nothing
        // after it would remove the header.
        const std::string line = hdr.value.empty() ? hdr.name + ";" : hdr.name + ": " + hdr.value;
        headers = curl_slist_append(headers, line.c_str());
    }
    // POST, PUT and PATCH always carry a length, if only "Content-Length: 0".
    const bool sendsBody = request.hasBody || static_cast<bool>(request.bodySource) ||
                           request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    // No "Expect: 100-continue" round trip; and no form content type that curl would add by itself.
    if (!hasExpect) headers = curl_slist_append(headers, "Expect:");
    // Only the headers a request names are sent (storage gets no "Accept: */*").
    if (!hasAccept) headers = curl_slist_append(headers, "Accept:");
    if (sendsBody && !hasContentType) headers = curl_slist_append(headers, "Content-Type:");

    // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2. At least 1, because 0
    // would switch the speed check off.
    const auto seconds = std::max<long>(1, static_cast<long>((request.timeout.count() + 999) / 1000));
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect comes back as an ordinary response. Following it inside curl would bypass the
    // scheme and loopback checks made above for this URL.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which isn't safe in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, configuration_.maxConnectsPerHandle);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // A request that sends nothing keeps its own watch on silence, so that a long wait for an
    // answer sleeps until bytes come; curl's speed check would wake it every second.
    const bool watchSilence = !sendsBody && !request.onProgress;
    if (!watchSilence) {
        // Fails the transfer once it stays below one byte a second for `seconds`. The timeout thus
        // limits silence, not the whole duration: a slow upload that keeps moving may go on.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this onProgress would not run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Null asks for no compression and turns curl's decoding off, so the body arrives as the
    // server sent it.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);

    const std::string& method = request.method;
    if (sendsBody) {
        // Upload mode makes curl read the body through onRead. By itself it would send PUT, so the
        // custom request below puts the real method in its place.
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        // -1 tells curl that the length is unknown, for a body source without a stated length.
        const curl_off_t length =
            request.bodySource ? (request.bodyLength ? static_cast<curl_off_t>(*request.bodyLength) : -1)
                               : static_cast<curl_off_t>(request.body.size());
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, length);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // A custom request changes just the method word, and curl would still wait for a body that
        // an answer to HEAD doesn't have.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // The status is known before the first body byte: the write callback needs it.
    struct StatusPeek {
        // Records the status and then hands the line to onHeader. In "HTTP/1.1 200 OK" the space
        // is at 8, and the three characters from 9 are "200". A later status line, after 100
        // Continue say, overwrites the earlier one.
        static std::size_t header(char* data, std::size_t size, std::size_t count, void* user) {
            auto* t = static_cast<Transfer*>(user);
            std::string_view line(data, size * count);
            if (line.rfind("HTTP/", 0) == 0) {
                auto sp = line.find(' ');
                if (sp != std::string_view::npos)
                    t->status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
            }
            return onHeader(data, size, count, user);
        }
    };
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, StatusPeek::header);

    // Driven through the handle's multi so that a stop wakes the wait at once.
    CURLcode rc = CURLE_OK;
    {
        CURLM* multi = handle->multi;
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, configuration_.maxConnectsPerHandle);
        curl_multi_add_handle(multi, h);
        // curl_multi_wakeup may be called from another thread, unlike other calls on a multi
        // handle. The callback belongs to this inner scope: its destructor waits for a call in
        // progress, so none can touch the handle once it is back in the pool.
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        t.lastHeard = std::chrono::steady_clock::now();
        int running = 1;
        while (running) {
            // Does what can be done without waiting, the callbacks included; the waiting happens
            // in curl_multi_poll.
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) break;
            if (!running) break;
            // Looked at again after each wake, since the wakeup just ends the poll and doesn't end
            // the transfer.
            if (stop.stop_requested()) {
                t.callbackAborted = true;
                break;
            }
            int waitMs = 1000;
            if (watchSilence) {
                const auto silent = std::chrono::steady_clock::now() - t.lastHeard;
                // Both onHeader and onWrite move lastHeard forward, so an answer that keeps
                // trickling in isn't cut off.
                if (silent >= request.timeout) {
                    t.silenceEnded = true;
                    break;
                }
                // Rounded up so that 0.4 ms left waits 1 ms; rounded down to 0, the loop would
                // spin until the time was over.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(request.timeout - silent).count();
                // Clamped because the poll takes an int, which a very long timeout in milliseconds
                // could exceed.
                waitMs = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
            }
            curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        }
        // The result for a transfer that the loop left unfinished. One that curl finished has a
        // message below, whose result replaces this.
        rc = t.silenceEnded ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK;
        int left = 0;
        // Messages must be read before the easy handle is removed, as removing it makes them
        // invalid.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
        }
        curl_multi_remove_handle(multi, h);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;

    // Comes before the curl result, which would show just a write error or an abort instead of the
    // caller's own exception.
    if (t.bodyFailure) {
        giveBack.broken = true;
        std::rethrow_exception(t.bodyFailure);
    }
    // The caller chose to stop, so the status and headers received so far are returned as a
    // success with stoppedEarly set.
    if (rc == CURLE_WRITE_ERROR && response.stoppedEarly) {
        giveBack.broken = true;  // the connection holds the rest of the body
        return response;
    }
    if (rc != CURLE_OK) {
        giveBack.broken = true;
        long osErrno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
        TransportCode code = transportCodeForCurl(rc, osErrno);
        // Curl gives this one result both for a cancelled transfer and for a body that ended
        // early, so the flags decide which code the caller sees.
        if (rc == CURLE_ABORTED_BY_CALLBACK &&
            (t.bodyShort || (!t.callbackAborted && !stop.stop_requested())))
            code = TransportCode::requestBodyStreamExhausted;  // the body ended before its length
        // Curl's own text is added just for unknown, where the fixed sentence says nothing about
        // the cause.
        TransportError error(code, code == TransportCode::unknown ? curl_easy_strerror(rc) : std::string());
        error.setCurlCode(rc);
        throw error;
    }
    return response;
}

}  // namespace zarvo::http
