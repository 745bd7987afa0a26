#pragma once
// The volume's privacy task: follows the account's private-files setting. Each pass it asks the
// service for the account, records the setting in the container, points the encrypting remote at
// it, unlocks the keys when the remote has none and runs the sweep toward it; between passes it
// waits 60 s up to 30 min, less when the setting was just changed (the status task's nudge).

#include "Platform/Clock/Clock.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Privacy/PrivacyProgress.hpp"
#include "ZarvoCore/Records/Account.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace zarvo {

class LockedRemote;

class PrivacyTask {
  public:
    using Seconds = std::chrono::seconds;

    static constexpr Seconds shortWait{60};
    static constexpr Seconds settledWait{600};
    static constexpr Seconds longestPeriod{1800};
    static constexpr Seconds step{1};

    // What a pass calls; the volume wires them to the service client, the encrypting remote, the
    // keyring and the sweep, tests to fakes. Failures are exceptions.
    struct Calls {
        std::function<Account(std::stop_token)> me;
        // The container's private-files marker.
        std::function<std::optional<PrivateFiles>()> marker;
        std::function<void(std::optional<PrivateFiles>)> setMarker;
        // The encrypting remote.
        std::function<void(bool)> holdLocksOn;
        std::function<bool()> hasKeys;
        std::function<void(ZK::AccountKeys)> setKeys;
        std::function<void(std::stop_token)> remoteAccount;
        std::function<bool()> locksWrites;
        // Unlocks the keys of an account from this computer's keyring (and the service).
        std::function<ZK::AccountKeys(const std::string& accountID, std::stop_token)> unlock;
        std::function<PrivacyProgress(PrivateFiles target, std::stop_token)> sweep;
        // Reads and clears the volume's nudge flag.
        std::function<bool()> takeNudge;
        // Every nudge also calls `nudged`: a wait then sleeps through instead of looking at the
        // flag each second.
        bool nudgesWake = false;
    };

    // The wait after a pass and the period that follows it.
    struct Next {
        Seconds wait{};
        Seconds period{};
        bool operator==(const Next&) const = default;
    };

    PrivacyTask(Calls calls, Clock& clock = Clock::system());

    // Passes and waits until `stop` asks to stop.
    void run(std::stop_token stop);

    // One pass; answers the wait before the next. Never throws.
    Seconds pass(std::stop_token stop);
    // Waits up to `wait` on the continuous clock until a nudge or `stop` (looking at the nudge
    // once a second unless nudges call `nudged`). True when a nudge ended it.
    bool wait(Seconds wait, std::stop_token stop);
    // A nudge was set: ends a wait at once. Any thread.
    void nudged();

    // The wait after a sweep that answered `progress` while the remote `locksWrites`.
    static Next choose(const PrivacyProgress& progress, bool locksWrites, Seconds period);

    Seconds period() const { return period_; }

  private:
    Calls calls_;
    Clock& clock_;
    log::Logger& log_;
    Seconds period_ = shortWait;
    std::mutex wakeLock_;
    std::shared_ptr<std::stop_source> wake_;
};

}  // namespace zarvo
