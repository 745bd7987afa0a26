#pragma once
// The one line that sums up the drive: an icon, a colour, a title and an optional detail, from the
// drive's connection state, its published status and the current run of uploads.

#include "Tandry/DriveController/DriveController.hpp"
#include "Tandry/UploadBatch/UploadBatch.hpp"

#include <optional>
#include <string>

namespace zarvo {

struct DriveStatus {
    enum class Color { orange, red, green, accent, secondary };

    std::string icon;
    Color color = Color::secondary;
    std::string title;
    std::optional<std::string> detail;

    bool operator==(const DriveStatus&) const = default;

    // The first row of the status table that holds; `now` dates the upload estimate.
    static DriveStatus make(const DriveController::Status& drive, const drivestatus::Status& sync,
                            const UploadBatch& uploads, Date now);
    static DriveStatus outdated();
    static DriveStatus needsKey();
    // What a screen shows: the update notice, then the key notice, then the table.
    static DriveStatus choose(bool needsAppUpdate, bool needsRecoveryKey,
                              const DriveController::Status& drive, const drivestatus::Status& sync,
                              const UploadBatch& uploads, Date now);
    // A private-files sweep still converting items.
    static bool sweepRunning(const drivestatus::Status& sync);
};

std::string_view colorName(DriveStatus::Color color);

}  // namespace zarvo
