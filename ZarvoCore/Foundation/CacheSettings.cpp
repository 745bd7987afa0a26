/*
 * Reads and writes the chosen cache size as a small JSON file and finds the capacity of the disk
 * that the automatic size is based on. Loading starts from the defaults for that capacity and
 * replaces only the maximum when the file holds one. The overloads without a path use the file in
 * the shared container.
 */
#include "ZarvoCore/Foundation/CacheSettings.hpp"
#include "Platform/Log/Log.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Storage/Storage.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

#include <limits>

namespace zarvo {

ChunkStoreLimits CacheSettings::load(const std::filesystem::path& file, std::int64_t diskCapacity) {
    ChunkStoreLimits limits = ChunkStoreLimits::defaults(diskCapacity);
    auto text = files::tryReadFile(file, 64 * 1024);
    if (!text) return limits;
    try {
        const json::Json doc = json::parse(*text);
        // The assignment comes last, so an exception on the way leaves the defaults untouched.
        if (auto stored = json::Object(doc).optionalInt64("maxBytes")) limits.maxBytes = *stored;
    } catch (const json::JsonError&) {
        // Not JSON, not an object, or "maxBytes" not an integer: the automatic size.
    }
    return limits;
}

void CacheSettings::save(const std::filesystem::path& file, std::optional<std::int64_t> maxBytes) {
    json::Json doc = json::Json::object();
    if (maxBytes) doc["maxBytes"] = *maxBytes;
    (void)files::tryCreateDirectories(file.parent_path(), files::privateFolderMode);  // the write tells
    if (!files::tryWriteAtomically(file, json::write(doc), files::defaultFileMode))
        log::logger("Cache").error("could not save the cache size to {}", file.string());
}

ChunkStoreLimits CacheSettings::load(std::int64_t diskCapacity) {
    return load(SharedContainer::cacheSettingsFile(), diskCapacity);
}

void CacheSettings::save(std::optional<std::int64_t> maxBytes) {
    save(SharedContainer::cacheSettingsFile(), maxBytes);
}

std::int64_t CacheSettings::diskCapacity(const std::filesystem::path& path) {
    // The folder may not exist yet: ask for the nearest one that does.
    std::filesystem::path probe = path;
    for (int i = 0; i < 64; ++i) {
        // Without an answer for /a/b/c, it asks /a/b, then /a, then /. A reported capacity of 0
        // counts as unknown.
        if (auto total = storage::capacityBytes(probe)) return *total == 0 ? unknownDiskCapacity : *total;
        // Ends the climb at the root, which is its own parent, or at the first part of a relative
        // path.
        if (!probe.has_parent_path() || probe.parent_path() == probe) break;
        probe = probe.parent_path();
    }
    return unknownDiskCapacity;
}

}  // namespace zarvo
