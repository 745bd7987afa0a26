/*
 * Sorts and filters the failed copies of the drive status, then words a notice from what is left.
 * The wording functions look only at the list they are given, so the filtering has to come first.
 */
#include "ZarvoCore/Status/FailedCopyNotice.hpp"

#include <algorithm>

namespace zarvo {

std::vector<drivestatus::FailedCopy> FailedCopyNotice::newer(
    const std::optional<std::vector<drivestatus::FailedCopy>>& copies, std::optional<Date> than) {
    std::vector<drivestatus::FailedCopy> sorted = copies.value_or(std::vector<drivestatus::FailedCopy>{});
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const drivestatus::FailedCopy& a, const drivestatus::FailedCopy& b) { return a.at > b.at; });
    // Dropping equal dates too lets a caller pass the date of the newest failure already told:
    // with 10:00, failures at 9:00 and 10:00 go and one at 10:01 stays.
    if (than) std::erase_if(sorted, [&](const drivestatus::FailedCopy& c) { return !(c.at > *than); });
    return sorted;
}

std::string FailedCopyNotice::title(const std::vector<drivestatus::FailedCopy>& copies) {
    if (copies.size() == 1) return "A file didn\u2019t get added";
    return std::to_string(copies.size()) + " files didn\u2019t get added";
}

std::string FailedCopyNotice::advice(const std::vector<drivestatus::FailedCopy>& copies) {
    if (copies.size() == 1) {
        return "\u201c" + copies.front().name() +
               "\u201d and anything after it. Keep your originals and copy again.";
    }
    return "Keep your originals and copy again.";
}

}  // namespace zarvo
