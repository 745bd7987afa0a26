// What each status read and each mount bring along: the arriving files folded into the upload
// count, the failed-copy notice (remembered across launches in the user defaults), stopped uploads
// carried on, the leftovers check; and the web uploads with the timed upload pause.

#include "Tandry/AppModel/AppModel.hpp"

#include "Tandry/UserDefaults/UserDefaults.hpp"
#include "ZarvoCore/Status/FailedCopyNotice.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"

namespace zarvo {

using namespace std::chrono_literals;

namespace {

constexpr const char* failedCopiesSeenKey = "failedCopiesSeen";
constexpr const char* failedCopiesToldKey = "failedCopiesTold";

}  // namespace

void AppModel::afterStatusRead() {
    refreshUploads();
    updateFailedCopies(sync.get().failedCopies);
    collectStopped();
    const auto now = clock_.continuousNow();
    if (lastLeftoverCheck_ && now - *lastLeftoverCheck_ >= 600s) checkLeftovers();
    // Stops the drive should have finished by now, once a minute while nothing else moves.
    if (!stopNotice.get() && sync.get().pendingUploads == pendingStops(clock_.now()) &&
        (!lastStaleStops_ || now - *lastStaleStops_ >= 60s) && pendingStops(clock_.now()) > 0) {
        lastStaleStops_ = now;
        finishStaleStops();
    }
}

void AppModel::afterMount() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    executor_.after(2s, [weak] {
        auto self = weak.lock();
        if (!self || self->driveStatus.get().kind != DriveStatus::Kind::mounted) return;
        if (auto restore = self->options_.restoreSidebar) self->executor_.background(restore);
        self->finishStaleStops();
        self->checkLeftovers();
    });
}

// ---- Failed copies ----

std::optional<Date> AppModel::userDefaultDate(const char* key) const {
    std::optional<Date> stored;
    if (auto nanoseconds = UserDefaults(options_.userDefaults).integerValue(key))
        stored = Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(*nanoseconds)));
    // A date this session set but couldn't store still holds, or the same notice would come back
    // at every status read.
    auto kept = datesSet_.find(key);
    if (kept != datesSet_.end() && (!stored || *stored < kept->second)) return kept->second;
    return stored;
}

void AppModel::setUserDefaultDate(const char* key, Date value) {
    datesSet_[key] = value;
    // Whole nanoseconds since 1970: read back, the date compares equal to the one stored.
    UserDefaults(options_.userDefaults)
        .set(key, std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch()).count());
}

void AppModel::updateFailedCopies(const std::optional<std::vector<drivestatus::FailedCopy>>& copies) {
    if (!copies || copies->empty()) {
        failedCopies.set({});
        return;
    }
    const auto shown = FailedCopyNotice::newer(copies, userDefaultDate(failedCopiesSeenKey));
    failedCopies.set(shown);
    const auto fresh = FailedCopyNotice::newer(shown, userDefaultDate(failedCopiesToldKey));
    if (fresh.empty()) return;
    setUserDefaultDate(failedCopiesToldKey, fresh.front().at);
    const auto title = FailedCopyNotice::title(fresh);
    const auto body = FailedCopyNotice::advice(fresh);
    std::weak_ptr<AppModel> weak = weak_from_this();
    executor_.post([weak, title, body] {
        auto self = weak.lock();
        if (self && self->options_.notifyFailedCopies) self->options_.notifyFailedCopies(title, body);
    });
}

void AppModel::dismissFailedCopies() {
    if (failedCopies.get().empty()) return;
    setUserDefaultDate(failedCopiesSeenKey, failedCopies.get().front().at);
    failedCopies.set({});
}

// ---- Web uploads and the upload pause ----

std::optional<WebUpload> AppModel::activeWebUpload() const {
    for (const auto& u : webUploads.get())
        if (u.state == WebUpload::State::adding) return u;
    return std::nullopt;
}

void AppModel::removeWebUpload(const WebUpload& upload) {
    // A copy: the upload may be an element of the list changed below.
    const std::string id = upload.id;
    auto list = webUploads.get();
    std::erase_if(list, [&](const WebUpload& u) { return u.id == id; });
    webUploads.set(std::move(list));
    offMain(
        [this, id] {
            service_.removeWebUpload(id);
            return true;
        },
        [](std::optional<bool>, std::exception_ptr) {});
}

bool AppModel::uploadsArePaused() const {
    const auto& until = uploadsPausedUntil.get();
    return until && *until > clock_.now();
}

}  // namespace zarvo
