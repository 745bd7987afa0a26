/*
 * Keeps the panel's upload pause, stop notice and leftover size in memory and carries pause and
 * stop actions through to their files. Each action writes its file first, then updates the fields,
 * then calls tell so that the listener reads the new values. Failed copies are not stored: they
 * are worked out from the status passed in and the date last acknowledged.
 */
#include "Tandry/Panel/PanelExtras.hpp"

#include "Tandry/Panel/UploadCard.hpp"
#include "ZarvoCore/Engine/FailedCopyNotice.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"

namespace zarvo {

ContainerPanelExtras::ContainerPanelExtras(Options options) : options_(std::move(options)) {
    // The clock is filled in here because stopUploads calls it without checking.
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
    reload();
}

void ContainerPanelExtras::reload() {
    auto until = UploadSettings::load(options_.uploadSettingsFile).pausedUntil;
    // An unchanged pause ends here, so repeated rereads do not notify the listener.
    if (until == pausedUntil_) return;
    pausedUntil_ = until;
    tell();
}

void ContainerPanelExtras::tell() {
    if (changed) changed();
}

void ContainerPanelExtras::pauseUploads(std::optional<Date> until) {
    pausedUntil_ = UploadCard::pauseUploads(until, options_.uploadSettingsFile);
    tell();
}

std::string ContainerPanelExtras::stopNoticeText(std::size_t count) {
    if (count == 1) return "Upload stopped";
    return std::to_string(count) + " uploads stopped";
}

void ContainerPanelExtras::stopUploads(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    const Date now = options_.now();
    auto record = StoppedUploads::load();
    for (const auto& p : paths) record.paths[p] = now;
    record.save();
    // Replaces the earlier batch, so undoStop takes back only the latest stop. Stopping two paths
    // and then one leaves a notice, and an undo, for that one.
    noticed_ = paths;
    stopNotice_ = stopNoticeText(paths.size());
    tell();
}

void ContainerPanelExtras::undoStop() {
    if (!stopNotice_) return;
    auto record = StoppedUploads::load();
    for (const auto& p : noticed_) record.paths.erase(p);
    record.save();
    noticed_.clear();
    stopNotice_.reset();
    tell();
}

std::vector<ZarvoDrive::FailedCopy> ContainerPanelExtras::failedCopies(const ZarvoDrive::Status& sync) const {
    return FailedCopyNotice::newer(sync.failedCopies,
                                   options_.failedCopiesSeen ? options_.failedCopiesSeen() : std::nullopt);
}

void ContainerPanelExtras::dismissFailedCopies(const ZarvoDrive::Status& sync) {
    const auto copies = failedCopies(sync);
    if (copies.empty()) return;
    // The list is newest first, so the front's date acknowledges the older copies as well.
    if (options_.setFailedCopiesSeen) options_.setFailedCopiesSeen(copies.front().at);
    tell();
}

void ContainerPanelExtras::setLeftoverBytes(std::int64_t bytes) {
    if (bytes == leftoverBytes_) return;
    leftoverBytes_ = bytes;
    tell();
}

}  // namespace zarvo
