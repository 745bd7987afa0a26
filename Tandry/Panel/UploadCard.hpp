#pragma once
// The panel's card of the current upload run: the headline file, the waiting list, the counter and
// pause texts, the stop confirmation's texts, the done row; and the one operation that writes the
// upload pause.

#include "Tandry/UploadBatch/UploadBatch.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

struct UploadCard {
    static std::optional<drivestatus::UploadFile> headlineFile(const drivestatus::Status& s);
    // The waiting list without the headline file.
    static std::vector<drivestatus::UploadFile> waitingRows(const drivestatus::Status& s);
    // The pause control is offered only when the running drive is this app's own version.
    static bool driveMatchesApp(const std::optional<std::string>& driveVersion,
                                const std::string& appVersion);
    static std::string counterText(const UploadBatch& batch);
    // "Paused", "Paused until 14:05" or "Paused until tomorrow, 00:30" (local time).
    static std::string pausedText(std::optional<Date> deadline, Date now);
    static std::string doneTitle(const UploadBatch& batch);
    // The file name whose icon the done row shows ("" for several files).
    static std::string doneIconName(const UploadBatch& batch);
    static std::string moreButtonText(const drivestatus::Status& s);
    // "and N more waiting" under an open list that leaves some out; none when it lists them all.
    static std::optional<std::string> moreWaitingText(const drivestatus::Status& s);
    static std::string stopQuestion(const drivestatus::UploadFile& file);
    static constexpr const char* downloadsNote =
        "It isn\u2019t saved anywhere else, so a copy goes to Downloads \u203a Tandry stopped uploads.";
    // "Stop All N Uploads", offered only for 2 or more stoppable paths.
    static std::optional<std::string> stopAllText(const drivestatus::Status& s);
    // What the title line shows on its right.
    enum class TitleControl { hoverControls, resume, counter };
    static TitleControl titleControl(bool hovering, bool driveMatchesApp, bool headlineIsNew, bool paused);

    // Writes the pause deadline (none resumes) into the upload settings, keeping their other
    // fields; returns the deadline the model shows.
    static std::optional<Date> pauseUploads(std::optional<Date> until,
                                            const std::filesystem::path& settingsFile);
};

}  // namespace zarvo
