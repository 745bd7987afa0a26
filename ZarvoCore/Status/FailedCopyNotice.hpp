#pragma once
// What the user is told about copies into the drive that failed to finish: which failures are
// new since the last notice, a title and one line of advice. Pure text over the records.

#include "ZarvoCore/Status/DriveStatusFile.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zarvo {

struct FailedCopyNotice {
    // Newest first (a stable sort); with a date, only those strictly later than it.
    static std::vector<drivestatus::FailedCopy> newer(
        const std::optional<std::vector<drivestatus::FailedCopy>>& copies, std::optional<Date> than);
    static std::string title(const std::vector<drivestatus::FailedCopy>& copies);
    static std::string advice(const std::vector<drivestatus::FailedCopy>& copies);
};

}  // namespace zarvo
