/*
 * Picks the one status line to show by testing conditions in order of urgency, where the first
 * that holds returns. choose() puts the two account notices before make(), which goes through the
 * drive's connection state, then the upload state, then the encryption sweep, then space and
 * downloads. Nothing is stored: the result depends on the arguments alone, so moving a test
 * changes which message wins when several hold.
 */
#include "Tandry/Panel/DriveStatus.hpp"

#include "Tandry/UploadBatch/ByteProgressText.hpp"

namespace zarvo {
namespace {

// Only exactly 1 is singular; 0 gives "0 files".
std::string fileCount(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

}  // namespace

std::string_view colorName(DriveStatus::Color color) {
    switch (color) {
        case DriveStatus::Color::orange:
            return "orange";
        case DriveStatus::Color::red:
            return "red";
        case DriveStatus::Color::green:
            return "green";
        case DriveStatus::Color::accent:
            return "accent";
        case DriveStatus::Color::secondary:
            return "secondary";
    }
    return "secondary";
}

DriveStatus DriveStatus::outdated() {
    return {"alert", Color::orange, "Update Tandry",
            "This version can\u2019t sync anymore. Your files are safe."};
}

DriveStatus DriveStatus::needsKey() {
    return {"alert", Color::orange, "Needs your recovery key",
            "Enter it once on this computer to open your files."};
}

// Waiting items count as handled, because the sweep can't go on with them now. With 10 items, 6
// done, 3 waiting for space and 1 for storage, 10 < 10 is false: the sweep is not running, and
// make() can reach its line about the 3 files.
bool DriveStatus::sweepRunning(const drivestatus::Status& sync) {
    if (!sync.privacy) return false;
    const auto& p = *sync.privacy;
    return !p.finished && !p.ended && p.doneItems + p.waitingForSpace + p.waitingForStorage < p.totalItems;
}

DriveStatus DriveStatus::make(const DriveController::Status& drive, const drivestatus::Status& sync,
                              const UploadBatch& uploads, Date now) {
    using Kind = DriveController::Status::Kind;
    // Each state but mounted returns here, so the sync and upload figures below speak only for a
    // connected drive.
    switch (drive.kind) {
        case Kind::failed:
            return {"cancel", Color::red, "Not connected", "Tandry will try again in a moment."};
        case Kind::unmounted:
            return {"clock", Color::secondary, "Connecting\u2026", std::nullopt};
        case Kind::needsHelperApproval:
        case Kind::needsExtension:
            return {"alert", Color::orange, "Finish setting up", "A few commands to run once."};
        case Kind::needsMacUpdate:
            return {"alert", Color::orange, "Update your system", "The Tandry drive needs a newer system."};
        case Kind::ejected:
            return {"eject", Color::secondary, "Ejected", "Choose Open in Files to connect it again."};
        case Kind::needsRestart:
            return {"alert", Color::orange, "Restart your computer",
                    "Tandry fixed what it could. A restart finishes it."};
        case Kind::mounted:
            break;
    }
    // Comes before offline and uploading, so a pause shows even without a network. With nothing
    // pending the detail stays empty, not "0 files waiting."
    if (sync.uploadsPaused) {
        std::optional<std::string> detail;
        if (sync.pendingUploads >= 1) detail = fileCount(sync.pendingUploads) + " waiting.";
        return {"pause", Color::orange, "Uploads paused", detail};
    }
    if (sync.offline)
        return {"offline", Color::orange, "Offline", "Changes upload when you\u2019re back online."};
    if (sync.pendingUploads >= 1) {
        std::string detail = uploads.progressText(now);
        // At most one hint follows the progress text; waiting big files win over gentle uploading.
        if (sync.bigFilesWaiting) {
            detail += "\nLow Data Mode \u00b7 big files wait for Wi-Fi";
        } else if (sync.uploadsGentle) {
            detail += "\nUploading gently so your internet stays fast";
        }
        return {"upload", Color::accent, "Uploading " + fileCount(sync.pendingUploads) + "\u2026", detail};
    }
    if (sweepRunning(sync)) {
        return {"lock", Color::accent,
                sync.privacy->target == PrivateFiles::on ? "Encrypting files\u2026"
                                                         : "Turning off encryption\u2026",
                "You can keep using Tandry."};
    }
    if (sync.keepWaitingForSpace)
        return {"storage", Color::orange, "Your computer is nearly full",
                "Keeping files on this computer will continue when there\u2019s free space."};
    // Reached only when no sweep is running, so files still short of space are reported after the
    // rest is done.
    if (sync.privacy && sync.privacy->waitingForSpace >= 1) {
        const auto n = sync.privacy->waitingForSpace;
        return {"storage", Color::orange,
                n == 1 ? std::string("1 file waits for free space")
                       : std::to_string(n) + " files wait for free space",
                std::nullopt};
    }
    // Compares bytes, not files: 300 of 500 kept bytes shows a download, 500 of 500 falls through
    // to "Up to date".
    if (sync.keptDownloadedBytes < sync.keptBytes)
        return {"download", Color::accent,
                "Downloading " + byteProgressText(sync.keptDownloadedBytes, sync.keptBytes),
                "To keep on this computer, as you chose."};
    return {"check-circle", Color::green, "Up to date", "Your files are safe in the cloud."};
}

DriveStatus DriveStatus::choose(bool needsAppUpdate, bool needsRecoveryKey,
                                const DriveController::Status& drive, const drivestatus::Status& sync,
                                const UploadBatch& uploads, Date now) {
    if (needsAppUpdate) return outdated();
    if (needsRecoveryKey) return needsKey();
    return make(drive, sync, uploads, now);
}

}  // namespace zarvo
