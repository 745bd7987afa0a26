#pragma once
// The numbered steps that get the drive running on this desktop: the mount helper's socket unit,
// a usable FUSE, the file manager's extension, and for a new user of private files the recovery
// key. Each missing step says what to run.

#include "Tandry/AppModel/AppModel.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

// What this desktop offers the drive; found by probe(), which only looks at files (run it off
// the main thread all the same).
struct DesktopSetup {
    bool helperAnswers = true;         // the mount helper's socket takes a connection
    bool fuseDevice = true;            // /dev/fuse opens for reading and writing
    bool fusermount = true;            // fusermount3 is on the PATH
    bool fileManagerExtension = true;  // the file manager loads Tandry's extension

    struct Places {
        std::filesystem::path helperSocket;
        std::filesystem::path fuseDevice = "/dev/fuse";
        std::string path;  // the PATH to search; the process's when empty
        std::vector<std::filesystem::path> extensionFolders;
        std::filesystem::path processRoot = "/proc";  // where running file managers are looked for
    };
    static DesktopSetup probe(const Places& places);
    // The file-manager part of probe() alone (no look at the helper's socket).
    static bool probeExtension(const Places& places);
    static Places defaultPlaces();
    bool operator==(const DesktopSetup&) const = default;
};

struct SetupStep {
    enum class Action { none, checkAgain, saveKey };
    int number = 0;
    bool done = false;
    bool active = false;
    std::string title;
    std::optional<std::string> detail;
    std::optional<std::string> button;
    Action action = Action::none;
    bool operator==(const SetupStep&) const = default;
};

inline constexpr const char* helperCommand = "sudo systemctl enable --now zarvo-mount-helper.socket";
inline constexpr const char* helperRestartCommand = "sudo systemctl restart zarvo-mount-helper.socket";
inline constexpr const char* fuseModuleCommand = "sudo modprobe fuse";
inline constexpr const char* fusePackageCommand = "sudo apt install fuse3";
inline constexpr const char* reinstallCommand = "sudo apt install --reinstall tandry";
inline constexpr const char* extensionCommand = "sudo apt install --reinstall tandry && nautilus -q";

// The set-up screen's header text.
std::string setupIntroText(bool showsKeyStep);
bool showsKeyStep(const AppModel& model);
std::vector<SetupStep> setupSteps(const AppModel::DriveStatus& status, const PrivacyStep& step,
                                  const std::optional<Account>& account, bool keyStep,
                                  const DesktopSetup& desktop);

}  // namespace zarvo
