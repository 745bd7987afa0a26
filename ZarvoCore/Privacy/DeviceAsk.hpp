#pragma once
// This computer asks one of the account's approved computers to let it in: a fresh P-256 key per
// ask, registered with the service under this computer's label, a match code to compare on both
// screens, and polls until the answer comes. An allowed answer is opened and stored through the
// key manager.
//
// Every member runs on the main thread of `executor`; service calls run off it and post their
// outcome back. A task that start() or stop() cancelled changes nothing more, except a grant it
// had already begun to open, since the key may already be stored.

#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/Foundation/MainExecutor.hpp"
#include "ZarvoCore/Foundation/Observed.hpp"
#include "ZarvoCore/Privacy/DeviceKeys.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace zarvo {

class DeviceAsk : public std::enable_shared_from_this<DeviceAsk> {
  public:
    class State {
      public:
        enum class Case { failed, asking, waiting, denied, done };

        static State failed(std::string text) { return State(Case::failed, std::move(text)); }
        static State asking() { return State(Case::asking); }
        static State waiting() { return State(Case::waiting); }
        static State denied() { return State(Case::denied); }
        static State done() { return State(Case::done); }

        Case which() const { return case_; }
        // The text to show; empty but for `failed`.
        const std::string& text() const { return text_; }
        bool operator==(const State&) const = default;

      private:
        explicit State(Case c, std::string text = {}) : case_(c), text_(std::move(text)) {}
        Case case_;
        std::string text_;
    };

    static constexpr const char* tooManyTriesText = "Too many tries. Wait a few minutes, then ask again.";
    static constexpr const char* receiveFailedText = "Couldn\u2019t let this computer in. Ask again.";
    static constexpr std::size_t labelLimit = 60;

    // The executor must outlive the ask and every task it started.
    static std::shared_ptr<DeviceAsk> make(std::shared_ptr<DeviceKeys> keys,
                                           std::shared_ptr<DeviceAskRemote> remote, MainExecutor& executor,
                                           std::string_view label, std::chrono::nanoseconds interval);

    const Observed<State>& state() const { return state_; }
    const Observed<std::optional<std::string>>& matchCode() const { return matchCode_; }
    void observeState(Observed<State>::Observer o) { state_.observe(std::move(o)); }
    void observeMatchCode(Observed<std::optional<std::string>>::Observer o) {
        matchCode_.observe(std::move(o));
    }
    const std::string& label() const { return label_; }

    // Called once on the main thread after the keys were received and stored.
    std::function<void()> onUnlocked;

    // Begins a new ask, ending the one that runs. Returns at once.
    void start();
    // Ends the ask that runs and withdraws its request; `state` keeps its value. Returns at once.
    void stop();

  private:
    struct Task {
        std::stop_source stop;
        bool cancelled() const { return stop.stop_requested(); }
    };
    using Key = std::shared_ptr<const crypto::P256PrivateKey>;

    DeviceAsk(std::shared_ptr<DeviceKeys> keys, std::shared_ptr<DeviceAskRemote> remote,
              MainExecutor& executor, std::string_view label, std::chrono::nanoseconds interval);

    void endTask();
    void withdraw(const std::string& id);
    void ask(std::shared_ptr<Task> task);
    void registered(std::shared_ptr<Task> task, Key key, std::string id, std::string code);
    void refused(std::shared_ptr<Task> task, bool tooMany);
    void poll(std::shared_ptr<Task> task, Key key, std::string id);
    void answered(std::shared_ptr<Task> task, Key key, std::string id, std::optional<DeviceAnswer> answer);
    void received(bool stored);

    std::shared_ptr<DeviceKeys> keys_;
    std::shared_ptr<DeviceAskRemote> remote_;
    MainExecutor& executor_;
    std::string label_;
    std::chrono::nanoseconds interval_;
    Observed<State> state_{State::asking()};
    Observed<std::optional<std::string>> matchCode_;
    std::shared_ptr<Task> task_;
    std::optional<std::string> currentID_;
};

}  // namespace zarvo
