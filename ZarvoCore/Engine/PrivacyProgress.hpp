#pragma once
// Progress of turning private files on or off, as drive-status.json carries it under "privacy".

#include <cstdint>
#include <optional>
#include <string>

namespace zarvo {

struct PrivacyProgress {
    std::string target = "off";  // "on" or "off"
    std::int64_t doneBytes = 0;
    std::int64_t totalBytes = 0;
    std::int64_t doneItems = 0;
    std::int64_t totalItems = 0;
    std::int64_t waitingForSpace = 0;
    std::int64_t waitingForStorage = 0;
    std::int64_t later = 0;
    std::int64_t changed = 0;
    bool needsKeys = false;
    std::optional<std::string> problem;
    bool finished = false;
    bool ended = false;

    bool operator==(const PrivacyProgress&) const = default;
};

}  // namespace zarvo
