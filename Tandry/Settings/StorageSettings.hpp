#pragma once
// The Storage tab: the size of the drive's cache of recently read files (cache-settings.json,
// which the running drive rereads within 2 s), how much it holds now, and the request to empty
// it of what is not kept on this computer (the container's "clear-recent-files" marker).

#include "Tandry/AppModel/AppModel.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zarvo {

enum class CacheLimit { automatic = 0, gb5 = 5, gb10 = 10, gb25 = 25, gb50 = 50, gb100 = 100 };

inline constexpr std::array<CacheLimit, 6> allCacheLimits{CacheLimit::automatic, CacheLimit::gb5,
                                                          CacheLimit::gb10,      CacheLimit::gb25,
                                                          CacheLimit::gb50,      CacheLimit::gb100};

// "Automatic", "5 GB", ...
std::string title(CacheLimit limit);
// The bytes written for a choice (GiB); none for automatic.
std::optional<std::int64_t> bytes(CacheLimit limit);
// Only the six raw values make a limit.
std::optional<CacheLimit> cacheLimitFromRaw(int raw);

class StorageSettings {
  public:
    static constexpr const char* header = "This Computer";
    static constexpr const char* limitTitle = "Space for recent files";
    static constexpr const char* usingNowTitle = "Using now";
    static constexpr const char* freeUpTitle = "Free up space";
    static constexpr const char* freeUpButton = "Remove Recent Files\u2026";
    static constexpr const char* footer =
        "Files in Tandry take no space on this computer. To open them instantly, Tandry keeps the parts you "
        "used "
        "recently, up to the size you choose. It always gives space back when your computer runs low.";
    static constexpr const char* confirmTitle = "Remove recent files from this computer?";
    static constexpr const char* confirmMessage =
        "Your files stay in Tandry. They stream from the cloud again when you open them.";
    static constexpr const char* confirmButton = "Remove Recent Files";

    // The choice that matches the stored limit, for a home disk of `capacity` bytes (none when
    // the system cannot tell).
    static CacheLimit current(std::optional<std::int64_t> capacity);
    // Writes the choice on the settings writer; automatic leaves the key out.
    static void save(CacheLimit limit);
    static std::string usingNowText(const drivestatus::Status& sync);
    static bool canFreeUp(AppModel::Phase phase) { return phase == AppModel::Phase::signedIn; }
};

}  // namespace zarvo
