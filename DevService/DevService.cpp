#include "DevService/DevService.hpp"

#include "DevService/Connections.hpp"
#include "DevService/Crypto.hpp"
#include "DevService/ServiceState.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Text/Text.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace zarvo::devservice {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() {
    return log::logger("DevService");
}

thread_local const Fault* currentFault = nullptr;

bool clientHeaderAccepted(const httplib::Request& req) {
    // "private-files-<n>", n >= 1: the oldest client generation that knows private files.
    static const std::string prefix = "private-files-";
    std::string value = req.get_header_value("X-Tandry-Client");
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
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return fs::path(xdg) / "tandry-dev-service";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') throw std::runtime_error("neither XDG_DATA_HOME nor HOME is set");
    return fs::path(home) / ".local" / "share" / "tandry-dev-service";
}

struct DevService::Impl {
    ServiceState state;
    Router router;
    Server server{ConnectionLimits{.workers = std::max(4, state.options.threads)}};
    int port = 0;
    std::thread sweeper;
    std::mutex sweepMutex;
    std::condition_variable sweepWake;
    bool stopping = false;

    explicit Impl(ServiceOptions options) : state(std::move(options)) {
        logger().info("records: {}", state.db.describe());
        logger().info("contents: folder {}", state.blobs.tmpDir().parent_path().string());
        state.blobs.cleanTemporary();
        // On shared records other instances may be placing files right now: only old ones are
        // leftovers.
        removeOrphans(state, state.db.engine() == DatabaseSettings::Engine::sqlite ? std::chrono::hours(0)
                                                                                    : std::chrono::hours(1));
        registerAccountRoutes(router, state);
        registerKeyRoutes(router, state);
        registerItemRoutes(router, state);
        registerUploadRoutes(router, state);
        registerStorageRoutes(router, state);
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
        // Refusals that the HTTP library makes itself (a malformed request line or Range) get our error body
        // too.
        server.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
                if (!res.body.empty() || res.content_length_ > 0)
                    return httplib::Server::HandlerResponse::Unhandled;
                sendError(res, res.status, res.status == 416 ? "range" : "invalid_request",
                          res.status == 416 ? "The range is not valid." : "The request is not valid.");
                return httplib::Server::HandlerResponse::Handled;
            }));
        server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            sendError(res, 500, "internal", "The service failed.");
        });
    }

    void authenticate(RequestContext& ctx) {
        std::string header = ctx.req.get_header_value("Authorization");
        static const std::string bearer = "Bearer ";
        if (header.rfind(bearer, 0) != 0 || header.size() == bearer.size() || header.size() > 512) {
            throw ApiError(401, "unauthorized", "Your session has expired. Please sign in again.");
        }
        std::string tokenHash = hex(sha256(header.substr(bearer.size())));
        auto row = state.db.one("SELECT account_id FROM sessions WHERE token_hash = ?", {tokenHash});
        if (!row) throw ApiError(401, "unauthorized", "Your session has expired. Please sign in again.");
        ctx.accountId = row->text(0);
        ctx.sessionId = tokenHash;
    }

    // Applies an injected fault; true when the request is answered (or dropped) by it.
    bool applyFault(const Fault& fault, const httplib::Request& req, httplib::Response& res) {
        switch (fault.action) {
            case Fault::Action::status:
                sendError(res, fault.status, fault.error, fault.message);
                return true;
            case Fault::Action::expire:
                sendError(res, 403, "expired", "The link has expired.");
                return true;
            case Fault::Action::stall:
                std::this_thread::sleep_for(std::chrono::milliseconds(fault.stallMs));
                return false;
            case Fault::Action::drop:
                if (fault.afterBytes > 0) return false;  // the storage handler cuts it mid-body
                dropConnection(req.local_port, req.remote_port);
                res.status = 500;
                return true;
        }
        return false;
    }

    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        // Ranges are ours to parse: the library's own handling answers wrong lengths past the end.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.set_header("Cache-Control", "no-store");
        std::string path = req.target.substr(0, req.target.find('?'));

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
        currentFault = nullptr;
        try {
            auto segments = splitPath(req.target);
            if (!segments) throw ApiError(400, "invalid_path", "The path is not valid.");
            bool testPath = !segments->empty() && (*segments)[0] == "__test";
            if (state.options.testFaults && !testPath) {
                fault = state.faults.take(req.method, path);
                if (fault) {
                    currentFault = &*fault;
                    if (applyFault(*fault, req, res)) {
                        finish(req, res, reader, bodyRead, path);
                        currentFault = nullptr;
                        return;
                    }
                }
            }
            auto match = router.match(req.method, *segments);
            if (match.handler == nullptr) {
                if (match.pathKnown)
                    throw ApiError(405, "method_not_allowed", "The method is not allowed here.");
                throw ApiError(404, "not_found", "There is nothing here.");
            }
            RequestContext ctx{req, res, tracked ? &*tracked : nullptr, *segments, match.params, {}, {}};
            switch (match.access) {
                case Access::api:
                case Access::apiOpen:
                    if (!clientHeaderAccepted(req)) {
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
        try {
            state.durable();  // what the answer reports is on disk before it leaves
        } catch (const std::exception& e) {
            logger().error("failure on {} {}: {}", req.method, log::priv(path), e.what());
            sendError(res, 500, "internal", "The service failed.");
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
            if (declared > 0 && declared <= (16u << 20) && res.status != 500) {
                drained = (*reader)([](const char*, std::size_t) { return true; });
            }
            if (!drained) res.set_header("Connection", "close");
        }
        logger().debug("{} {} -> {}", req.method, log::priv(path), res.status);
    }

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

DevService::~DevService() {
    stop();
    if (impl_->sweeper.joinable()) impl_->sweeper.join();
}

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
    impl_->sweeper = std::thread([this] { impl_->sweepLoop(); });
    impl_->server.listen_after_bind();
}

void DevService::stop() {
    {
        std::lock_guard lock(impl_->sweepMutex);
        impl_->stopping = true;
    }
    impl_->sweepWake.notify_all();
    impl_->server.stop();
}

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
    if (setup.quotaBytes)
        state.db.run("UPDATE accounts SET quota_bytes = ? WHERE id = ?", {*setup.quotaBytes, id});
    tx.commit();
    return id;
}

}  // namespace zarvo::devservice

namespace zarvo::devservice {

void applySettings(const Settings& s, ServiceOptions& o) {
    if (s.listenAddress) o.listenAddress = *s.listenAddress;
    if (s.port) o.port = *s.port;
    if (!s.dataDir.empty()) o.dataDir = s.dataDir;
    o.publicUrl = s.publicUrl;
    o.database = s.database;
    o.storage = s.storage;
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
    if (!state) return result;
    step("records", [&] {
        // A write that goes all the way to a commit, and leaves nothing behind.
        std::string key = "check:" + randomToken(9);
        Transaction tx(state->db);
        state->db.run(
            "INSERT INTO password_failures (key, count, last_ms, blocked_until_ms) VALUES (?, 0, 0, 0)", {key});
        state->db.run("DELETE FROM password_failures WHERE key = ?", {key});
        tx.commit();
        state->durable();
        return std::string("records: writable");
    });
    step("storage", [&] { return checkStorage(*state); });
    return result;
}

}  // namespace zarvo::devservice
