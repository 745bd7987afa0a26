#pragma once
// The app's desktop notifications: a device of the user's waiting to be let in to private files
// (with Allow and Don't Allow), the signed-out notice, and the failed-copies notice. One
// notification per identifier: posting again replaces it. Runs on the main thread; the
// notification server is reached through `Center`, whose calls return at once.

#include "ZarvoCore/Privacy/DeviceRequests.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

class DeviceNotifier {
  public:
    struct Action {
        std::string key;
        std::string title;
    };
    struct Notification {
        std::string identifier;  // "device-<id>", "signed-out", "failed-copies"
        std::string title;
        std::string subtitle;
        std::string body;
        std::vector<Action> actions;
    };

    // The desktop's notification server.
    class Center {
      public:
        virtual ~Center() = default;
        // Whether the server answers and shows actions.
        virtual bool canNotify() = 0;
        // Shows `n`, replacing the one shown with the same identifier; false when refused.
        virtual bool post(const Notification& n) = 0;
        virtual void remove(const std::string& identifier) = 0;
    };

    static constexpr const char* defaultAction = "default";
    static constexpr const char* allowKey = "allow";
    static constexpr const char* denyKey = "deny";

    DeviceNotifier(Center& center, std::shared_ptr<DeviceRequests> requests, std::function<void()> openWindow,
                   std::function<void()> openMain);

    // Keeps one notification for the device now waiting (none withdraws the shown one).
    void notifyWaitingDevice(const std::optional<WaitingDevice>& device);
    // The notification server went away with what it showed: the device still waiting is shown
    // again (to the next server, or in the approval window when there is none).
    void serverChanged(const std::optional<WaitingDevice>& device);
    void notifySignedOut();
    void notifyFailedCopies(const std::string& title, const std::string& body);
    // A click on a notification (`action` "default") or on one of its actions.
    void handle(const std::string& identifier, const std::string& action);

    const std::optional<std::string>& shown() const { return shown_; }

  private:
    Center& center_;
    std::shared_ptr<DeviceRequests> requests_;
    std::function<void()> openWindow_;
    std::function<void()> openMain_;
    std::optional<std::string> shown_;
    struct State {
        bool answering = false;
        std::function<void()> openWindow;
        std::function<bool()> failed;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zarvo
