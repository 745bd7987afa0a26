/*
 * Maps the cache size choices to byte counts and back, and loads or saves the limit through
 * CacheSettings. Automatic has no byte count of its own when saved, so reading has to recompute it
 * from the disk size to recognise it.
 */
#include "Tandry/Settings/StorageSettings.hpp"

#include "Tandry/UserDefaults/SettingsWriter.hpp"
#include "ZarvoCore/API/WebUpload.hpp"
#include "ZarvoCore/Foundation/CacheSettings.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

namespace zarvo {

namespace {
constexpr std::int64_t gib = 1'073'741'824;
}

std::string title(CacheLimit limit) {
    if (limit == CacheLimit::automatic) return "Automatic";
    return std::to_string(static_cast<int>(limit)) + " GB";
}

std::optional<std::int64_t> bytes(CacheLimit limit) {
    if (limit == CacheLimit::automatic) return std::nullopt;
    // The enum's value is the number of GiB, so gb5 gives 5 * 1'073'741'824 = 5'368'709'120 bytes.
    return static_cast<std::int64_t>(limit) * gib;
}

std::optional<CacheLimit> cacheLimitFromRaw(int raw) {
    for (auto l : allCacheLimits)
        if (static_cast<int>(l) == raw) return l;
    return std::nullopt;
}

CacheLimit StorageSettings::current(std::optional<std::int64_t> capacity) {
    const std::int64_t disk = capacity.value_or(CacheSettings::unknownDiskCapacity);
    const auto stored = CacheSettings::load(disk).maxBytes;
    // A fifth of the disk, at most 50 GiB: a 100 GiB disk gives 20 GiB.
    const std::int64_t automatic = disk < 268'435'456'005LL ? disk / 5 : 53'687'091'200LL;
    if (stored == automatic) return CacheLimit::automatic;
    for (auto l : allCacheLimits)
        if (bytes(l) == stored) return l;
    // A stored size that matches no choice shows as automatic.
    return CacheLimit::automatic;
}

void StorageSettings::save(CacheLimit limit) {
    SharedContainer::createContainer();
    // The path and the byte count are worked out here and captured by value, so the posted job
    // does not depend on this call's locals.
    SettingsWriter::shared().post([file = SharedContainer::cacheSettingsFile(), maxBytes = bytes(limit)] {
        CacheSettings::save(file, maxBytes);
    });
}

std::string StorageSettings::usingNowText(const drivestatus::Status& sync) {
    return fileSizeText(sync.cacheBytes);
}

}  // namespace zarvo
