#pragma once
// One run of uploads as the app shows it. Every reread of drive-status.json is folded in with
// update(); a run begins when the drive reports pending uploads, counts each upload that finishes
// during it once, and ends when none are pending; a run that finished something then shows a
// short done moment. A value: the app model stores a fold back only when it differs.

#include "Platform/Clock/Date.hpp"
#include "ZarvoCore/Status/DriveStatusFile.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace zarvo {

struct UploadBatch {
    // How long the done moment shows after a run ended.
    static constexpr std::chrono::seconds doneMoment{4};

    drivestatus::Status status;
    std::optional<Date> startedAt;
    std::optional<Date> doneAt;
    std::int64_t doneCount = 0;
    std::int64_t doneBytes = 0;
    std::optional<drivestatus::FinishedUpload> lastDone;
    std::set<std::string> counted;
    bool showsDone = false;

    bool operator==(const UploadBatch&) const = default;

    void update(const drivestatus::Status& next, Date now);
    void start(const std::vector<drivestatus::FinishedUpload>& finished, Date now);

    // Bytes of the run sent so far, and sent plus what is left. The sums saturate: the amounts
    // are whatever the status file said.
    std::int64_t sent() const;
    std::int64_t total() const;
    double fraction() const;
    std::string timeLeft(Date now) const;
    std::string progressText(Date now) const;

    // Identifies one finished upload across successive statuses.
    static std::string key(const drivestatus::FinishedUpload& upload);
};

}  // namespace zarvo
