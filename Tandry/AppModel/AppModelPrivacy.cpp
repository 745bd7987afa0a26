// The app model's share of private files: its privacy model and the hooks that tie it in, device
// approval and share links while the account keys are on this computer, and feedback details.

#include "Platform/Crash/SystemInfo.hpp"
#include "Platform/Log/Log.hpp"
#include "Tandry/AppModel/AppModel.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

namespace zarvo {
namespace {

// The names go into the feedback details as text. The switch has no default, so a compiler can
// warn when a new kind has no name here; the last return covers a value outside the enumerators.
const char* driveCaseName(AppModel::DriveStatus::Kind kind) {
    using Kind = AppModel::DriveStatus::Kind;
    switch (kind) {
        case Kind::failed:
            return "failed";
        case Kind::mounted:
            return "mounted";
        case Kind::unmounted:
            return "unmounted";
        case Kind::needsHelperApproval:
            return "needsHelperApproval";
        case Kind::needsExtension:
            return "needsExtension";
        case Kind::needsMacUpdate:
            return "needsMacUpdate";
        case Kind::ejected:
            return "ejected";
        case Kind::needsRestart:
            return "needsRestart";
    }
    return "unmounted";
}

}  // namespace

void AppModel::makePrivacy() {
    // Without an API there is no privacy model, so `privacy_` stays null and the methods below
    // check it before use.
    if (!options_.api) return;
    auto privacyOptions = options_.privacy;
    if (!privacyOptions.report) {
        // The model's own reports go the model's way (the user's error-report choice included).
        std::weak_ptr<AppModel> weak = weak_from_this();
        // Set only when the caller supplied no reporter. These hooks hold the model weakly because
        // the model owns `privacy_`; a strong pointer would form a cycle and keep both alive.
        privacyOptions.report = [weak](const DiagnosticReport& r) {
            if (auto self = weak.lock()) self->fileReport(r);
        };
    }
    privacy_ = PrivacyModel::make(executor_, options_.api, std::move(privacyOptions));
    std::weak_ptr<AppModel> weak = weak_from_this();
    privacy_->accountChanged = [weak](const Account& changed) {
        if (auto self = weak.lock()) self->account.set(changed);
        // Runs even when the model is gone, so the shared setting still follows the account.
        SharedContainer::setPrivateFiles(changed.privateFiles);
    };
    privacy_->unlocked = [weak](std::function<void()> done) {
        auto self = weak.lock();
        // The caller waits for `done`, so it is called at once when there is no model left to
        // connect; otherwise `connect` takes it over.
        if (!self) return done();
        self->connect(std::move(done));
    };
    privacy_->lockedItemsLeft = [weak] {
        auto self = weak.lock();
        if (!self) return false;
        // True only while private files are being turned off and the remaining work needs the
        // keys. No progress record counts as nothing left.
        const auto& progress = self->sync.get().privacy;
        return progress && progress->target == PrivateFiles::off && progress->needsKeys;
    };
}

bool AppModel::needsRecoveryKey() const {
    if (phase.get() != Phase::signedIn || !privacy_) return false;
    const auto& current = account.get();
    if (!current || current->privateFiles != PrivateFiles::on) return false;
    if (driveStatus.get().kind != DriveStatus::Kind::unmounted) return false;
    // A dismissed unlock step still counts: closing the prompt doesn't supply the key, and the
    // drive stays unmounted without it.
    const auto& dismissed = privacy_->dismissed.get();
    return privacy_->step.get().kind == PrivacyStep::Kind::unlock ||
           (dismissed && dismissed->kind == PrivacyStep::Kind::unlock);
}

void AppModel::useDeviceApproval(const Account& forAccount, Done done) {
    auto keys = privacy_ ? privacy_->keys() : nullptr;
    // The single way back to no approval: share links and device approval are switched off
    // together, so neither is left working with keys the other has lost.
    auto off = [this, done] {
        shareMaker_.reset();
        devices_->use(nullptr);
        if (done) done();
    };
    if (!forAccount.privateFiles || !keys) return off();
    offMain(
        [keys] {
            keys->loadMasterKey();
            // Only success matters here. The key stays inside `keys`, and the callback takes a
            // missing value as a key that couldn't be loaded.
            return true;
        },
        [this, keys, id = forAccount.id, off, done](std::optional<bool> held, std::exception_ptr) {
            if (!held) return off();
            auto api = options_.api;
            devices_->use(
                std::make_shared<DeviceApproval>(std::make_shared<KeyManagerDeviceKeys>(keys), api));
            shareMaker_ = std::make_shared<ShareMaker>(keys, api);
            // The server is told once per account. The id is remembered only after the call
            // succeeded, so a failed call is tried again the next time this runs, and another
            // account's id doesn't match. `done` is called either way.
            if (toldHoldingKey_ == id) {
                if (done) done();
                return;
            }
            offMain(
                [api] {
                    api->holdingKey({});
                    return true;
                },
                [this, id, done](std::optional<bool> told, std::exception_ptr) {
                    if (told) toldHoldingKey_ = id;
                    if (done) done();
                });
        });
}

std::map<std::string, std::string> AppModel::feedbackDetails() const {
    const auto& drive = driveStatus.get();
    std::string driveText = driveCaseName(drive.kind);
    // The failure text is added in quotes, as in `failed("no space")`; the other kinds are sent as
    // the bare name.
    if (drive.kind == DriveStatus::Kind::failed) driveText += "(\"" + drive.text + "\")";
    const auto& current = account.get();
    return {
        {"appVersion", options_.appVersion},
        {"macOS", crash::osVersionText()},
        {"drive", driveText},
        {"pendingUploads", std::to_string(sync.get().pendingUploads)},
        {"offline", sync.get().offline ? "true" : "false"},
        {"usedBytes", std::to_string(current ? current->usedBytes : 0)},
        {"quotaBytes", std::to_string(current ? current->quotaBytes : 0)},
    };
}

}  // namespace zarvo
