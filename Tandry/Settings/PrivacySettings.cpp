/*
 * Turns the account's state and the conversion progress into one status line, and passes the
 * switch and new-key actions on to the private-files model. Turning off and making a key take two
 * steps: the first call raises an observed confirmation flag, the second lowers it, checks again
 * that the action is allowed and then calls the model. Turning on asks nothing. The callbacks
 * handed to the model lead to showPendingStep, which opens the main window if a step still waits.
 */
#include "Tandry/Settings/PrivacySettings.hpp"

#include <algorithm>
#include <cmath>

namespace zarvo {

PrivacySettings::Status PrivacySettings::statusText(const std::optional<Account>& account,
                                                    const std::optional<PrivacyProgress>& p) {
    const PrivateFiles target = isOn(account) ? PrivateFiles::on : PrivateFiles::off;
    const std::string verb = target == PrivateFiles::on ? "Encrypting files\u2026" : "Turning off\u2026";
    // Progress recorded for the opposite direction says nothing about the current target, so its
    // counts are ignored and the bare verb shows.
    if (!p || p->target != target) {
        if (target == PrivateFiles::off && !p) return {"Encryption is off"};
        return {verb};
    }
    if (p->finished) {
        if (target == PrivateFiles::on) return {"All files encrypted", true};
        return {"Encryption is off"};
    }
    // Waiting items count as handled here: with 10 items, 6 done and 4 waiting, the percentage
    // gives way to the reason for the wait. With all counts at 0 the test fails, which keeps the
    // item fallback from dividing by zero.
    if (!p->ended && p->doneItems + p->waitingForSpace + p->waitingForStorage < p->totalItems) {
        double fraction = p->totalBytes > 0
                              ? static_cast<double>(p->doneBytes) / static_cast<double>(p->totalBytes)
                              : static_cast<double>(p->doneItems) / static_cast<double>(p->totalItems);
        // Rounded down, so 999 of 1000 bytes shows 99%; the cap holds a done count above the total
        // at 100%.
        const auto percent = static_cast<long>(std::floor(100 * std::min(1.0, fraction)));
        return {verb + " " + std::to_string(percent) + "%"};
    }
    // One reason shows at a time: a missing key comes before local space, local space before full
    // storage, and a general problem last.
    if (p->needsKeys) return {"This computer needs your recovery key"};
    if (p->waitingForSpace > 0)
        return {p->waitingForSpace == 1 ? std::string("1 file waits for free space")
                                        : std::to_string(p->waitingForSpace) + " files wait for free space"};
    if (p->waitingForStorage > 0)
        return {p->waitingForStorage == 1
                    ? std::string("1 file waits: your Tandry storage is full")
                    : std::to_string(p->waitingForStorage) + " files wait: your Tandry storage is full"};
    if (p->problem) return {verb, false, p->problem};
    return {verb};
}

PrivacySettings::PrivacySettings(std::shared_ptr<AppModel> model, std::function<void()> openMain)
    : model_(std::move(model)), openMain_(std::move(openMain)) {}

bool PrivacySettings::switchEnabled() const {
    const auto privacy = this->privacy();
    return model_->account.get().has_value() && privacy && !privacy->busy.get();
}

bool PrivacySettings::newKeyEnabled() const {
    return switchOn() && switchEnabled();
}

bool PrivacySettings::recoverySaved() const {
    const auto privacy = this->privacy();
    return privacy && privacy->recoverySaved.get();
}

std::optional<std::string> PrivacySettings::error() const {
    const auto privacy = this->privacy();
    return privacy ? privacy->error.get() : std::nullopt;
}

void PrivacySettings::flip(bool on) {
    if (!switchEnabled() || on == switchOn()) return;
    if (!on) {
        confirmOff.set(true);
        return;
    }
    // The model may call back after this object is destroyed. The weak pointer expires together
    // with self_, so the callback then does nothing instead of using a dangling this.
    std::weak_ptr<PrivacySettings*> weak = self_;
    privacy()->turnBackOn([weak] {
        if (auto self = weak.lock()) (*self)->showPendingStep();
    });
}

void PrivacySettings::askNewKey() {
    if (newKeyEnabled()) confirmNewKey.set(true);
}

void PrivacySettings::turnOff() {
    confirmOff.set(false);
    // The state can change while the question is open, so it is checked again; the check also
    // guarantees that privacy() is not null.
    if (switchEnabled()) privacy()->turnOff();
}

void PrivacySettings::makeNewKey() {
    confirmNewKey.set(false);
    if (!newKeyEnabled()) return;
    std::weak_ptr<PrivacySettings*> weak = self_;
    privacy()->newRecoveryKey([weak] {
        if (auto self = weak.lock()) (*self)->showPendingStep();
    });
}

void PrivacySettings::dismiss() {
    confirmOff.set(false);
    confirmNewKey.set(false);
}

void PrivacySettings::showPendingStep() {
    const auto privacy = this->privacy();
    if (privacy && privacy->step.get().kind != PrivacyStep::Kind::none && openMain_) openMain_();
}

}  // namespace zarvo
