#pragma once
// The user's cache size, carried from the application to the drive through
// "cache-settings.json" in the container: {"maxBytes": <Int64>}, or {} for the automatic size.

#include "ZarvoCore/Foundation/ChunkStoreLimits.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zarvo {

struct CacheSettings {
    // What callers pass when the system cannot tell the disk's capacity (256 GiB).
    static constexpr std::int64_t unknownDiskCapacity = 274'877'906'944LL;

    // The limits for a disk of `diskCapacity` bytes: the stored choice, else the automatic size,
    // with the fixed margins. A missing, unreadable or malformed file means automatic. Never fails.
    static ChunkStoreLimits load(std::int64_t diskCapacity);
    // Writes the choice (none: automatic). Failures are not reported.
    static void save(std::optional<std::int64_t> maxBytes);

    // The same against a file of the caller's choosing.
    static ChunkStoreLimits load(const std::filesystem::path& file, std::int64_t diskCapacity);
    static void save(const std::filesystem::path& file, std::optional<std::int64_t> maxBytes);

    // The total capacity in bytes of the file system holding `path`, or unknownDiskCapacity.
    static std::int64_t diskCapacity(const std::filesystem::path& path);
};

}  // namespace zarvo
