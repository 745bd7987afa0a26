#include "ZarvoCore/Engine/FailedCopyNotice.hpp"

#include <algorithm>

namespace zarvo {

std::vector<ZarvoDrive::FailedCopy> FailedCopyNotice::newer(
    const std::optional<std::vector<ZarvoDrive::FailedCopy>>& copies, std::optional<Date> than) {
    std::vector<ZarvoDrive::FailedCopy> sorted = copies.value_or(std::vector<ZarvoDrive::FailedCopy>{});
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const ZarvoDrive::FailedCopy& a, const ZarvoDrive::FailedCopy& b) { return a.at > b.at; });
    if (than) std::erase_if(sorted, [&](const ZarvoDrive::FailedCopy& c) { return !(c.at > *than); });
    return sorted;
}

std::string FailedCopyNotice::title(const std::vector<ZarvoDrive::FailedCopy>& copies) {
    if (copies.size() == 1) return "A file didn\u2019t get added";
    return std::to_string(copies.size()) + " files didn\u2019t get added";
}

std::string FailedCopyNotice::advice(const std::vector<ZarvoDrive::FailedCopy>& copies) {
    if (copies.size() == 1) {
        return "\u201c" + copies.front().name() +
               "\u201d and anything after it. Keep your originals and copy again.";
    }
    return "Keep your originals and copy again.";
}

}  // namespace zarvo
