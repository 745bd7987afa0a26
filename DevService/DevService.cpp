/*
 * Joins the HTTP server, the router and the service state. A request normally passes through
 * handle(), which applies test faults, finds the route, checks access, runs the handler, makes
 * commits durable and then wakes clients waiting for a change. A GET of /changes/wait without a
 * body is taken by changeWait() before the library sees it and can be held without a worker. A
 * second thread repeats the upkeep and shares a mutex, a flag and a condition variable with
 * stop(). Callers bind() first, then run(), which blocks until stop().
 */
#include "DevService/DevService.hpp"

#include "DevService/Connections.hpp"
#include "DevService/Crypto.hpp"
#include "DevService/ServiceState.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Text/Text.hpp"
#include "Platform/Url/Url.hpp"

#include <fmt/format.h>
#include <charconv>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

namespace zarvo::devservice {

namespace fs = std::filesystem;

namespace {

// Where instances on one database tell each other "<account> <change number>".
const std::string kChangeChannel = "tandry_changes";

log::Logger& logger() {
    return log::logger("DevService");
}

// Points at a local variable of handle(), so it is valid only while that call runs on this thread.
// handle() clears it before it returns; code further down reads it through activeFault().
thread_local const Fault* currentFault = nullptr;

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 426:
            return "Upgrade Required";
        case 429:
            return "Too Many Requests";
        case 503:
            return "Service Unavailable";
        default:
            return status >= 500 ? "Internal Server Error" : "Error";
    }
}

// A whole HTTP answer with a JSON body, for requests answered outside the HTTP library.
std::string httpAnswer(int status, const nlohmann::json& body, bool close) {
    // Bytes that are not valid UTF-8 are replaced instead of making dump() throw, so an error
    // message can't break the answer that reports it. The text is built first because
    // Content-Length needs its size in bytes.
    std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
        "Content-Length: {}\r\nConnection: {}\r\n\r\n{}",
        status, reasonPhrase(status), text.size(), close ? "close" : "keep-alive", text);
}

// The name=value pairs of a query, decoded; a pair that doesn't decode is left out.
std::vector<std::pair<std::string, std::string>> queryItems(std::string_view query) {
    // Splits at each '&' and then at the first '=' of a part: "a=1&b&c=x=y" gives a with "1", b
    // with an empty value and c with "x=y". Repeated names are all kept, in order.
    std::vector<std::pair<std::string, std::string>> items;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = part.find('=');
        auto name = url::percentDecode(part.substr(0, eq));
        auto value =
            url::percentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        if (name && value) items.emplace_back(std::move(*name), std::move(*value));
    }
    return items;
}

bool clientHeaderAccepted(const std::string& value) {
    // "private-files-<n>", n >= 1: the oldest client generation that knows private files.
    static const std::string prefix = "private-files-";
    // At most six digits are let through, so the number stays below 1000000 and std::stoi can't
    // overflow. "private-files-12" passes; "private-files-" and "private-files-1234567" are turned
    // away here and "private-files-0" by the last line.
    if (value.rfind(prefix, 0) != 0 || value.size() == prefix.size() || value.size() > prefix.size() + 6) {
        return false;
    }
    for (std::size_t i = prefix.size(); i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return false;
    }
    return std::stoi(value.substr(prefix.size())) >= 1;
}

}  // namespace

const Fault* activeFault() {
    return currentFault;
}

fs::path defaultDataDir() {
    // A relative or empty XDG_DATA_HOME is ignored and HOME is tried instead. HOME has to be
    // absolute as well, so the data never lands in a place that depends on the working directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return fs::path(xdg) / "tandry-dev-service";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') throw std::runtime_error("neither XDG_DATA_HOME nor HOME is set");
    return fs::path(home) / ".local" / "share" / "tandry-dev-service";
}

// Members are built in the order written and destroyed in reverse. The state comes first because
// the server's worker count is read from its options and the routes and callbacks refer to it.
struct DevService::Impl {
    ServiceState state;
    Router router;
    // At least 4 workers: a setting of 2 gives 4, a setting of 16 stays 16.
    Server server{ConnectionLimits{.workers = std::max(4, state.options.threads)}};
    int port = 0;
    std::thread sweeper;
    std::mutex sweepMutex;
    std::condition_variable sweepWake;
    bool stopping = false;
    // Last, so it stops before what it calls into goes.
    std::shared_ptr<void> changeListener;

    explicit Impl(ServiceOptions options) : state(std::move(options)) {
        logger().info("records: {}", state.db.describe());
        logger().info("contents: folder {}", state.blobs.tmpDir().parent_path().string());
        // Done before any route is registered, so no request of this process can be writing a
        // temporary file yet.
        state.blobs.cleanTemporary();
        // A store that cannot be written is said at start, not at the first upload.
        if (state.options.s3) state.contents->check();
        // On shared records other instances may be placing contents right now: only old ones are
        // leftovers.
        removeOrphans(state, state.db.engine() == DatabaseSettings::Engine::sqlite ? std::chrono::hours(0)
                                                                                   : std::chrono::hours(1));
        registerAccountRoutes(router, state);
        registerKeyRoutes(router, state);
        registerItemRoutes(router, state);
        registerUploadRoutes(router, state);
        // Contents in S3 are reached there; the service's own storage paths then answer nothing.
        if (!state.options.s3) registerStorageRoutes(router, state);
        registerShareRoutes(router, state);
        registerMiscRoutes(router, state);
        registerWebRoutes(router, state);
        registerTestRoutes(router, state);
        configureServer();
    }

    void configureServer() {
        // Connection time limits are the gate's (see Connections.hpp).
        server.set_keep_alive_max_count(100000);
        // Bodies are read through content readers with limits of their own.
        server.set_payload_max_length(std::size_t(state.options.maxFileSize) + (std::size_t(1) << 20));

        // Both kinds of handler end in handle(). The library offers a request with a body to the
        // handlers that take a reader, so uploads can be streamed; the plain ones pass a null
        // reader, which later means that there is no body to read or drain.
        auto plain = [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res, nullptr);
        };
        auto streamed = [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { handle(req, res, &reader); };
        server.Get(".*", plain);
        server.Post(".*", plain);
        server.Put(".*", plain);
        server.Patch(".*", plain);
        server.Delete(".*", plain);
        server.Post(".*", streamed);
        server.Put(".*", streamed);
        server.Patch(".*", streamed);
        server.Delete(".*", streamed);
        server.setIntercept([this](const RequestHead& head) { return changeWait(head); });
        state.heldRequests = [this] { return server.heldCount(); };
        // With a backend that one process uses alone, listen() returns null and announce() does
        // nothing; waiting clients are then woken by handle() alone.
        changeListener =
            state.db.backend().listen(kChangeChannel, [this](const std::string& p) { heardChange(p); });
        // Refusals that the HTTP library makes itself (a malformed request line or Range) get our error body
        // too.
        server.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
                // Answers that already have content are left as they are. content_length_ is
                // checked as well because a streamed answer has a length but an empty body string.
                if (!res.body.empty() || res.content_length_ > 0)
                    return httplib::Server::HandlerResponse::Unhandled;
                sendError(res, res.status, res.status == 416 ? "range" : "invalid_request",
                          res.status == 416 ? "The range is not valid." : "The request is not valid.");
                return httplib::Server::HandlerResponse::Handled;
            }));
        // handle() turns exceptions from routes into answers itself, so this catches what escapes
        // its try blocks or is not a std::exception.
        server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            sendError(res, 500, "internal", "The service failed.");
        });
    }

    // The session id handed to the routes is the hash of the token, the same value the sessions
    // table is searched by, not the token the client sent. Routes that don't ask for a session see
    // both fields empty.
    void authenticate(RequestContext& ctx) {
        auto [accountId, tokenHash] = sessionOf(ctx.req.get_header_value("Authorization"));
        ctx.accountId = std::move(accountId);
        ctx.sessionId = std::move(tokenHash);
    }

    // The account and token hash of an "Authorization" header; throws 401.
    std::pair<std::string, std::string> sessionOf(const std::string& header) {
        static const std::string bearer = "Bearer ";
        // Checked before any hashing or database work: the scheme must be written exactly "Bearer
        // ", something must follow it, and the whole header may have at most 512 bytes. All
        // refusals here carry the same code and text, so the client can't tell a malformed header
        // from an unknown session.
        if (header.rfind(bearer, 0) != 0 || header.size() == bearer.size() || header.size() > 512) {
            throw ApiError(401, "unauthorized", "Your session has expired. Please sign in again.");
        }
        std::string tokenHash = hex(sha256(header.substr(bearer.size())));
        auto row = state.db.one("SELECT account_id FROM sessions WHERE token_hash = ?", {tokenHash});
        if (!row) throw ApiError(401, "unauthorized", "Your session has expired. Please sign in again.");
        return {row->text(0), tokenHash};
    }

    // Other instances on the same records answer their own waiting clients.
    void announceChange(const std::string& accountId, std::int64_t seq) {
        // A failure is logged and goes no further, because the change is already committed and
        // this instance's own waiting clients have been answered. Clients held elsewhere still
        // find the higher number when they ask again.
        try {
            state.db.backend().announce(kChangeChannel, accountId + " " + std::to_string(seq));
        } catch (const std::exception& e) {
            logger().error("other instances weren't told of a change: {}", e.what());
        }
    }

    // Runs on the listener's thread. "acct_x 42" wakes the requests held on acct_x for less than
    // 42. A payload without a space, or with anything but a whole number after it, is dropped. A
    // number this instance announced itself may come back here, and reporting it twice does no
    // harm, since only requests still waiting for less are answered.
    void heardChange(const std::string& payload) {
        const auto space = payload.find(' ');
        if (space == std::string::npos) return;
        std::int64_t seq = 0;
        const char* end = payload.data() + payload.size();
        if (auto [at, error] = std::from_chars(payload.data() + space + 1, end, seq);
            error != std::errc() || at != end)
            return;
        server.reached(payload.substr(0, space), seq);
    }

    // None means that the account no longer exists, which the caller must keep apart from a change
    // number of 0.
    std::optional<std::int64_t> accountSeq(const std::string& accountId) {
        auto row = state.db.one("SELECT seq FROM accounts WHERE id = ?", {accountId});
        if (!row) return std::nullopt;
        return row->integer(0);
    }

    // GET /changes/wait?since=N[&timeout=S]: answers {"changed": true, "seq": M} as soon as the
    // account's change number passes N, or {"changed": false, "seq": N} after S seconds (1 to 60,
    // 50 by default). Held in the poller, not on a worker, so idle clients cost a socket each.
    std::optional<Intercepted> changeWait(const RequestHead& head) {
        const auto question = head.target.find('?');
        // Returning none passes the request on to the library. The query is cut off before
        // comparing, so "/changes/wait?since=3" matches. A request that announces a body is passed
        // on too, since nothing here would read it.
        if (head.method != "GET" || head.target.substr(0, question) != "/changes/wait") return std::nullopt;
        if (head.header("Transfer-Encoding") || head.header("Content-Length").value_or("0") != "0")
            return std::nullopt;
        Intercepted out;
        out.close = head.header("Connection").value_or("") == "close";
        try {
            // These requests never reach handle(), so the steps it applies to other API calls are
            // repeated here in the same order: test fault, client header, session. A change to
            // those checks in one place has to be made in the other.
            if (state.options.testFaults) {
                if (auto fault = state.faults.take("GET", "/changes/wait")) {
                    switch (fault->action) {
                        case Fault::Action::status:
                            throw ApiError(fault->status, fault->error, fault->message);
                        case Fault::Action::drop:
                        case Fault::Action::lose:
                        case Fault::Action::expire:
                            out.close = true;
                            return out;
                        case Fault::Action::stall: {
                            // A proxy that cuts long requests: the connection ends unanswered.
                            HeldRequest cut;
                            // Account ids made by addAccount() start with "acct_", so a change to
                            // such an account never matches a line break. The hold therefore lasts
                            // for stallMs and then ends with the empty text.
                            cut.key = "\n";
                            cut.waitMs = fault->stallMs;
                            cut.answer = [](std::optional<std::int64_t>) { return std::string(); };
                            out.hold = std::move(cut);
                            return out;
                        }
                    }
                }
            }
            if (!clientHeaderAccepted(head.header("X-Tandry-Client").value_or("")))
                throw ApiError(426, "update_required", "Update Tandry to keep using your files.");
            const auto accountId = sessionOf(head.header("Authorization").value_or("")).first;
            std::int64_t since = 0;
            std::int64_t seconds = 50;
            for (const auto& item :
                 queryItems(question == std::string::npos ? "" : head.target.substr(question + 1))) {
                const std::string& name = item.first;
                const std::string& value = item.second;
                // The entire value must be a number in range. "10x" fails because parsing stops
                // early, an empty value and one too large for 64 bits fail with an error code, and
                // "-1" is below the lower bound. When a name is repeated, the last value counts,
                // and names other than these two are ignored.
                auto number = [&](std::int64_t low, std::int64_t high) {
                    std::int64_t v = 0;
                    auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), v);
                    if (error != std::errc() || at != value.data() + value.size() || v < low || v > high)
                        throw badRequest(
                            fmt::format("\"{}\" must be a whole number from {} to {}.", name, low, high));
                    return v;
                };
                if (name == "since") since = number(0, INT64_MAX);
                if (name == "timeout") seconds = number(1, 60);
            }
            const auto seq = accountSeq(accountId);
            if (!seq) throw ApiError(401, "unauthorized", "Your session has expired. Please sign in again.");
            // With the account at 7, since=6 is answered at once with 7, while since=7 is held. A
            // client that sends back the last number it got therefore hears of each later change
            // without asking in a loop.
            if (*seq > since) {
                out.answer = httpAnswer(200, {{"changed", true}, {"seq", *seq}}, out.close);
                return out;
            }
            HeldRequest wait;
            wait.key = accountId;
            wait.after = since;
            wait.waitMs = seconds * 1000;
            // Values are captured by copy because this runs long after changeWait() has returned.
            // At the deadline nothing was reached, so the client gets its own number back with
            // "changed" false and can repeat the same request.
            wait.answer = [close = out.close, since](std::optional<std::int64_t> reached) {
                return httpAnswer(200, {{"changed", reached.has_value()}, {"seq", reached.value_or(since)}},
                                  close);
            };
            wait.current = [this, accountId]() -> std::optional<std::int64_t> {
                // Called once the request is held, outside the try block around this code, so it
                // has to deal with its own exceptions. After a failure it reports no number, the
                // same as for a missing account.
                try {
                    return accountSeq(accountId);
                } catch (const std::exception& e) {
                    logger().error("reading a change number failed: {}", e.what());
                    return std::nullopt;
                }
            };
            // Set as the last step, so when anything above throws, the result carries the error
            // answer and no hold beside it.
            out.hold = std::move(wait);
        } catch (const ApiError& e) {
            out.answer = httpAnswer(e.status(), {{"error", e.code()}, {"message", e.what()}}, out.close);
        } catch (const std::exception& e) {
            logger().error("failure on GET /changes/wait: {}", e.what());
            out.answer =
                httpAnswer(500, {{"error", "internal"}, {"message", "The service failed."}}, out.close);
        }
        return out;
    }

    // Applies an injected fault; true when the request is answered (or dropped) by it.
    bool applyFault(const Fault& fault, const httplib::Request& req, httplib::Response& res) {
        // The faults that return false let the request go on: a stall only delays it, a drop after
        // some bytes is left to the storage handler, and a lost answer is cut off by handle() once
        // the work is done.
        switch (fault.action) {
            case Fault::Action::status:
                sendError(res, fault.status, fault.error, fault.message);
                return true;
            case Fault::Action::expire:
                sendError(res, 403, "expired", "The link has expired.");
                return true;
            case Fault::Action::stall: {
                // A stalled request ends at stop, so a stall never holds up a shutdown.
                std::unique_lock lock(sweepMutex);
                // Waiting releases the mutex, so several stalled requests and the sweeper can wait
                // on it together, and stop() can still set the flag.
                sweepWake.wait_for(lock, std::chrono::milliseconds(fault.stallMs),
                                   [this] { return stopping; });
                return false;
            }
            case Fault::Action::drop:
                if (fault.afterBytes > 0) return false;  // the storage handler cuts it mid-body
                dropConnection(req.local_port, req.remote_port);
                res.status = 500;
                return true;
            case Fault::Action::lose:
                return false;  // carried out first, see handle()
        }
        return false;
    }

    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        // Ranges are ours to parse: the library's own handling answers wrong lengths past the end.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.set_header("Cache-Control", "no-store");
        std::string path = req.target.substr(0, req.target.find('?'));

        // The two wrappers note that a handler started to read the body. finish() relies on this
        // to tell a body that was left on the connection from one that was taken off it.
        bool bodyRead = false;
        std::optional<httplib::ContentReader> tracked;
        if (reader != nullptr) {
            tracked.emplace(
                [&bodyRead, reader](httplib::ContentReceiver receiver) {
                    bodyRead = true;
                    return (*reader)(std::move(receiver));
                },
                [&bodyRead, reader](httplib::MultipartContentHeader header,
                                    httplib::ContentReceiver receiver) {
                    bodyRead = true;
                    return (*reader)(std::move(header), std::move(receiver));
                });
        }

        std::optional<Fault> fault;
        // Worker threads serve many requests, so what an earlier one left behind is cleared first.
        // The moved accounts are taken and thrown away here, which keeps the loop after durable()
        // from reporting changes that belong to an earlier request.
        currentFault = nullptr;
        ServiceState::takeMovedAccounts();
        try {
            auto segments = splitPath(req.target);
            if (!segments) throw ApiError(400, "invalid_path", "The path is not valid.");
            // Paths under /__test never use up a queued fault, whatever it is meant for. The fault
            // is looked up before the route, so it can also hit a path that doesn't exist.
            bool testPath = !segments->empty() && (*segments)[0] == "__test";
            if (state.options.testFaults && !testPath) {
                fault = state.faults.take(req.method, path);
                if (fault) {
                    currentFault = &*fault;
                    if (applyFault(*fault, req, res)) {
                        // No route has run at this point, so there is nothing to make durable or
                        // to announce; only the unread body still needs care.
                        finish(req, res, reader, bodyRead, path);
                        currentFault = nullptr;
                        return;
                    }
                }
            }
            auto match = router.match(req.method, *segments);
            if (match.handler == nullptr) {
                // A path that exists under another method gives 405, an unknown path 404.
                if (match.pathKnown)
                    throw ApiError(405, "method_not_allowed", "The method is not allowed here.");
                throw ApiError(404, "not_found", "There is nothing here.");
            }
            // The context refers to the request, the answer, the path segments and the match, and
            // must not outlive this block. The two empty fields are the account and session that
            // authenticate() fills in.
            RequestContext ctx{req, res, tracked ? &*tracked : nullptr, *segments, match.params, {}, {}};
            // The client header is checked before the session, so an outdated client is told to
            // update even when its token has expired. With test faults switched off, a test route
            // looks just like a path that doesn't exist. Open and storage routes pass without a
            // check at this point.
            switch (match.access) {
                case Access::api:
                case Access::apiOpen:
                    if (!clientHeaderAccepted(req.get_header_value("X-Tandry-Client"))) {
                        throw ApiError(426, "update_required", "Update Tandry to keep using your files.");
                    }
                    if (match.access == Access::api) authenticate(ctx);
                    break;
                case Access::test:
                    if (!state.options.testFaults) throw ApiError(404, "not_found", "There is nothing here.");
                    break;
                case Access::open:
                case Access::storage:
                    break;
            }
            (*match.handler)(ctx);
        } catch (const ApiError& e) {
            // The order of the handlers matters: DatabaseUnavailable derives from DatabaseError,
            // and that from std::exception, so a wider type placed first would swallow the
            // narrower ones and the 503 would never be sent.
            sendError(res, e.status(), e.code(), e.what());
        } catch (const DatabaseUnavailable& e) {
            logger().error("database unavailable on {} {}: {}", req.method, log::priv(path), e.what());
            sendError(res, 503, "unavailable", "The service is not available right now. Try again soon.");
        } catch (const DatabaseError& e) {
            logger().error("database failure on {} {}: {}", req.method, log::priv(path), e.what());
            sendError(res, 500, "internal", "The service failed.");
        } catch (const std::exception& e) {
            logger().error("failure on {} {}: {}", req.method, log::priv(path), e.what());
            sendError(res, 500, "internal", "The service failed.");
        }
        // Runs after an error as well, because a handler may commit something and then throw. If
        // durable() fails, the loop is skipped: nobody is told of a change that might not survive
        // a crash, and the answer becomes a 500 even if the handler had succeeded.
        try {
            state.durable();  // what the answer reports is on disk before it leaves
            // Clients waiting for these accounts' changes hear of them once they are durable.
            for (const auto& [accountId, seq] : ServiceState::takeMovedAccounts()) {
                server.reached(accountId, seq);
                announceChange(accountId, seq);
            }
        } catch (const std::exception& e) {
            logger().error("failure on {} {}: {}", req.method, log::priv(path), e.what());
            sendError(res, 500, "internal", "The service failed.");
        }
        // Done and on disk, but the answer never leaves: a service that died right after it.
        if (fault && fault->action == Fault::Action::lose) {
            dropConnection(req.local_port, req.remote_port);
            // The connection is already cut, so this status is not for the client. It keeps
            // finish() from reading the rest of an unread body.
            res.status = 500;
        }
        finish(req, res, reader, bodyRead, path);
        currentFault = nullptr;
    }

    void finish(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
                bool bodyRead, const std::string& path) {
        // A body left unread would be taken for the next request on this connection. A small one
        // is read and dropped, so the client gets to read the answer; a large one ends the connection.
        std::uint64_t declared = req.get_header_value<std::uint64_t>("Content-Length");
        bool pending = req.has_header("Transfer-Encoding") || declared > 0;
        if (reader != nullptr && !bodyRead && pending) {
            bool drained = false;
            // The limit is 16 MiB: a refused upload of 2 MiB is read and dropped and the
            // connection stays usable, while one of 20 MiB closes it. A 500 is never drained, and
            // a read that breaks off also leads to the close.
            if (declared > 0 && declared <= (16u << 20) && res.status != 500) {
                drained = (*reader)([](const char*, std::size_t) { return true; });
            }
            if (!drained) res.set_header("Connection", "close");
        }
        logger().debug("{} {} -> {}", req.method, log::priv(path), res.status);
    }

    // The first sweep starts at once and the next one 30 seconds after the previous has ended. The
    // mutex is released during the sweep, so a long one doesn't block stop() or stalled requests.
    // A failed sweep is logged and tried again in the next round.
    void sweepLoop() {
        std::unique_lock lock(sweepMutex);
        while (!stopping) {
            lock.unlock();
            try {
                sweep(state);
            } catch (const std::exception& e) {
                logger().error("upkeep failed: {}", e.what());
            }
            lock.lock();
            sweepWake.wait_for(lock, std::chrono::seconds(30), [this] { return stopping; });
        }
    }
};

DevService::DevService(ServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// stop() has to come before the join, or the sweeper would never leave its loop. The thread isn't
// joinable when run() was never called, and it must be finished before the state it works on is
// destroyed.
DevService::~DevService() {
    stop();
    if (impl_->sweeper.joinable()) impl_->sweeper.join();
}

// Has to succeed before run(), which listens on the socket opened here. Port 0 lets the system
// choose a free port, and the one in use is returned.
int DevService::bind() {
    auto& o = impl_->state.options;
    if (o.port == 0) {
        impl_->port = impl_->server.bind_to_any_port(o.listenAddress);
        if (impl_->port <= 0) throw std::runtime_error("cannot listen on " + o.listenAddress);
    } else {
        if (!impl_->server.bind_to_port(o.listenAddress, o.port)) {
            throw std::runtime_error("cannot listen on " + o.listenAddress + ":" + std::to_string(o.port));
        }
        impl_->port = o.port;
    }
    impl_->server.raiseBacklog();
    std::string host =
        o.listenAddress.find(':') != std::string::npos ? "[" + o.listenAddress + "]" : o.listenAddress;
    if (host == "0.0.0.0" || host == "[::]") host = "127.0.0.1";
    impl_->state.baseUrl = "http://" + host + ":" + std::to_string(impl_->port);
    if (!o.publicUrl.empty()) impl_->state.baseUrl = o.publicUrl;
    return impl_->port;
}

std::string DevService::url() const {
    return impl_->state.baseUrl;
}

void DevService::run() {
    // Started first because the next call doesn't return until the server stops.
    impl_->sweeper = std::thread([this] { impl_->sweepLoop(); });
    impl_->server.listen_after_bind();
}

void DevService::stop() {
    {
        // The flag is set under the mutex, as otherwise a thread that has just checked it and is
        // about to sleep would miss the notification. Stalled requests are woken before the server
        // stops, so their workers can finish.
        std::lock_guard lock(impl_->sweepMutex);
        impl_->stopping = true;
    }
    impl_->sweepWake.notify_all();
    impl_->server.stop();
}

// Creates the account, or gives an existing one with the same address a new password, and returns
// its id either way. Input is checked before the records are opened, so a refused call touches
// nothing.
std::string addAccount(const ServiceOptions& options, const AccountSetup& setup) {
    std::string email = setup.email;
    if (email.empty() || email.size() > 254 || email.find('@') == std::string::npos || email.front() == '@' ||
        email.back() == '@' || !text::isValidUtf8(email) ||
        email.find_first_of(" \t\r\n<>\"") != std::string::npos) {
        throw std::invalid_argument("the e-mail address is not valid");
    }
    if (setup.password.size() < 8 || setup.password.size() > 1024) {
        throw std::invalid_argument("the password must have 8 to 1024 characters");
    }
    if (setup.quotaBytes && *setup.quotaBytes < 0)
        throw std::invalid_argument("the quota must not be negative");
    ServiceState state(options);
    std::string key = text::caseFold(text::nfc(email));
    // Hashed before the transaction starts, so other writers aren't kept waiting while the hash is
    // computed.
    auto hash = hashPassword(setup.password);
    Transaction tx(state.db);
    std::string id;
    if (auto row = state.db.one("SELECT id FROM accounts WHERE email_key = ?", {key})) {
        id = row->text(0);
        state.db.run("UPDATE accounts SET pw_salt = ?, pw_hash = ?, pw_cost = ? WHERE id = ?",
                     {hash.salt, hash.hash, hash.cost, id});
        // A new password ends every session of the old one.
        state.db.run("DELETE FROM sessions WHERE account_id = ?", {id});
    } else {
        id = "acct_" + randomToken(12);
        state.db.run(
            "INSERT INTO accounts (id, email, email_key, pw_salt, pw_hash, pw_cost, quota_bytes, plan_id, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'free', ?)",
            {id, email, key, hash.salt, hash.hash, hash.cost, findPlan("free")->storageBytes, state.nowMs()});
    }
    // Applies to new and existing accounts alike. Without a given quota a new account keeps the
    // free plan's size and an existing one the quota it had; 0 is a valid quota.
    if (setup.quotaBytes)
        state.db.run("UPDATE accounts SET quota_bytes = ? WHERE id = ?", {*setup.quotaBytes, id});
    tx.commit();
    return id;
}

}  // namespace zarvo::devservice

namespace zarvo::devservice {

// Address, port, data folder and S3 store keep their earlier values when the settings leave them
// out. The other options here are overwritten regardless, so an empty public URL or signing key in
// the settings clears one set before. Anything that must win over the settings has to be applied
// after this call.
void applySettings(const Settings& s, ServiceOptions& o) {
    if (s.listenAddress) o.listenAddress = *s.listenAddress;
    if (s.port) o.port = *s.port;
    if (!s.dataDir.empty()) o.dataDir = s.dataDir;
    o.publicUrl = s.publicUrl;
    o.database = s.database;
    o.storage = s.storage;
    if (s.storage.s3) o.s3 = s.storage.s3;
    o.signingKey = s.signingKey;
    o.threads = s.limits.threads;
    o.partSize = s.limits.partSize;
    o.maxFileSize = s.limits.maxFileSize;
    o.uploadTtlSeconds = s.limits.uploadTtlSeconds;
    o.linkLifetimeSeconds = s.limits.linkLifetimeSeconds;
    o.trashDays = s.limits.trashDays;
}

CheckResult checkService(const ServiceOptions& options) {
    CheckResult result;
    // Each check returns its own success text or throws. A failure becomes a line such as "FAILED
    // storage: ..." and marks the whole result, but doesn't keep the next step from running.
    auto step = [&result](const std::string& what, const std::function<std::string()>& check) {
        try {
            result.lines.push_back("ok      " + check());
        } catch (const std::exception& e) {
            result.ok = false;
            result.lines.push_back("FAILED  " + what + ": " + e.what());
        }
    };
    std::unique_ptr<ServiceState> state;
    step("records", [&] {
        state = std::make_unique<ServiceState>(options);
        return fmt::format("records: {} at schema {}", state->db.describe(), latestSchemaVersion());
    });
    // The remaining steps use the opened state, so they are left out when it could not be built.
    if (!state) return result;
    step("records", [&] {
        // A write that goes all the way to a commit, and leaves nothing behind.
        std::string key = "check:" + randomToken(9);
        Transaction tx(state->db);
        state->db.run(
            "INSERT INTO password_failures (key, count, last_ms, blocked_until_ms) VALUES (?, 0, 0, 0)",
            {key});
        state->db.run("DELETE FROM password_failures WHERE key = ?", {key});
        tx.commit();
        // Commits alone don't sync on SQLite, so the check also tries the step that an answer to a
        // client would wait for.
        state->durable();
        return std::string("records: writable");
    });
    step("storage", [&] { return checkStorage(*state); });
    return result;
}

}  // namespace zarvo::devservice
