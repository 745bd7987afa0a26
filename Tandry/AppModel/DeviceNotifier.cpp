/*
 * Posts and withdraws desktop notifications and turns clicks on them into answers to the device
 * request. `shown_` holds the id of the device on display, so repeated calls don't post it twice.
 * When a notification can't be shown, or an answer given from one fails, the approval window opens
 * instead. The busy observer shares a small state object with handle() to know which answers came
 * from here.
 */
#include "Tandry/AppModel/DeviceNotifier.hpp"

namespace zarvo {
namespace {

constexpr const char* devicePrefix = "device-";

}  // namespace

DeviceNotifier::DeviceNotifier(Center& center, std::shared_ptr<DeviceRequests> requests,
                               std::function<void()> openWindow, std::function<void()> openMain)
    : center_(center),
      requests_(std::move(requests)),
      openWindow_(std::move(openWindow)),
      openMain_(std::move(openMain)) {
    if (!requests_) return;
    // An answer given from a notification that fails shows in the approval window.
    std::weak_ptr<State> weak = state_;
    // The observer holds the state weakly, so it does nothing once the notifier is gone.
    requests_->observeBusy([weak](bool busy) {
        auto state = weak.lock();
        // Only the end of an answer started in handle() counts; answers given in the approval
        // window are passed over.
        if (!state || busy || !state->answering) return;
        state->answering = false;
        if (state->failed() && state->openWindow) state->openWindow();
    });
    state_->openWindow = openWindow_;
    // Weak, so that the state doesn't keep the requests alive.
    std::weak_ptr<DeviceRequests> weakRequests = requests_;
    state_->failed = [weakRequests] {
        auto r = weakRequests.lock();
        return r && r->error().get().has_value();
    };
}

void DeviceNotifier::notifyWaitingDevice(const std::optional<WaitingDevice>& device) {
    if (shown_ && (!device || device->id != *shown_)) {
        center_.remove(devicePrefix + *shown_);
        shown_.reset();
    }
    if (!device || shown_ == device->id) return;
    if (!center_.canNotify()) {
        if (openWindow_) openWindow_();
        return;
    }
    Notification n;
    n.identifier = devicePrefix + device->id;
    n.title = "Allow " + device->label + "?";
    n.subtitle = device->matchCode();
    n.body = "Check these numbers match. It will be able to open all your encrypted files.";
    n.actions = {{allowKey, "Allow"}, {denyKey, "Don\u2019t Allow"}};
    // Marked as shown only when accepted; after a refusal the next call tries again.
    if (center_.post(n)) {
        shown_ = device->id;
    } else if (openWindow_) {
        openWindow_();
    }
}

void DeviceNotifier::serverChanged(const std::optional<WaitingDevice>& device) {
    // Forgotten without a remove(), as the notification went with its server; otherwise the same
    // id would be taken as still on display.
    shown_.reset();
    notifyWaitingDevice(device);
}

void DeviceNotifier::notifySignedOut() {
    if (!center_.canNotify()) return;
    center_.post(
        {"signed-out", "Tandry got signed out", "", "Click here to sign in again. Your files are safe.", {}});
}

void DeviceNotifier::notifyFailedCopies(const std::string& title, const std::string& body) {
    if (!center_.canNotify()) return;
    center_.post({"failed-copies", title, "", body, {}});
}

void DeviceNotifier::handle(const std::string& identifier, const std::string& action) {
    if (identifier == "signed-out") {
        if (openMain_) openMain_();
        return;
    }
    std::optional<std::string> id;
    if (identifier.rfind(devicePrefix, 0) == 0)
        id = identifier.substr(std::char_traits<char>::length(devicePrefix));
    const auto& current = requests_ ? requests_->current().get() : std::nullopt;
    // Answers count only for the device still waiting: "Allow" on an old notification for device a
    // does nothing once device b is current.
    if (requests_ && id && current && current->id == *id) {
        if (action == allowKey || action == denyKey) {
            // Set before the call, so that an answer that ends within it is still seen by the busy
            // observer.
            state_->answering = true;
            action == allowKey ? requests_->allow() : requests_->deny();
            if (!requests_->busy().get()) state_->answering = false;  // nothing was sent
            return;
        }
        if (openWindow_) openWindow_();
        return;
    }
    if (action == defaultAction && openWindow_) openWindow_();
}

}  // namespace zarvo
