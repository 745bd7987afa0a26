#pragma once
// The texts and marks of the panel's small rows; each is handed its values by the panel.

#include "Platform/Clock/Date.hpp"
#include "ZarvoCore/Status/PrivacyProgress.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zarvo {

struct AddMessageRow {
    enum class Mark { spinner, added, warning };
    static Mark mark(const std::string& message);
};

struct StoppedLeftoversRow {
    static constexpr const char* title = "Stopped uploads on this computer";
    static std::string detail(std::int64_t bytes, const std::optional<std::pair<int, int>>& progress);
    // "Upload Them" is offered only while no put-back runs.
    static bool showsButton(const std::optional<std::pair<int, int>>& progress) { return !progress; }
};

struct AlmostFullRow {
    static std::string title(std::int64_t used, std::int64_t quota);
    static std::string detail(std::int64_t used, std::int64_t quota);
};

struct KeyReminderRow {
    static constexpr const char* title = "Save your recovery key";
    static constexpr const char* detail = "Your way back to your files.";
    static double tintOpacity(bool hovering) { return hovering ? 0.14 : 0.08; }
};

// Progress of turning private files on or off. `start` is when the row was last shown and how many
// bytes were done then; the time left is measured from there.
class PrivacyProgressRow {
  public:
    struct Start {
        Date at;
        std::int64_t bytes = 0;
        bool operator==(const Start&) const = default;
    };

    static double fraction(const PrivacyProgress& p);
    // The bar's filled width for a track of `width`: at least 4 once anything is done.
    static double barWidth(const PrivacyProgress& p, double width);
    static std::string countText(const PrivacyProgress& p);
    static std::optional<std::string> timeLeftText(const PrivacyProgress& p,
                                                   const std::optional<Start>& start, Date now);
};

}  // namespace zarvo
