/*
 * Chooses the tray icon's name, text and ring progress from a snapshot of the app's state.
 * iconName() returns at the first rule that holds, with trouble before activity and activity
 * before success. For the busy look, busyFraction() gives the progress, stepped() rounds it down
 * and key() names the drawn image in BusyImageCache.
 */
#include "Tandry/Panel/MenuBarIcon.hpp"

#include "Tandry/Panel/DriveStatus.hpp"

#include <algorithm>
#include <cmath>

namespace zarvo {

std::string MenuBarIcon::stateText(const AppModel& model, Date now) {
    switch (model.phase.get()) {
        case AppModel::Phase::launching:
            return "Starting\u2026";
        case AppModel::Phase::signedOut:
            return "Signed out";
        case AppModel::Phase::signedIn:
            break;
    }
    return DriveStatus::choose(model.needsAppUpdate.get(), model.needsRecoveryKey(), model.driveStatus.get(),
                               model.sync.get(), model.uploads.get(), now)
        .title;
}

std::string MenuBarIcon::iconName(const Inputs& in) {
    using Kind = DriveController::Status::Kind;
    const auto kind = in.drive.kind;
    // Being offline or ejected outranks errors, so sleepy hides worried.
    if (in.offline || kind == Kind::ejected) return sleepy;
    if (in.needsAttention || in.hasErrorMessage) return worried;
    if (kind == Kind::failed || kind == Kind::needsHelperApproval || kind == Kind::needsExtension ||
        kind == Kind::needsMacUpdate)
        return worried;
    // An unmounted drive is a worry only once signed in; during launch or when signed out it falls
    // through to plain.
    if (kind == Kind::unmounted && in.phase == AppModel::Phase::signedIn) return worried;
    if (kind != Kind::mounted) return plain;
    if (in.uploads.status.pendingUploads > 0) return busy;
    const auto active = std::find_if(in.webUploads.begin(), in.webUploads.end(),
                                     [](const WebUpload& w) { return w.state == WebUpload::State::adding; });
    if (active != in.webUploads.end()) return busy;
    if (in.uploads.showsDone) return happy;
    if (std::any_of(in.webUploads.begin(), in.webUploads.end(),
                    [](const WebUpload& w) { return w.state == WebUpload::State::done; }))
        return happy;
    return plain;
}

double MenuBarIcon::busyFraction(const Inputs& in) {
    // Same order as in iconName(): the drive's uploads first, then the first web upload being
    // added.
    if (in.uploads.status.pendingUploads > 0) {
        const auto sent = in.uploads.sent();
        const auto total = in.uploads.total();
        // Avoids dividing by zero while the total is still unknown or empty.
        if (total < 1) return 0;
        return std::min(static_cast<double>(sent) / static_cast<double>(total), 1.0);
    }
    for (const auto& w : in.webUploads) {
        if (w.state == WebUpload::State::adding) return w.fraction();
    }
    return 0;
}

double MenuBarIcon::stepped(double fraction) {
    // Written as a negation so that NaN gives 0 as well as zero and negatives do.
    if (!(fraction > 0)) return 0;
    // 0.37 x 20 = 7.4, floored to 7, gives 0.35; anything above 1 is capped at 1.
    return std::min(std::floor(fraction * 20) / 20, 1.0);
}

std::string MenuBarIcon::key(double steppedFraction) {
    char text[32];
    // Two decimals tell all steps of 0.05 apart and hide rounding noise in the double.
    std::snprintf(text, sizeof text, "%.2f", steppedFraction);
    return text;
}

}  // namespace zarvo
