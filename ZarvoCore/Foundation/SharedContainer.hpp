#pragma once
// The folder all programs share, and the name of every file, folder and marker in it. Nothing is
// cached: every access builds the path anew and touches the disk. Location: "ZARVO_CONTAINER"
// when set (a relative path counts from the working folder), else "$XDG_DATA_HOME/Zarvo" (default
// "~/.local/share/Zarvo"). `url()` never creates the folder; writers create it (mode 0700) first, and every
// program calls `prepare()` as it starts: the container is the user's alone. No accessor throws: a state file
// that cannot be read reads as absent, a failed write leaves the disk as it was.

#include "ZarvoCore/Records/Account.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

struct SharedContainer {
    using Path = std::filesystem::path;

    // Names in the container.
    static constexpr const char* statusFileName = "drive-status.json";
    static constexpr const char* stoppedUploadsFileName = "stopped-uploads.json";
    static constexpr const char* stopsDoneFileName = "stopped-done.json";
    static constexpr const char* stoppedHandOverName = "Stopped uploads";
    static constexpr const char* uploadSettingsFileName = "upload-settings.json";
    static constexpr const char* cacheSettingsFileName = "cache-settings.json";
    static constexpr const char* keepListFileName = "keep-on-this-mac.json";
    static constexpr const char* startupTraceFileName = "drive-startup.txt";
    static constexpr const char* reportsName = "Reports";
    static constexpr const char* uploadsName = "Uploads";
    static constexpr const char* driveName = "Drive";
    static constexpr const char* treeFileName = "tree.json";
    static constexpr const char* treeJournalFileName = "tree.journal";
    static constexpr const char* refreshName = "Refresh";
    static constexpr const char* cacheName = "Cache";
    static constexpr const char* stagingName = "Staging";
    static constexpr const char* xattrsName = "Xattrs";
    static constexpr const char* locksName = "Locks";
    static constexpr const char* signedOutPrefix = "Signed out ";
    static constexpr const char* clearCacheRequestName = "clear-recent-files";
    static constexpr const char* privateFilesName = "private-files";
    static constexpr const char* driveIconWhiteName = "drive-icon-white";
    static constexpr const char* errorReportsOffName = "no-error-reports";
    static constexpr const char* lastUserIDName = "account-id";
    static constexpr const char* testHangName = "test-hang-drive-start";
    // The server chosen in the app (one line, its address); none: the default server.
    static constexpr const char* serverAddressName = "server-address";

    // The container folder.
    static Path url();

    static Path driveDirectory() { return url() / driveName; }
    static Path treeFile() { return driveDirectory() / treeFileName; }
    static Path treeJournalFile() { return driveDirectory() / treeJournalFileName; }
    static Path refreshDirectory() { return driveDirectory() / refreshName; }
    static Path cacheDirectory() { return driveDirectory() / cacheName; }
    static Path stagingDirectory() { return driveDirectory() / stagingName; }
    static Path xattrsDirectory() { return driveDirectory() / xattrsName; }
    static Path locksDirectory() { return driveDirectory() / locksName; }
    static Path statusFile() { return url() / statusFileName; }
    static Path stoppedUploadsFile() { return url() / stoppedUploadsFileName; }
    static Path stopsDone() { return url() / stopsDoneFileName; }
    static Path stoppedHandOver() { return url() / stoppedHandOverName; }
    static Path uploadSettingsFile() { return url() / uploadSettingsFileName; }
    static Path cacheSettingsFile() { return url() / cacheSettingsFileName; }
    static Path keepListFile() { return url() / keepListFileName; }
    static Path startupTraceFile() { return url() / startupTraceFileName; }
    static Path reportsDirectory() { return url() / reportsName; }
    static Path uploadsDirectory() { return url() / uploadsName; }
    static Path clearCacheRequest() { return url() / clearCacheRequestName; }
    static Path privateFilesFile() { return url() / privateFilesName; }
    static Path driveIconWhiteMarker() { return url() / driveIconWhiteName; }
    static Path errorReportsOffMarker() { return url() / errorReportsOffName; }
    static Path lastUserIDFile() { return url() / lastUserIDName; }
    static Path testHangMarker() { return url() / testHangName; }
    static Path serverAddressFile() { return url() / serverAddressName; }
    // A new "Signed out <UUID>" folder path (not created).
    static Path newSignedOutDirectory();

    // Creates the container folder (0700) with its parents, narrowing it to 0700 when it was
    // wider; false when that fails.
    static bool createContainer();
    // What every program does first: creates the container and its Drive folder (0700) and takes
    // the group and other bits off everything already in them, which an older version or another
    // program may have left readable by others. False when the container can't be made private.
    static bool prepare();

    // The last known private-files state of the account: "on" or "off" (trimmed), else none.
    static std::optional<PrivateFiles> privateFiles();
    static void setPrivateFiles(std::optional<PrivateFiles> value);
    // Writes `value` only when the file still holds `expected` (none equals only none).
    static void savePrivateFiles(std::optional<PrivateFiles> value, std::optional<PrivateFiles> ifStill);

    static bool driveIconWhite();
    static void setDriveIconWhite(bool on);
    static bool errorReportsOff();
    static void setErrorReportsOff(bool on);

    // The signed-in account's id (trimmed; empty reads as none).
    static std::optional<std::string> lastUserID();
    static void setLastUserID(const std::optional<std::string>& id);
    // Writes (or, with none, removes) the chosen server's address; ZarvoConfig reads it. False
    // when the disk was not changed.
    static bool setServerAddress(const std::optional<std::string>& address);

    // Asks the drive to clear its cache of recently read files (creates the empty marker; the
    // container folder must exist). False when it could not be made.
    static bool requestCacheClear();
};

}  // namespace zarvo
