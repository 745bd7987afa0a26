#pragma once
// The panel under the tray icon: which status header, rows and buttons show, in which order and
// with which texts. Built from one PanelState, a snapshot of the app model's fields that views
// read; the adapter takes a new snapshot whenever the model changes.

#include "Tandry/AppModel/AppModel.hpp"
#include "Tandry/Panel/DriveStatus.hpp"
#include "Tandry/UploadBatch/UploadBatch.hpp"
#include "ZarvoCore/Status/PrivacyProgress.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvo {

struct PanelState {
    AppModel::Phase phase = AppModel::Phase::launching;
    DriveController::Status drive;
    drivestatus::Status sync;
    UploadBatch uploads;
    bool needsAppUpdate = false;
    bool needsRecoveryKey = false;
    bool needsAttention = false;
    std::optional<std::string> errorMessage;
    std::optional<Account> account;
    std::vector<WebUpload> webUploads;
    bool isDropping = false;
    std::optional<std::string> addMessage;
    std::optional<std::string> stopNotice;
    std::vector<drivestatus::FailedCopy> failedCopies;
    std::int64_t leftoverBytes = 0;
    std::optional<std::pair<int, int>> puttingBack;
    std::optional<Date> uploadsPausedUntil;
    // The recovery key was confirmed on this device, and no private-files step is under way.
    bool recoverySaved = true;
    bool privacyStepNone = true;
    std::optional<std::string> readyVersion;
    bool finderActionsOn = true;
    std::string appVersion;

    bool operator==(const PanelState&) const = default;
};

struct PanelButton {
    std::string id;  // what the panel's trigger is told
    std::string icon;
    std::string title;
    std::string shortcut;
    bool external = false;
    bool enabled = true;

    bool operator==(const PanelButton&) const = default;
};

struct MenuBarMenu {
    enum class Row {
        dropTargets,
        addMessage,
        stopNotice,
        failedCopies,
        uploadCard,
        webUpload,  // one per web upload, in list order
        privacyProgress,
        keyReminder,
        stoppedLeftovers,
        almostFull
    };
    // The panel's fixed width, in points.
    static constexpr int width = 244;

    static DriveStatus status(const PanelState& s, Date now);
    static bool showsStatusHeader(const PanelState& s, Date now);
    static std::optional<PrivacyProgress> privacyProgress(const PanelState& s);
    static bool showsKeyReminder(const PanelState& s);
    static bool almostFull(const PanelState& s);
    static bool showsUploadCard(const PanelState& s);
    static bool hasActivity(const PanelState& s, Date now);
    // The rows in panel order; a web upload row per element of webUploads.
    static std::vector<Row> rows(const PanelState& s);
    static std::vector<PanelButton> buttonsA(const PanelState& s);
    static std::vector<PanelButton> buttonsB(const PanelState& s);
    static std::vector<PanelButton> bottomButtons(const PanelState& s);
    // Actions that lead away from the panel, which closes first.
    static bool closesPanel(const std::string& buttonId);
};

}  // namespace zarvo
