/*
 * Sends JSON requests to the service and keeps the HTTP sessions behind them healthy. A call to
 * send builds the request with jsonRequest, runs it through perform and either parses the 2xx
 * answer or throws. Along the way perform reports each outcome to answered or
 * recordTransportFailure, which share one failure count. That count and both sessions are guarded
 * by connectionsLock_, which is held only to read or swap them, not while a request runs.
 */
#include "ZarvoCore/API/ZarvoAPI.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Records/Wire.hpp"

namespace zarvo {

namespace {

constexpr const char* clientHeader = "X-Tandry-Client";
constexpr const char* clientVersion = "private-files-1";
constexpr auto requestTimeout = std::chrono::seconds(60);
constexpr auto renewalSpacing = std::chrono::seconds(30);

// The service's failure body {error, message}; anything else reads as neither.
std::pair<std::optional<std::string>, std::optional<std::string>> errorBody(const std::string& body) {
    try {
        auto j = json::parse(body);
        if (!j.is_object()) return {};
        std::optional<std::string> code, message;
        if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
            if (!it->is_string()) return {};
            code = it->get<std::string>();
        }
        if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
            // A field of the wrong type discards both, including a code already read:
            // {"error":"x","message":5} gives neither. A null counts as missing.
            if (!it->is_string()) return {};
            message = it->get<std::string>();
        }
        return {code, message};
    } catch (...) {
        // A body that can't be read must not hide the failure itself, so send still throws an
        // error based on the status.
        return {};
    }
}

}  // namespace

ZarvoAPI::ZarvoAPI(Url baseURL, std::shared_ptr<http::Session> session, TokenProvider token, Options options)
    : baseURL_(std::move(baseURL)),
      options_(std::move(options)),
      token_(std::move(token)),
      uploadState_{options_.uploadsDirectory.empty() ? SharedContainer::uploadsDirectory()
                                                     : options_.uploadsDirectory},
      pacer_(std::nullopt, options_.clock ? *options_.clock : Clock::system()),
      reserveBatcher_(options_.clock ? *options_.clock : Clock::system()),
      commitBatcher_(options_.clock ? *options_.clock : Clock::system()) {
    // The initialisers above run before this line and so handle a null clock themselves. From here
    // on clock() dereferences the pointer without a check.
    if (!options_.clock) options_.clock = &Clock::system();
    if (!session) session = http::Session::shared();
    // Both configurations are kept so that recordTransportFailure can make fresh sessions later.
    // They must be read before the session is moved away below.
    apiConfiguration_ = session->configuration();
    uploadConfiguration_ = session->configuration();
    // Equals maxTransfers plus smallTransfers (10 + 22).
    uploadConfiguration_.maxConnectionsPerHost = 32;
    connections_.api = std::move(session);
    connections_.uploads = http::Session::make(uploadConfiguration_);
    uploadState_.pruneStale(options_.clock->now());
}

ZarvoAPI::~ZarvoAPI() = default;

bool ZarvoAPI::isRenewingCode(http::TransportCode code) {
    using C = http::TransportCode;
    switch (code) {
        case C::networkConnectionLost:
        case C::timedOut:
        case C::cannotConnectToHost:
        case C::secureConnectionFailed:
        case C::cannotParseResponse:
        case C::badServerResponse:
            return true;
        // Other failures neither add to the count nor reset it; only an answer does that.
        default:
            return false;
    }
}

ZarvoAPI::ConnectionState ZarvoAPI::connections() const {
    std::lock_guard g(connectionsLock_);
    // Returns a copy, whose shared pointers keep these sessions alive even if a renewal replaces
    // them meanwhile.
    return connections_;
}

void ZarvoAPI::recordTransportFailure() {
    std::shared_ptr<http::Session> oldApi, oldUploads;
    {
        std::lock_guard g(connectionsLock_);
        connections_.failures += 1;
        if (connections_.failures < 3) return;
        const auto now = clock().monotonicNow();
        // The count is kept on this return. After a renewal at second 2, three failures by second
        // 10 change nothing, but the next failure at second 32 or later renews at once.
        if (connections_.lastRenewal && now - *connections_.lastRenewal < renewalSpacing) return;
        // The old sessions are taken out under the lock and finished after it is released, so
        // other threads don't wait for that.
        oldApi = std::move(connections_.api);
        oldUploads = std::move(connections_.uploads);
        connections_.api = http::Session::make(apiConfiguration_);
        connections_.uploads = http::Session::make(uploadConfiguration_);
        connections_.failures = 0;
        connections_.lastRenewal = now;
    }
    log::logger("API").notice("Renewed the connections after repeated transport failures");
    // The shared session ignores this; running requests finish on the old sessions.
    oldApi->finishAndInvalidate();
    oldUploads->finishAndInvalidate();
}

void ZarvoAPI::answered() {
    std::lock_guard g(connectionsLock_);
    // Any answer proves the connection works, whatever its status, so a 401 or 500 also ends a run
    // of failures.
    connections_.failures = 0;
}

http::Response ZarvoAPI::perform(http::Request request, bool uploads, std::stop_token stop) {
    std::shared_ptr<http::Session> session;
    {
        std::lock_guard g(connectionsLock_);
        // The copied pointer keeps the session alive for this request if another thread renews the
        // connections. The lock is released before sending, so requests can run side by side.
        session = uploads ? connections_.uploads : connections_.api;
    }
    try {
        auto response = session->perform(request, stop);
        answered();
        return response;
    } catch (const http::TransportError& e) {
        // This takes connectionsLock_, which is not recursive, so it must not be called with the
        // lock held.
        if (isRenewingCode(e.code())) recordTransportFailure();
        std::rethrow_exception(APIError::transportError(e));
    }
}

Url ZarvoAPI::urlFor(const Path& path, const Query& query) const {
    // Works on a copy taken under the lock, so a setBaseURL from another thread can't change the
    // address halfway through.
    Url url = baseURL();
    for (const auto& segment : path) url = url.appendingSegment(segment);
    if (!query.empty()) url = url.withQuery(query);
    return url;
}

http::Request ZarvoAPI::jsonRequest(const std::string& method, const Path& path, const Query& query,
                                    const std::optional<Json>& body, bool authorized,
                                    std::string* tokenUsed) {
    http::Request r;
    r.method = method;
    r.url = urlFor(path, query).toString();
    r.timeout = requestTimeout;
    r.headers.push_back({"Accept", "application/json"});
    r.headers.push_back({clientHeader, clientVersion});
    if (body) {
        r.body = json::write(*body);  // a body that cannot be written fails before anything is sent
        r.hasBody = true;
        r.headers.push_back({"Content-Type", "application/json"});
    }
    if (authorized) {
        // No provider and a provider without a token end the same way: unauthorized is thrown and
        // nothing is sent.
        auto token = token_ ? token_() : std::nullopt;
        if (!token) throw APIError(APIError::Case::unauthorized);
        r.headers.push_back({"Authorization", "Bearer " + *token});
        // The token may be moved out only now, after the header has been built from it.
        if (tokenUsed) *tokenUsed = std::move(*token);
    }
    return r;
}

ZarvoAPI::Json ZarvoAPI::send(const std::string& method, const Path& path, const Query& query,
                              const std::optional<Json>& body, bool authorized, std::stop_token stop) {
    // Runs at most twice. Each pass builds the request anew and so asks the provider again, which
    // is how the second one picks up the replaced token. A second 401 is thrown like any other
    // failure.
    for (bool retried = false;; retried = true) {
        std::string token;
        auto request = jsonRequest(method, path, query, body, authorized, &token);
        // Called before each sending, so a request repeated after a 401 is reported twice. The
        // path is joined unencoded: {"items", "7"} becomes "items/7".
        if (options_.onRequest) {
            std::string joined;
            for (const auto& segment : path) joined += (joined.empty() ? "" : "/") + segment;
            options_.onRequest(method, joined);
        }
        auto response = perform(std::move(request), false, stop);
        // An empty 2xx body is not JSON either and throws DecodingError.
        if (response.status >= 200 && response.status <= 299) return wire::parse(response.body);
        // A 401 is answered before the service acts, so the request may go once more when a
        // sign-in elsewhere put another token in the keyring.
        if (response.status == 401 && authorized && !retried && options_.tokenRefused &&
            options_.tokenRefused(token))
            continue;
        auto [code, message] = errorBody(response.body);
        throw APIError::fromResponse(static_cast<int>(response.status), code, message);
    }
}

void ZarvoAPI::pause(double units, std::stop_token stop) {
    // With the default retryPauseUnit of 1.0, 2 units wait 2 seconds; a smaller unit shortens
    // every pause in proportion.
    const auto d = std::chrono::duration<double>(units * options_.retryPauseUnit);
    clock().sleepOrThrow(std::chrono::duration_cast<Clock::Duration>(d), stop, Clock::Timeline::continuous);
}

}  // namespace zarvo
