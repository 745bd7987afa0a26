#pragma once
// Disk facts and file tricks the local content store needs: free space of a volume,
// freeing the blocks of a file range, cheap copies, file dates. Linux backings:
// statvfs, fallocate(PUNCH_HOLE), FICLONE / copy_file_range, statx.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zarvo::storage {

// Bytes an unprivileged writer may still use on the volume holding `path`
// (statvfs f_bavail × f_frsize); nothing when the volume cannot be asked.
std::optional<std::int64_t> availableBytes(const std::filesystem::path& path);

// Total size of the volume holding `path`; nothing when it cannot be asked.
std::optional<std::int64_t> capacityBytes(const std::filesystem::path& path);

// Frees the disk blocks of [offset, offset + length) of an open file; the file keeps
// its length and the range reads as zeros. Returns the error number on failure.
std::error_code punchHole(int fd, std::int64_t offset, std::int64_t length);
// The same for a file named by its path, opened for the time of the call.
std::error_code punchHole(const std::filesystem::path& file, std::int64_t offset, std::int64_t length);

// Copies `from` to a new file `to` (which must not exist), sharing blocks when the
// file system can clone them. The new file gets `mode`. On failure nothing is left at `to`.
std::error_code copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                         unsigned mode = 0600);

// Last access of a file in seconds since 1970; nothing when the system gives none.
std::optional<double> lastAccessTime(const std::filesystem::path& path);

// Creation (birth) time of a file or folder in seconds since 1970; nothing when the
// file system does not record it.
std::optional<double> creationTime(const std::filesystem::path& path);

// Last change of a file's contents in seconds since 1970.
std::optional<double> modificationTime(const std::filesystem::path& path);

}  // namespace zarvo::storage
