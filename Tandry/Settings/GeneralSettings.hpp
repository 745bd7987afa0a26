#pragma once
// The General tab: open at login (the XDG autostart file), the upload speed limit
// (upload-settings.json, which the drive rereads every 2 s), the drive icon's colour, and the
// error-report consent (the user default and the container's "no-error-reports" marker, which
// the app and the drive both follow at once). Each value is read once when the tab is made;
// each setter shows the new value at once and writes it on the settings writer
// (`SettingsWriter::shared()`), in order, so the window never waits on the disk. Main thread only.

#include "Tandry/UserDefaults/UserDefaults.hpp"
#include "ZarvoCore/Foundation/MainExecutor.hpp"
#include "ZarvoCore/Foundation/Observed.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// The login item: a `.desktop` file in the user's autostart folder. A system-wide entry (the
// package's, in /etc/xdg/autostart) starts the app for every user unless the user's own entry of the
// same name hides it, so turning the item off writes a hiding entry where one exists.
class LoginItem {
  public:
    explicit LoginItem(std::filesystem::path file, std::vector<std::filesystem::path> systemFiles = {},
                       std::string command = "tandry")
        : file_(std::move(file)), systemFiles_(std::move(systemFiles)), command_(std::move(command)) {}
    // ~/.config/autostart/tandry.desktop.
    static std::filesystem::path standardFile();
    // autostart/tandry.desktop in each of $XDG_CONFIG_DIRS (/etc/xdg).
    static std::vector<std::filesystem::path> standardSystemFiles();
    // The running program, when its path can stand in an entry's Exec line as it is; else "tandry".
    static std::string standardCommand();
    bool enabled() const;
    // Throws std::system_error when the file cannot be written or removed.
    void registerItem();
    void unregister();
    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path file_;
    std::vector<std::filesystem::path> systemFiles_;
    std::string command_;
};

enum class DriveIconChoice { automatic, black, white };
std::string_view rawValue(DriveIconChoice choice);

class GeneralSettings {
  public:
    struct Options {
        std::filesystem::path userDefaults;                       // UserDefaults::standardFile() in the app
        std::filesystem::path autostartFile;                      // LoginItem::standardFile() in the app
        std::vector<std::filesystem::path> systemAutostartFiles;  // LoginItem::standardSystemFiles()
        std::string autostartCommand = "tandry";                  // LoginItem::standardCommand()
        // Turns this process's crash reporting on or off: off at once, on from the settings writer
        // once the marker is gone.
        std::function<void(bool)> crashReporting;
        // Whether the desktop is in a dark style (the automatic drive icon is white then).
        std::function<bool()> darkAppearance;
        // Where a change that could not be written puts its switch back on what is really there;
        // none leaves the switch as the user set it.
        MainExecutor* main = nullptr;
    };

    struct LimitChoice {
        int mbps;
        const char* title;
    };
    static constexpr std::array<LimitChoice, 5> limitChoices{{{0, "As fast as possible"},
                                                              {50, "Up to 50 Mbps"},
                                                              {20, "Up to 20 Mbps"},
                                                              {10, "Up to 10 Mbps"},
                                                              {5, "Up to 5 Mbps"}}};
    static constexpr std::array<const char*, 3> iconTitles{"Automatic", "Black", "White"};

    static constexpr const char* openAtLoginTitle = "Open Tandry when you log in";
    static constexpr const char* openAtLoginFooter = "Tandry needs to be running for the drive to work.";
    static constexpr const char* uploadsHeader = "Uploads";
    static constexpr const char* uploadSpeedTitle = "Upload speed";
    static constexpr const char* uploadsFooter =
        "Limit uploads so video calls and browsing stay smooth. Opening files is never slowed down.";
    static constexpr const char* appearanceHeader = "Appearance";
    static constexpr const char* driveIconTitle = "Drive icon";
    static constexpr const char* driveIconFooter =
        "Automatic is black in Light mode and white in Dark mode. Choose White if your desktop picture is "
        "dark.";
    static constexpr const char* searchHeader = "Search";
    static constexpr const char* searchTitle = "Search from anywhere";
    static constexpr const char* searchShortcut = "Ctrl+Alt+O";
    // Wayland lets no app take a key of its own: the user binds the command in the desktop.
    static constexpr const char* searchShortcutElsewhere = "Set in your desktop";
    static constexpr const char* searchCommand = "tandry --toggle-search";
    static constexpr const char* updatesHeader = "Updates";
    static constexpr const char* privacyHeader = "Privacy";
    static constexpr const char* errorReportsTitle = "Send error reports";
    static constexpr const char* errorReportsFooter =
        "When something goes wrong, Tandry sends a short technical report so we can fix it. It never "
        "includes your files or their names.";

    explicit GeneralSettings(Options options);

    // How to bind `searchCommand` to a key in the keyboard settings of the desktop named as in
    // XDG_CURRENT_DESKTOP ("GNOME", "ubuntu:GNOME", "KDE", "sway"...).
    static std::string searchShortcutHelp(std::string_view desktop);

    Observed<bool> openAtLogin{false};
    Observed<int> uploadLimit{0};  // Mbps, 0 = no limit
    Observed<bool> sendsErrorReports{true};
    Observed<DriveIconChoice> driveIcon{DriveIconChoice::automatic};

    void setOpenAtLogin(bool on);
    void setUploadLimit(int mbps);
    void setSendsErrorReports(bool on);
    void setDriveIcon(DriveIconChoice choice);

    // The pop-up's row for the stored limit; none for a limit that is not offered (such as 30).
    std::optional<std::size_t> uploadLimitIndex() const;
    // "Version " and the app's version text.
    static std::string versionText(const std::string& appVersion);

    // The user default "sendErrorReports"; true when absent or not a Bool.
    static bool sendsErrorReportsDefault(const UserDefaults& defaults);
    // The user default "driveIcon"; automatic when absent or unknown.
    static DriveIconChoice driveIconDefault(const UserDefaults& defaults);
    // Sets or removes the container's white-icon marker for the choice.
    static void applyDriveIcon(DriveIconChoice choice, bool dark);

  private:
    Options options_;
    UserDefaults defaults_;
    LoginItem loginItem_;
    // Gone with the tab: work posted back from the writer finds it no more.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zarvo
