/*
 * Works out the texts, marks and bar width of the panel's small rows from the values passed in,
 * with nothing kept between calls. For private-files progress, the bar and the count text both
 * prefer bytes and fall back to items, so they describe the same unit.
 */
#include "Tandry/Panel/PanelRows.hpp"

#include "Tandry/UploadBatch/ByteProgressText.hpp"
#include "ZarvoCore/API/WebUpload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zarvo {

// The ellipsis is tested first, so a message that starts with "Added" but ends in an ellipsis
// still gets the spinner. Only the single ellipsis character counts, not three dots, and any other
// wording falls through to the warning.
AddMessageRow::Mark AddMessageRow::mark(const std::string& message) {
    static const std::string ellipsis = "\u2026";
    if (message.size() >= ellipsis.size() && message.ends_with(ellipsis)) return Mark::spinner;
    if (message.starts_with("Added")) return Mark::added;
    return Mark::warning;
}

std::string StoppedLeftoversRow::detail(std::int64_t bytes,
                                        const std::optional<std::pair<int, int>>& progress) {
    if (!progress) return fileSizeText(bytes) + " in Downloads";
    return fmt::format("Putting back {} of {}\u2026", progress->first, progress->second);
}

std::string AlmostFullRow::title(std::int64_t used, std::int64_t quota) {
    return used < quota ? "Tandry is almost full" : "Tandry is full";
}

std::string AlmostFullRow::detail(std::int64_t used, std::int64_t quota) {
    return fileSizeText(used) + " of " + fileSizeText(quota) + " used";
}

// Gives 0 when neither total is known, which avoids dividing by zero. The result may pass 1;
// barWidth does the capping.
double PrivacyProgressRow::fraction(const PrivacyProgress& p) {
    if (p.totalBytes > 0) return static_cast<double>(p.doneBytes) / static_cast<double>(p.totalBytes);
    if (p.totalItems > 0) return static_cast<double>(p.doneItems) / static_cast<double>(p.totalItems);
    return 0;
}

// For a width of 200, a fraction of 0.01 would give 2 and is raised to 4, 0.5 gives 100, and 0
// stays 0.
double PrivacyProgressRow::barWidth(const PrivacyProgress& p, double width) {
    const double f = fraction(p);
    return std::max(width * std::min(f, 1.0), f > 0 ? 4.0 : 0.0);
}

std::string PrivacyProgressRow::countText(const PrivacyProgress& p) {
    if (p.totalBytes < 1) return fmt::format("{} of {}", p.doneItems, p.totalItems);
    return byteProgressText(p.doneBytes, p.totalBytes);
}

std::optional<std::string> PrivacyProgressRow::timeLeftText(const PrivacyProgress& p,
                                                            const std::optional<Start>& start, Date now) {
    if (!start) return std::nullopt;
    const double elapsed = std::chrono::duration<double>(now - start->at).count();
    const auto grown = p.doneBytes - start->bytes;
    // Under 30 seconds or without new bytes there is no usable rate, and the division below would
    // fail on zero growth.
    if (elapsed < 30 || grown < 1) return std::nullopt;
    const double rate = static_cast<double>(grown) / elapsed;
    // With 30 MB done in 60 seconds and 300 MB to go, this is 600 seconds, "about 10 min left".
    // The cut-offs fit the rounding: 90 seconds gives 2 min and 5400 gives 2 hours, so neither
    // text needs a singular.
    const double s = static_cast<double>(p.totalBytes - p.doneBytes) / rate;
    // std::round rounds halves away from zero.
    if (s < 90) return "about a minute left";
    if (s < 3600) return fmt::format("about {} min left", static_cast<std::int64_t>(std::round(s / 60)));
    if (s < 5400) return "about an hour left";
    return fmt::format("about {} hours left", static_cast<std::int64_t>(std::round(s / 3600)));
}

}  // namespace zarvo
