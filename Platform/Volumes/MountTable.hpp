#pragma once
// The kernel's mount table as this process sees it (/proc/self/mountinfo). Reading it never
// touches the mount points themselves, so a dead FUSE mount ("Transport endpoint is not
// connected") cannot block or fail the check.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::volumes {

struct MountEntry {
    int mountId = 0;
    int parentId = 0;
    std::string device;          // "major:minor"
    std::string root;            // the mounted folder of the file system
    std::string mountPoint;      // unescaped
    std::string options;         // per-mount options
    std::string fileSystemType;  // "ext4", "fuse.zarvofs", ...
    std::string source;          // unescaped
    std::string superOptions;

    bool operator==(const MountEntry&) const = default;
};

// Parses mountinfo text; malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The text of /proc/self/mountinfo; empty when it cannot be read.
std::string readMountInfo();

// The entry that is visible at `mountPoint`: the last one mounted there (later mounts
// cover earlier ones). The point is compared after lexical normalisation, without
// following links or touching the disk.
std::optional<MountEntry> visibleMountAt(const std::vector<MountEntry>& table,
                                         const std::filesystem::path& mountPoint);

// How far the kernel reads ahead on a drive's volume: four of the session's 1 MiB reads in flight
// at once. Its default, 128 KiB, cuts a stream into small requests that each wait their turn.
inline constexpr int driveReadAheadKiB = 4096;

// Sets the read-ahead of the volume's backing device (root only). False when it could not.
bool setReadAhead(const MountEntry& entry, int kib);

// "/a/b/" and "/a/./b" both give "/a/b".
std::string normalisedMountPath(const std::filesystem::path& path);

}  // namespace zarvo::volumes
