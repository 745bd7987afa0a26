/*
 * Converts the stored speed limit and pause time into usable values and moves the settings to and
 * from a JSON file. Loading builds a fresh value field by field, and an exception at any step
 * yields plain defaults, so a partly read file never shows in the result. The overloads without a
 * path pick the shared container's file and hand over to the ones that take a path.
 */
#include "ZarvoCore/Transfers/UploadSettings.hpp"
#include "Platform/Log/Log.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Dates.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

#include <ctime>
#include <limits>

namespace zarvo {

std::optional<std::int64_t> UploadSettings::bytesPerSecond() const {
    if (!limitMbps || *limitMbps < 0) return std::nullopt;
    // Dividing the maximum first keeps the product below from overflowing; a limit of 8 gives
    // 1,000,000 bytes per second.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 125000;
    if (*limitMbps > most) return std::numeric_limits<std::int64_t>::max();
    return *limitMbps * 125000;
}

Date UploadSettings::tomorrowMorning(Date after) {
    const std::time_t t = std::chrono::system_clock::to_time_t(after);
    std::tm local{};
    localtime_r(&t, &local);
    auto eightOn = [](std::tm day) {
        day.tm_hour = 8;
        day.tm_min = 0;
        day.tm_sec = 0;
        day.tm_isdst = -1;  // whatever the zone says that day
        return std::chrono::system_clock::from_time_t(std::mktime(&day));
    };
    const Date morning = eightOn(local);
    // At 02:30 on the 5th this gives 08:00 on the 5th; at 04:00 on the 5th the answer is 08:00 on
    // the 6th.
    if (local.tm_hour <= 3 && morning > after) return morning;
    std::tm next = local;
    next.tm_mday += 1;  // mktime carries into the next month and year
    return eightOn(next);
}

UploadSettings UploadSettings::load() {
    return load(SharedContainer::uploadSettingsFile());
}

UploadSettings UploadSettings::load(const std::filesystem::path& file) {
    try {
        auto text = files::tryReadFile(file, 1 << 20);
        if (!text) return {};
        auto j = json::parse(*text);
        json::Object o(j);
        UploadSettings s;
        // The one key that has to be there: without it the read throws and the defaults are
        // returned.
        s.paused = o.boolean("paused");
        s.pausedUntil = json::optionalReferenceDate(o, "pausedUntil");
        s.limitMbps = o.optionalInt64("limitMbps");
        if (s.limitMbps && *s.limitMbps < 0) s.limitMbps.reset();  // no speed is below nothing: no limit
        return s;
    } catch (...) {
        return {};
    }
}

void UploadSettings::save() const {
    SharedContainer::createContainer();
    save(SharedContainer::uploadSettingsFile());
}

void UploadSettings::save(const std::filesystem::path& file) const {
    try {
        json::Json j = {{"paused", paused}};
        // Unset options are left out of the file, and load() reads a missing key back as unset.
        if (pausedUntil) j["pausedUntil"] = json::referenceJson(*pausedUntil);
        if (limitMbps) j["limitMbps"] = *limitMbps;
        if (!files::tryWriteAtomically(file, json::write(j)))
            log::logger("Uploads").error("could not save the upload settings to {}", file.string());
    } catch (...) {
    }
}

}  // namespace zarvo
