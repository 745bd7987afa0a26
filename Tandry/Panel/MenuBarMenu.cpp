/*
 * Turns one PanelState snapshot into what the tray panel shows, keeping no state of its own. Small
 * predicates decide whether a card or row applies; rows puts the ones that do in order, and
 * hasActivity asks the same questions for a single yes or no. The button builders fill three
 * separate groups, and closesPanel is asked with a button or action id. Outside the signed-in
 * phase rows, buttonsA and buttonsB are empty, while bottomButtons still gives its entries.
 */
#include "Tandry/Panel/MenuBarMenu.hpp"

#include <set>

namespace zarvo {

using Kind = DriveController::Status::Kind;

DriveStatus MenuBarMenu::status(const PanelState& s, Date now) {
    return DriveStatus::choose(s.needsAppUpdate, s.needsRecoveryKey, s.drive, s.sync, s.uploads, now);
}

// The header stays hidden for the two icons named here and shows for any other. The test hangs on
// the icon names that DriveStatus picks, so renaming one there changes when the header appears.
bool MenuBarMenu::showsStatusHeader(const PanelState& s, Date now) {
    if (s.phase != AppModel::Phase::signedIn) return false;
    const auto icon = status(s, now).icon;
    return icon != "check-circle" && icon != "upload";
}

// Gated on a running sweep, so progress still held in the status at other times is not shown.
std::optional<PrivacyProgress> MenuBarMenu::privacyProgress(const PanelState& s) {
    if (!DriveStatus::sweepRunning(s.sync)) return std::nullopt;
    return s.sync.privacy;
}

bool MenuBarMenu::showsKeyReminder(const PanelState& s) {
    return s.account && s.account->privateFiles == PrivateFiles::on && !s.recoverySaved && s.privacyStepNone;
}

// A quota below 1 is ruled out first, which also avoids dividing by zero. The bound itself counts:
// 90 used of 100 gives true, 89 gives false.
bool MenuBarMenu::almostFull(const PanelState& s) {
    if (!s.account || s.account->quotaBytes < 1) return false;
    return static_cast<double>(s.account->usedBytes) / static_cast<double>(s.account->quotaBytes) >= 0.9;
}

bool MenuBarMenu::showsUploadCard(const PanelState& s) {
    return s.uploads.status.pendingUploads >= 1 || s.uploads.showsDone;
}

// Must test the same conditions as rows: a row added there but not here could be listed while this
// still returns false.
bool MenuBarMenu::hasActivity(const PanelState& s, Date now) {
    if (showsStatusHeader(s, now)) return true;
    if (s.phase != AppModel::Phase::signedIn) return false;
    return s.isDropping || s.addMessage || s.stopNotice || !s.failedCopies.empty() || showsUploadCard(s) ||
           !s.webUploads.empty() || almostFull(s) || privacyProgress(s) || showsKeyReminder(s) ||
           s.leftoverBytes >= 1 || s.puttingBack;
}

std::vector<MenuBarMenu::Row> MenuBarMenu::rows(const PanelState& s) {
    std::vector<Row> out;
    if (s.phase != AppModel::Phase::signedIn) return out;
    // Drop targets take the place of the add message, so the two are not listed together.
    if (s.isDropping) {
        out.push_back(Row::dropTargets);
    } else if (s.addMessage) {
        out.push_back(Row::addMessage);
    }
    if (s.stopNotice) out.push_back(Row::stopNotice);
    if (!s.failedCopies.empty()) out.push_back(Row::failedCopies);
    if (showsUploadCard(s)) out.push_back(Row::uploadCard);
    // Entries carry no index, so the nth webUpload row stands for the nth element of webUploads.
    for (std::size_t i = 0; i < s.webUploads.size(); ++i) out.push_back(Row::webUpload);
    if (privacyProgress(s)) out.push_back(Row::privacyProgress);
    if (showsKeyReminder(s)) out.push_back(Row::keyReminder);
    if (s.leftoverBytes >= 1 || s.puttingBack) out.push_back(Row::stoppedLeftovers);
    if (almostFull(s)) out.push_back(Row::almostFull);
    return out;
}

std::vector<PanelButton> MenuBarMenu::buttonsA(const PanelState& s) {
    std::vector<PanelButton> out;
    if (s.phase != AppModel::Phase::signedIn) return out;
    if (s.readyVersion)
        out.push_back({"restartToUpdate", "update", "Restart to Update to " + *s.readyVersion, ""});
    out.push_back({"search", "search", "Search Tandry", "Ctrl+Alt+O"});
    // Listed in every drive state, but enabled only while the drive is mounted or ejected.
    out.push_back({"openInFinder", "folder", "Open in Files", "", false,
                   s.drive.kind == Kind::mounted || s.drive.kind == Kind::ejected});
    if (s.drive.kind == Kind::mounted && !s.finderActionsOn)
        out.push_back({"finderActions", "finder-actions", "Add Tandry to Files\u2026", ""});
    return out;
}

std::vector<PanelButton> MenuBarMenu::buttonsB(const PanelState& s) {
    if (s.phase != AppModel::Phase::signedIn) return {};
    return {{"account", "account", "Your Account", "", true}, {"feedback", "feedback", "Send Feedback", ""}};
}

std::vector<PanelButton> MenuBarMenu::bottomButtons(const PanelState& s) {
    std::vector<PanelButton> out;
    const bool signedIn = s.phase == AppModel::Phase::signedIn;
    // A system update has no place of its own to open on this desktop: the main window, behind
    // "Finish Setting Up", says what to run.
    if (signedIn && s.needsAppUpdate) {
        // With a version ready, buttonsA already offers the restart, so nothing is added here.
        // This branch also wins over needsAttention, so the finish-setup button is left out while
        // a signed-in app needs an update.
        if (!s.readyVersion) out.push_back({"updateApp", "update", "Update Tandry\u2026", ""});
    } else if (s.needsAttention) {
        out.push_back({"finishSetup", "window",
                       s.phase == AppModel::Phase::signedOut ? "Sign In\u2026" : "Finish Setting Up\u2026",
                       ""});
    }
    if (s.drive.kind == Kind::failed) out.push_back({"tryAgain", "retry", "Try Again", ""});
    if (s.drive.kind == Kind::needsRestart)
        out.push_back({"restartMac", "restart", "Restart Computer\u2026", ""});
    out.push_back({"settings", "settings", "Settings\u2026", "Ctrl+,"});
    out.push_back({"quit", "quit", "Quit Tandry", "Ctrl+Q"});
    return out;
}

bool MenuBarMenu::closesPanel(const std::string& id) {
    // What leads to a window, Settings, the search panel, the file manager or a web page. The rows'
    // and cards' own actions (undo, ok, put back, pause, stop, ...) leave the panel open.
    static const std::set<std::string> leaves{"search",   "openInFinder", "finderActions",
                                              "account",  "feedback",     "finishSetup",
                                              "settings", "keyReminder",  "getMore"};
    return leaves.contains(id);
}

}  // namespace zarvo
