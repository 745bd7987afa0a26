#pragma once
// Small decisions several programs must make the same way. All pure: callers supply every fact.

#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

// Which system can run the drive. On Linux the running system's version is the kernel's.
struct MacOSSupport {
    struct Version {
        int major = 0;
        int minor = 0;
        int patch = 0;
        auto operator<=>(const Version&) const = default;
    };

    // The oldest kernel that can connect the drive (FUSE 3 with the features the volume uses).
    static constexpr Version oldest{5, 10, 0};

    static bool canConnectDrive(const Version& version) { return version >= oldest; }
    // "6.1", or "6.1.3" when the patch is not 0.
    static std::string name(const Version& version);
    // The running kernel's version (uname), none when it cannot be read.
    static std::optional<Version> running();
    // "6.1.0-18-amd64" -> 6.1.0; none when it does not start with a number.
    static std::optional<Version> parse(std::string_view release);
};

// When the application may install a downloaded update without disturbing the user.
struct UpdateTiming {
    static constexpr double idleNeeded = 300;
    static constexpr double longIdle = 1800;

    struct Moment {
        double idleSeconds = 0;  // since the user last touched keyboard or mouse
        int pendingUploads = 0;
        int pendingChanges = 0;
        bool uploading = false;
        bool windowOpen = false;
        bool waitsForAnswer = false;
    };

    static bool canInstall(const Moment& moment);
};

// How a conflicting copy of a file is named: "Report (Conflict from Studio 2).pdf".
struct ConflictNaming {
    // `attempt` 2 and up adds the number. A result longer than 255 bytes is shortened in its base
    // (at a character boundary) so it stays a usable name.
    static std::string name(std::string_view fileName, std::string_view device, int attempt);
};

// Names that never leave this machine, and folders not worth uploading.
struct SyncExclusions {
    // Housekeeping files of the system and office applications (exact, case counts).
    static bool isExcluded(std::string_view filename);
    // Tool outputs that can be made again ("node_modules", ..., or "<something>.nosync").
    static bool isRebuildable(std::string_view folderName);
};

// What happens when another account signs in while this machine holds unsaved work.
struct AccountSwitch {
    enum class Decision { sameAccount, clearOldDrive, finishOldAccountFirst };

    static Decision decide(const std::optional<std::string>& previousUserID, std::string_view newUserID,
                           int waitingFiles, int waitingChanges);
    static std::string finishFirstMessage(int waitingFiles, int waitingChanges);
};

// Splits a name at its extension as file names are read: "a.tar.gz" -> ("a.tar", "gz"); a leading
// dot alone does not start an extension (".bashrc" has none), nor does a trailing one.
struct NameParts {
    std::string_view base;
    std::optional<std::string_view> extension;
};
NameParts splitExtension(std::string_view name);

}  // namespace zarvo
