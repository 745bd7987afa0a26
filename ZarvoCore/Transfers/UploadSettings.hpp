#pragma once
// The user's upload choices, shared between programs in "upload-settings.json": a timed pause
// and an optional speed limit in megabits per second. A missing or unreadable file reads as the
// defaults; saving never reports a failure.

#include "Platform/Clock/Date.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zarvo {

struct UploadSettings {
    bool paused = false;  // a pause without an end time; an end time, when set, decides alone
    std::optional<Date> pausedUntil;
    std::optional<std::int64_t> limitMbps;

    bool operator==(const UploadSettings&) const = default;

    bool isPaused(Date at) const { return pausedUntil ? *pausedUntil > at : paused; }
    // limitMbps x 125,000 (saturating on absurd limits); none for a negative limit.
    std::optional<std::int64_t> bytesPerSecond() const;

    // 08:00 of the same morning when `after` is before 04:00 (and before 08:00), else 08:00 of the
    // next day, in the machine's local time zone.
    static Date tomorrowMorning(Date after);

    static UploadSettings load();
    static UploadSettings load(const std::filesystem::path& file);
    void save() const;
    void save(const std::filesystem::path& file) const;
};

}  // namespace zarvo
