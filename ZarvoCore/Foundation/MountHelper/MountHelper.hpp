#pragma once
// What the application, the mount helper and the file manager extension agree on: the helper's
// service names and version, where the drive is mounted and under which type, the mount-source
// names, and the checks they share. The mount table is read from /proc/self/mountinfo; the
// mount point itself is never touched, so a dead FUSE mount cannot hang or fool a check.

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

struct MountHelper {
    static constexpr std::string_view bundleIdentifier = "app.tandry.Tandry";
    // The helper's service name, and the name under which it is registered with the system.
    static constexpr std::string_view machService = "app.tandry.Tandry.MountHelper";
    static constexpr std::string_view plistName = "app.tandry.Tandry.MountHelper.plist";
    // Where the helper listens (the service manager's socket unit names the same path).
    static constexpr std::string_view socketPath = "/run/zarvo-mount-helper.sock";
    // The version of the helper and its protocol.
    static constexpr std::int64_t version = 7;

    // The type the mount is made with; the kernel lists a FUSE mount of it as "fuse.zarvofs".
    static constexpr std::string_view fileSystemType = "ZarvoFS";
    static constexpr std::string_view fuseSubtype = "zarvofs";
    static constexpr std::string_view mountTableType = "fuse.zarvofs";

    static constexpr std::string_view resource = "/Library/Application Support/Zarvo/MountSource";
    static constexpr std::array<std::string_view, 3> allResources = {
        "/Library/Application Support/Zarvo/MountSource",
        "/Library/Application Support/Zarvo/MountSource-2",
        "/Library/Application Support/Zarvo/MountSource-3",
    };

    // The reply to a failed mount when the helper gave no reason.
    static constexpr std::string_view mountFailedText = "Mount failed.";

    // Where the drive is mounted: "/Volumes/Tandry" unless the configuration moves it
    // (ZARVO_MOUNT_POINT).
    static std::filesystem::path mountPoint();

    // Whether the drive's FUSE volume is what is mounted at the mount point now.
    static bool isMounted();
    // The same for a given mount point and mountinfo text (for tests and the helper).
    static bool isMounted(const std::filesystem::path& mountPoint, std::string_view mountInfo);

    // The other mounts the drive's file-system program serves (mount points of "fuse.zarvofs"
    // mounts other than the drive's own), from mountinfo text: ending the program's processes
    // to restart it would break them.
    static std::vector<std::string> otherFileSystemServiceDisks(std::string_view mountInfo);
    static std::vector<std::string> otherFileSystemServiceDisks(std::string_view mountInfo,
                                                                const std::filesystem::path& mountPoint);

    // The three mount sources, the given one first when it is one of them.
    static std::vector<std::string> resources(const std::optional<std::string>& startingWith);

    // Whether a failure text says the mount's device or source was busy. Linux words it "Device
    // or resource busy", so the match ignores case.
    static bool saysResourceBusy(std::string_view text);

    // Whether a mount that failed with this error number should move on to the next source.
    static bool shouldTryNextAddress(int errorNumber) { return errorNumber == EBUSY; }
};

}  // namespace zarvo
