#pragma once
// "Use another server…": the address step of the welcome and sign-in screens, and the server that
// Settings › Account shows with its way back to the default. An address is checked with the
// service before it is kept; a kept one lives in the user defaults ("serverAddress") and, for the
// drive and the file manager's agent, in the container's "server-address", and the app's own
// service client and sign-in page follow it at once. A server changes only while signed out:
// signed in, the caller signs out first (asking), as for another account. Main thread only; the
// check runs off it.

#include "Platform/Url/Url.hpp"
#include "Tandry/AppModel/AppModel.hpp"
#include "ZarvoCore/API/ServerCheck.hpp"
#include "ZarvoCore/Foundation/MainExecutor.hpp"
#include "ZarvoCore/Foundation/Observed.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarvo {

class ServerChoice : public std::enable_shared_from_this<ServerChoice> {
  public:
    static constexpr const char* userDefaultsKey = "serverAddress";
    static constexpr const char* stepTitle = "Use another server";
    static constexpr const char* stepMessage =
        "If your family or company runs its own Tandry server, enter its address. Tandry checks it "
        "before signing in there.";
    static constexpr const char* fieldLabel = "Server address";
    static constexpr const char* fieldPlaceholder = "https://drive.example.com";
    static constexpr const char* useButton = "Use This Server";
    static constexpr const char* checkingText = "Checking the server\u2026";
    static constexpr const char* linkText = "Use another server\u2026";
    static constexpr const char* defaultButton = "Use the Default Server";
    static constexpr const char* signedInText =
        "Sign out first: another server needs another sign-in, and this computer\u2019s drive goes with "
        "the account.";
    static constexpr const char* notSavedText =
        "Tandry couldn\u2019t save the server\u2019s address in your settings. Nothing was changed.";
    static constexpr const char* confirmTitle = "Sign out to use another server?";
    static constexpr const char* confirmMessage =
        "Tandry signs this computer out first. The Tandry drive will be removed from this computer. "
        "Your files stay safe in the cloud.";
    static constexpr const char* confirmButton = "Sign Out";

    struct Options {
        std::filesystem::path userDefaults;  // the app's settings file when empty
        // The server, and its web pages, used while none is chosen.
        Url defaultServer;
        Url defaultWeb;
        // Asks the server, off the main thread; ServerCheck::check over a session of its own when empty.
        std::function<std::optional<ServerCheck::Failure>(const Url&)> check;
        // Writes the container's copy for the drive and the agent (none: the default); false when
        // it could not. SharedContainer::setServerAddress when empty.
        std::function<bool(const std::optional<std::string>&)> share;
    };

    // The model and the executor must outlive it.
    static std::shared_ptr<ServerChoice> make(MainExecutor& executor, std::shared_ptr<AppModel> model,
                                              Options options);

    // The chosen server; none: the default.
    Observed<std::optional<Url>> chosen;
    Observed<bool> checking{false};
    // Why the last address was not kept.
    Observed<std::optional<std::string>> error;

    Url server() const { return chosen.get() ? *chosen.get() : options_.defaultServer; }
    // What Settings › Account shows: the server's address, "(default)" after the default one.
    std::string serverText() const;
    bool needsSignOut() const { return model_->phase.get() != AppModel::Phase::signedOut; }

    // Makes the container's copy what the user defaults hold; the app calls it once as it starts,
    // before its service client, drive or agent read the container. `chosen` starts from the
    // user defaults too.
    static void restore(const Options& options);
    // Checks `typed` and keeps it; `done(true)` once kept. Refused (with `error`) while signed
    // in, while a check or a write runs, or for an address that fails its check. Both write
    // off the main thread and call `done` on it.
    void use(const std::string& typed, std::function<void(bool)> done = {});
    void useDefault(std::function<void(bool)> done = {});
    // Leaves the step: a check still running is forgotten, and so is the last error.
    void cancel();

    // The address kept in the user defaults, when usable (no check: it was checked when kept).
    static std::optional<Url> savedServer(const std::filesystem::path& userDefaults);

  private:
    ServerChoice(MainExecutor& executor, std::shared_ptr<AppModel> model, Options options);
    // Writes the choice where the app, the drive and the agent read it; waits for the disk.
    static bool keep(const Options& options, const std::optional<Url>& server);
    // Keeps `server` (none: the default) off the main thread, then points the app at `address`.
    void commit(const std::optional<Url>& server, const Url& address, const Url& web,
                std::function<void(bool)> finish);
    static Options completed(Options options);

    MainExecutor& executor_;
    std::shared_ptr<AppModel> model_;
    Options options_;
    std::uint64_t attempt_ = 0;
    // A choice on its way to the disk: another waits for it, so they land in order.
    bool writing_ = false;
};

}  // namespace zarvo
