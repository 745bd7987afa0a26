#pragma once
// The main window's home screen: the drive's one status line, the set-up rows while the drive is
// not connected, and the warning about recovery-key files kept inside the drive.

#include "Tandry/AppModel/AppModel.hpp"
#include "Tandry/Windows/SetupSteps.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zarvo {

struct DriveStatusLine {
    std::string icon;
    std::string color;  // "red", "orange", "green", "accent" or "secondary"
    std::string title;
    std::optional<std::string> detail;
    bool operator==(const DriveStatusLine&) const = default;
};

DriveStatusLine driveStatusLine(const AppModel& model);

struct HomeSetupRow {
    enum class Action { none, checkAgain, enterKey, connect };
    bool done = false;
    std::string title;
    std::optional<std::string> detail;
    std::optional<std::string> button;
    Action action = Action::none;
    bool operator==(const HomeSetupRow&) const = default;
};

bool homeShowsSetup(const AppModel& model);
std::vector<HomeSetupRow> homeSetupRows(const AppModel& model, const DesktopSetup& desktop);
bool homeCanOpenDrive(const AppModel& model);

// The user default of the recovery-key paths the user acknowledged, one per line.
inline constexpr const char* recoveryKeyInsideSeenKey = "recoveryKeyInsideSeen";
std::vector<std::string> unseenRecoveryKeyPaths(const std::vector<std::string>& paths,
                                                const std::string& seen);
// `seen` with every path shown so far added.
std::string acknowledgeRecoveryKeyPaths(const std::vector<std::string>& paths, const std::string& seen);
std::string recoveryKeyInsideText(const std::string& path);

}  // namespace zarvo
