/*
 * Keeps the General tab's switches in step with what is stored: the autostart entry, the upload
 * settings file, the user defaults and the shared container's markers. The constructor reads the
 * stored values, and each setter updates its observed value first, then posts the slower writing
 * to the settings writer. Those jobs carry copies of what they need, so they can outlive the tab;
 * only the correction after a failed login item change comes back to it, guarded by `alive_`. The
 * login item combines the user's own entry with the system-wide ones, where the first file that
 * can be read decides.
 */
#include "Tandry/Settings/GeneralSettings.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"
#include "Tandry/UserDefaults/SettingsWriter.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

namespace zarvo {
namespace {

// The command goes into the Exec line as it is, without quoting, so it has to be plain already;
// `standardCommand` takes care of that for the running program's path.
std::string autostartEntry(const std::string& command) {
    return "[Desktop Entry]\nType=Application\nName=Tandry\nExec=" + command +
           "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
}

// Hides the system-wide entry of the same name for this user only.
constexpr const char* hidingEntry = "[Desktop Entry]\nType=Application\nName=Tandry\nHidden=true\n";

// Whether an entry file starts the app: present, and not turned off in it.
std::optional<bool> entryStarts(const std::filesystem::path& file) {
    // None and false differ for the callers: none (no text read) sends them on to the next file,
    // false is an answer and ends the search. At most 64 KiB is asked for.
    auto text = files::tryReadFile(file, 1 << 16);
    if (!text) return std::nullopt;
    // A desktop that keeps the entry but turned it off says so in the file.
    return text->find("Hidden=true") == std::string::npos &&
           text->find("X-GNOME-Autostart-enabled=false") == std::string::npos;
}

}  // namespace

std::string GeneralSettings::searchShortcutHelp(std::string_view desktop) {
    // Compares whole names in lower case, so `name` must be given in lower case. "ubuntu:GNOME" is
    // cut at 6 into "ubuntu", then from 7 into "GNOME", which matches "gnome".
    const auto names = [&](std::string_view name) {
        // A colon-separated list; the first name the desktop's own.
        for (size_t start = 0; start <= desktop.size();) {
            size_t end = desktop.find(':', start);
            if (end == std::string_view::npos) end = desktop.size();
            std::string part(desktop.substr(start, end - start));
            // The unsigned char matters: `std::tolower` is undefined for negative values, which a
            // plain char can hold for non-ASCII bytes.
            std::transform(part.begin(), part.end(), part.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (part == name) return true;
            start = end + 1;
        }
        return false;
    };
    const std::string command = searchCommand;
    if (names("gnome"))
        return "To search from anywhere, open Settings › Keyboard › View and Customize Shortcuts › Custom "
               "Shortcuts, and add one with the command " +
               command + " and the keys you like, such as Ctrl+Alt+O.";
    if (names("kde"))
        return "To search from anywhere, open System Settings › Shortcuts, choose Add New › Command or "
               "Script, "
               "enter " +
               command + " and give it the keys you like, such as Ctrl+Alt+O.";
    if (names("sway"))
        return "To search from anywhere, add this line to your sway configuration and reload it: bindsym "
               "Ctrl+Alt+o exec " +
               command;
    return "To search from anywhere, add a shortcut in your desktop’s keyboard settings that runs " +
           command + ", with the keys you like, such as Ctrl+Alt+O.";
}

std::filesystem::path LoginItem::standardFile() {
    return files::userConfigFolder() / "autostart" / "tandry.desktop";
}

std::vector<std::filesystem::path> LoginItem::standardSystemFiles() {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    // An empty variable counts as unset, as the XDG rules have it.
    const std::string list = dirs && *dirs ? dirs : "/etc/xdg";
    std::vector<std::filesystem::path> found;
    std::size_t start = 0;
    while (start <= list.size()) {
        // For the last directory `find` returns npos, which `min` turns into the list's length;
        // `start` then passes the end and the loop stops.
        const auto end = std::min(list.find(':', start), list.size());
        const std::string dir = list.substr(start, end - start);
        // Empty and relative entries are skipped. The order of the rest is kept, because `enabled`
        // and `unregister` take the first entry that can be read.
        if (!dir.empty() && dir.front() == '/')
            found.push_back(std::filesystem::path(dir) / "autostart" / "tandry.desktop");
        start = end + 1;
    }
    return found;
}

std::string LoginItem::standardCommand() {
    std::error_code ec;
    // When the program's file was replaced or deleted while running, Linux adds " (deleted)" to
    // this link; the space and brackets fail the test below, and the bare name "tandry" is used.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // Anything else would need the Exec line's quoting; a plain path is what installs and builds use.
    constexpr std::string_view plainCharacters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-";
    const bool plain = !ec && !self.empty() && self.front() == '/' &&
                       self.find_first_not_of(plainCharacters) == std::string::npos;
    return plain ? self : "tandry";
}

bool LoginItem::enabled() const {
    // The user's own entry settles it even when it says off; system entries count only when it
    // gives no answer.
    if (auto own = entryStarts(file_)) return *own;
    // The first system entry of the name is the one the desktop reads.
    for (const auto& system : systemFiles_)
        if (auto starts = entryStarts(system)) return *starts;
    return false;
}

void LoginItem::registerItem() {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) throw std::system_error(ec);
    files::writeAtomically(file_, autostartEntry(command_), 0644);
}

void LoginItem::unregister() {
    // Looks past the user's own file, since the question is what would start the app once that
    // file is gone. The search stops at the first readable entry, as in `enabled`.
    bool systemStarts = false;
    for (const auto& system : systemFiles_)
        if (auto starts = entryStarts(system)) {
            systemStarts = *starts;
            break;
        }
    std::error_code ec;
    if (systemStarts) {
        std::filesystem::create_directories(file_.parent_path(), ec);
        if (ec) throw std::system_error(ec);
        // Removing the user's file here would let the system entry start the app again. The
        // "Hidden=true" in this one makes `enabled` return false.
        files::writeAtomically(file_, hidingEntry, 0644);
        return;
    }
    // A file that is already absent is no error for `remove`, so turning the item off twice works.
    std::filesystem::remove(file_, ec);
    if (ec) throw std::system_error(ec);
}

// These words are what `setDriveIcon` stores and `driveIconDefault` compares with; changing one
// here alone would make a stored black or white read back as automatic.
std::string_view rawValue(DriveIconChoice choice) {
    switch (choice) {
        case DriveIconChoice::automatic:
            return "automatic";
        case DriveIconChoice::black:
            return "black";
        case DriveIconChoice::white:
            return "white";
    }
    return "automatic";
}

// `defaults_` and `loginItem_` are built from `options_`, not from the moved-from parameter, so
// `options_` must stay declared before them.
GeneralSettings::GeneralSettings(Options options)
    : options_(std::move(options)),
      defaults_(options_.userDefaults),
      loginItem_(options_.autostartFile, options_.systemAutostartFiles, options_.autostartCommand) {
    openAtLogin.set(loginItem_.enabled());
    uploadLimit.set(static_cast<int>(UploadSettings::load().limitMbps.value_or(0)));
    sendsErrorReports.set(sendsErrorReportsDefault(defaults_));
    driveIcon.set(driveIconDefault(defaults_));
}

void GeneralSettings::setOpenAtLogin(bool on) {
    openAtLogin.set(on);
    std::weak_ptr<int> alive = alive_;
    // The job works on its own copies of the item and the defaults, as it runs off the main
    // thread. `this` is carried along but used only in the block posted back to `main`, after
    // `alive` is checked.
    SettingsWriter::shared().post(
        [this, alive, on, item = loginItem_, defaults = defaults_, main = options_.main]() mutable {
            try {
                if (on) {
                    item.registerItem();
                } else {
                    item.unregister();
                }
                // Reached only when the entry was written or removed; an exception above skips it,
                // so a failed change does not record the user's choice.
                defaults.set("userTurnedOffOpenAtLogin", !on);
            } catch (const std::exception&) {
                log::logger("App").error("settings: the login item could not be changed");
                // The switch shows what is really there.
                if (main) {
                    main->post([this, alive, item] {
                        if (alive.lock()) openAtLogin.set(item.enabled());
                    });
                }
            }
        });
}

void GeneralSettings::setUploadLimit(int mbps) {
    uploadLimit.set(mbps);
    SharedContainer::createContainer();
    SettingsWriter::shared().post([mbps, file = SharedContainer::uploadSettingsFile()] {
        // Loaded first, so that a pause in force stays as it is.
        auto settings = UploadSettings::load(file);
        // 0 from the pop-up means no limit and is stored as none, which the constructor turns back
        // into 0; 20 is stored as 20.
        settings.limitMbps = mbps == 0 ? std::nullopt : std::optional<std::int64_t>(mbps);
        settings.save(file);
    });
}

void GeneralSettings::setSendsErrorReports(bool on) {
    sendsErrorReports.set(on);
    defaults_.set("sendErrorReports", on);
    // Turning off takes effect here, without waiting for the writer's queue; turning on has to
    // wait for the job below.
    if (!on && options_.crashReporting) options_.crashReporting(false);
    SharedContainer::createContainer();
    SettingsWriter::shared().post([on, crashReporting = options_.crashReporting] {
        // The marker goes before the crash reporting starts again, so that the start is not
        // refused; the drive follows the marker within its next status pass.
        SharedContainer::setErrorReportsOff(!on);
        if (on && crashReporting) crashReporting(true);
    });
}

void GeneralSettings::setDriveIcon(DriveIconChoice choice) {
    driveIcon.set(choice);
    defaults_.set("driveIcon", std::string(rawValue(choice)));
    // The desktop's style is asked for here, on the main thread, and only the answer goes into the
    // job. Without a callback it counts as light.
    const bool dark = options_.darkAppearance && options_.darkAppearance();
    SettingsWriter::shared().post([choice, dark] { applyDriveIcon(choice, dark); });
}

void GeneralSettings::applyDriveIcon(DriveIconChoice choice, bool dark) {
    // Black gives false in either style; automatic gives white only when dark.
    const bool white = choice == DriveIconChoice::white || (choice == DriveIconChoice::automatic && dark);
    SharedContainer::createContainer();
    SharedContainer::setDriveIconWhite(white);
}

std::optional<std::size_t> GeneralSettings::uploadLimitIndex() const {
    for (std::size_t i = 0; i < limitChoices.size(); ++i)
        if (limitChoices[i].mbps == uploadLimit.get()) return i;
    return std::nullopt;
}

std::string GeneralSettings::versionText(const std::string& appVersion) {
    return "Version " + appVersion;
}

bool GeneralSettings::sendsErrorReportsDefault(const UserDefaults& defaults) {
    return defaults.boolValue("sendErrorReports").value_or(true);
}

DriveIconChoice GeneralSettings::driveIconDefault(const UserDefaults& defaults) {
    const auto raw = defaults.stringValue("driveIcon");
    if (raw == "black") return DriveIconChoice::black;
    if (raw == "white") return DriveIconChoice::white;
    return DriveIconChoice::automatic;
}

}  // namespace zarvo
