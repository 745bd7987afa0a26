/*
 * Lets the user pick the server the app talks to, and keeps that choice in the user defaults, the
 * shared container and the model. A typed address is parsed, checked off the main thread and then
 * committed; going back to the default skips the check. `attempt_` numbers the steps so that late
 * results can be told from current ones, and `writing_` keeps two writes from overlapping.
 * `chosen` is empty for the default server and changes only after the write and the model have
 * both accepted the server.
 */
#include "Tandry/AppModel/ServerChoice.hpp"

#include "Platform/Http/Http.hpp"
#include "Platform/Log/Log.hpp"
#include "Tandry/UserDefaults/UserDefaults.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

namespace zarvo {
namespace {

log::Logger& serverLog() {
    return log::logger("Server");
}

}  // namespace

std::shared_ptr<ServerChoice> ServerChoice::make(MainExecutor& executor, std::shared_ptr<AppModel> model,
                                                 Options options) {
    // Owned by a shared_ptr from the start, because the steps that run off the main thread call
    // weak_from_this().
    return std::shared_ptr<ServerChoice>(new ServerChoice(executor, std::move(model), std::move(options)));
}

// Fills in only what the caller left empty, so given functions and paths are kept.
ServerChoice::Options ServerChoice::completed(Options options) {
    if (options.userDefaults.empty()) options.userDefaults = UserDefaults::standardFile();
    if (!options.check) {
        options.check = [](const Url& address) {
            // A session of its own: a server that never answers holds none of the app's connections.
            auto session = http::Session::make();
            return ServerCheck::check(address, *session);
        };
    }
    if (!options.share)
        options.share = [](const std::optional<std::string>& address) {
            return SharedContainer::setServerAddress(address);
        };
    return options;
}

ServerChoice::ServerChoice(MainExecutor& executor, std::shared_ptr<AppModel> model, Options options)
    : executor_(executor), model_(std::move(model)), options_(completed(std::move(options))) {
    auto saved = savedServer(options_.userDefaults);
    // A saved address equal to the default counts as no choice, so serverText() marks it
    // "(default)".
    if (saved && *saved == options_.defaultServer) saved.reset();
    chosen.set(saved);
}

std::optional<Url> ServerChoice::savedServer(const std::filesystem::path& userDefaults) {
    auto text = UserDefaults(userDefaults).stringValue(userDefaultsKey);
    if (!text) return std::nullopt;
    // Saved text that usableServer turns away is treated like no saved server.
    return ZarvoConfig::usableServer(*text);
}

std::string ServerChoice::serverText() const {
    const Url url = server();
    return chosen.get() ? url.toString() : url.toString() + " (default)";
}

// Brings the container's copy into line with the user defaults, clearing it when no other server
// is chosen. A failed write is only logged, and the user defaults stay as they are.
void ServerChoice::restore(const Options& given) {
    const Options options = completed(given);
    auto saved = savedServer(options.userDefaults);
    if (saved && *saved == options.defaultServer) saved.reset();
    if (!options.share(saved ? std::optional<std::string>(saved->toString()) : std::nullopt))
        serverLog().error("the container's copy of the chosen server could not be written");
}

bool ServerChoice::keep(const Options& options, const std::optional<Url>& server) {
    // What the app shows follows the user defaults, so they are written first; the container's
    // copy follows them, and a failure there leaves the user defaults as they were.
    UserDefaults defaults(options.userDefaults);
    // Remembered as the raw text, so that a failed share can put back exactly what was there, or
    // remove the key if there was none.
    const auto before = defaults.stringValue(userDefaultsKey);
    // The server is kept only once it is on the disk: this rare step waits for its write.
    const bool saved = server ? defaults.setAndWait(userDefaultsKey, server->toString())
                              : defaults.removeAndWait(userDefaultsKey);
    // The container is not touched when this write fails, so both places keep the old server.
    if (!saved) return false;
    if (!options.share(server ? std::optional<std::string>(server->toString()) : std::nullopt)) {
        if (before) {
            defaults.set(userDefaultsKey, *before);
        } else {
            defaults.remove(userDefaultsKey);
        }
        return false;
    }
    return true;
}

void ServerChoice::commit(const std::optional<Url>& server, const Url& address, const Url& web,
                          std::function<void(bool)> finish) {
    // Kept apart from `checking`, which cancel() clears: a write can't be called back, so use()
    // and useDefault() stay refused until it ends.
    writing_ = true;
    checking.set(true);
    const auto attempt = attempt_;
    runOffMain(
        executor_, weak_from_this(), [options = options_, server] { return keep(options, server); },
        [this, attempt, server, address, web, finish](std::optional<bool> kept, std::exception_ptr) {
            writing_ = false;
            // cancel() may have moved the number on during the write. It has already cleared
            // `checking` and `error`, so a late result leaves both alone.
            const bool current = attempt == attempt_;
            if (current) checking.set(false);
            // Once on the disk the choice holds even when the step was left meanwhile: the drive
            // and the agent already read it.
            if (!kept || !*kept || !model_->useServer(address, web)) {
                if (current) error.set(std::string(notSavedText));
                return finish(false);
            }
            chosen.set(server);
            if (server) {
                serverLog().info("server chosen: {}", ServerCheck::hostText(address));
            } else {
                serverLog().info("back to the default server");
            }
            finish(true);
        });
}

void ServerChoice::use(const std::string& typed, std::function<void(bool)> done) {
    auto finish = [done](bool kept) {
        if (done) done(kept);
    };
    // A second press during a check or a write is refused without touching the error on show.
    if (checking.get() || writing_) return finish(false);
    if (needsSignOut()) {
        error.set(std::string(signedInText));
        return finish(false);
    }
    auto parsed = ServerCheck::address(typed);
    if (auto* failure = std::get_if<ServerCheck::Failure>(&parsed)) {
        serverLog().info("server not kept: {}", failure->text);
        error.set(failure->text);
        return finish(false);
    }
    const Url address = std::get<Url>(parsed);
    error.set(std::nullopt);
    checking.set(true);
    // The number this check must still match when it returns; cancel() and useDefault() both move
    // it on.
    const auto attempt = ++attempt_;
    auto check = options_.check;
    runOffMain(
        executor_, weak_from_this(), [check, address] { return check(address); },
        [this, attempt, address, finish](std::optional<std::optional<ServerCheck::Failure>> outcome,
                                         std::exception_ptr) {
            // The step that replaced this one owns `checking` and `error` now. `done` is not
            // called for a check that was left.
            if (attempt != attempt_) return;  // left meanwhile
            checking.set(false);
            // The outer optional is empty when the check itself threw. The inner one holds the
            // reason a completed check turned the server down, and is empty when the server
            // passed.
            if (!outcome) {
                error.set("Tandry couldn\u2019t check " + ServerCheck::hostText(address) +
                          ". Please try again.");
                return finish(false);
            }
            if (*outcome) {
                // Scripts and reports follow the step by this line.
                serverLog().info("server not kept: {}", (*outcome)->text);
                error.set((*outcome)->text);
                return finish(false);
            }
            // The sign-in may have ended or started while the check ran; one still waiting for
            // the browser was for the old server.
            if (needsSignOut()) {
                error.set(std::string(signedInText));
                return finish(false);
            }
            model_->cancelSignIn();
            const std::optional<Url> server =
                address == options_.defaultServer ? std::nullopt : std::optional<Url>(address);
            // A chosen server serves its web pages from the same address; the default has a web
            // address of its own.
            commit(server, address, server ? address : options_.defaultWeb, finish);
        });
}

void ServerChoice::useDefault(std::function<void(bool)> done) {
    auto finish = [done](bool kept) {
        if (done) done(kept);
    };
    // A running check doesn't block this, unlike in use(): the new attempt number below makes its
    // result stale.
    if (writing_) return finish(false);
    if (needsSignOut()) {
        error.set(std::string(signedInText));
        return finish(false);
    }
    ++attempt_;
    error.set(std::nullopt);
    model_->cancelSignIn();
    commit(std::nullopt, options_.defaultServer, options_.defaultWeb, finish);
}

// Stops neither a running check nor a write; it only makes their results stale. A write that
// succeeds still sets `chosen`.
void ServerChoice::cancel() {
    ++attempt_;
    checking.set(false);
    error.set(std::nullopt);
}

}  // namespace zarvo
