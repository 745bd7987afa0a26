#pragma once
// Where the file manager's paths meet the drive's: a drive path is an item's path below the
// mount point, its components joined with "/", no leading or trailing "/", in Unicode NFC.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::finder {

// Canonical composition; text that is not UTF-8 comes back unchanged.
std::string nfc(std::string_view text);

// The path's components after "." and ".." are resolved and empty ones dropped (the root "/"
// gives none). Never touches the disk.
std::vector<std::string> components(const std::filesystem::path& path);

// The drive path of a file below the mount point; none for the mount point itself and for
// anything outside it.
std::optional<std::string> drivePath(const std::filesystem::path& file,
                                     const std::filesystem::path& mountPoint);

// The components of a drive path ("" gives none).
std::vector<std::string> splitDrivePath(std::string_view path);

// A local path from a file manager's "file://" URI (percent-decoded); none for other schemes.
std::optional<std::filesystem::path> pathOfURI(std::string_view uri);

// The last component of a path, as shown to the user in messages.
std::string displayName(const std::filesystem::path& path);

}  // namespace zarvo::finder
