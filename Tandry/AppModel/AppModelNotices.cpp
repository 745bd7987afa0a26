// What each status read and each mount bring along: the arriving files folded into the upload
// count, the failed-copy notice (remembered across launches in the user defaults), stopped uploads
// carried on, the leftovers check; and the web uploads with the timed upload pause.

#include "Tandry/AppModel/AppModel.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Engine/FailedCopyNotice.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"

namespace zarvo {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
    const auto file = options_.userDefaults.empty() ? files::userConfigFolder() / "Tandry" / "settings.json"
                                                    : options_.userDefaults;
    auto text = files::tryReadFile(file, 1 << 20);
    if (!text) return std::nullopt;
    try {
        const auto doc = json::parse(*text);
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
        return Date(
            std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(it->get<std::int64_t>())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void AppModel::setUserDefaultDate(const char* key, Date value) {
    const auto file = options_.userDefaults.empty() ? files::userConfigFolder() / "Tandry" / "settings.json"
                                                    : options_.userDefaults;
    json::Json doc = json::Json::object();
    if (auto text = files::tryReadFile(file, 1 << 20)) {
        try {
            auto read = json::parse(*text);
            if (read.is_object()) doc = std::move(read);
        } catch (const std::exception&) {
        }
    }
    // Whole nanoseconds since 1970: read back, the date compares equal to the one stored.
    doc[key] = std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch()).count();
    files::tryCreateDirectories(file.parent_path(), 0700);
    if (!files::tryWriteAtomically(file, json::write(doc)))
        log::logger("App").error("could not save the user defaults");
}

void AppModel::updateFailedCopies(const std::optional<std::vector<ZarvoDrive::FailedCopy>>& copies) {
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
