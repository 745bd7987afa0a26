/*
 * Joins two formatted sizes and drops the first unit when it repeats the second. The comparison
 * works on the formatted texts rather than on the byte counts, so it follows whatever unit
 * fileSizeText picked.
 */
#include "Tandry/UploadBatch/ByteProgressText.hpp"

#include "ZarvoCore/API/WebUpload.hpp"

#include <string_view>
#include <vector>

namespace zarvo {
namespace {

// Pieces between spaces, empty ones dropped.
std::vector<std::string_view> pieces(std::string_view text) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto space = text.find(' ', at);
        const auto end = space == std::string_view::npos ? text.size() : space;
        if (end > at) out.push_back(text.substr(at, end - at));
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    return out;
}

}  // namespace

std::string byteProgressText(std::int64_t done, std::int64_t total) {
    const std::string totalText = fileSizeText(total);
    // Zero and negative amounts are written without a unit.
    if (done <= 0) return "0 of " + totalText;
    const std::string doneText = fileSizeText(done);
    const auto totalPieces = pieces(totalText);
    const std::string unit = totalPieces.empty() ? std::string() : std::string(totalPieces.back());
    // The leading space makes the whole unit word count: " B" does not match the end of "512 KB".
    const std::string suffix = " " + unit;
    if (!unit.empty() && doneText.size() >= suffix.size() &&
        doneText.compare(doneText.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const auto donePieces = pieces(doneText);
        // "1.2 MB" with a total of "5.3 MB" gives "1.2 of 5.3 MB".
        return std::string(donePieces.front()) + " of " + totalText;
    }
    return doneText + " of " + totalText;
}

}  // namespace zarvo
