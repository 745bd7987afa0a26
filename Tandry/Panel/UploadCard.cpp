/*
 * Derives the upload card's texts and choices from a status or batch, and writes the pause to the
 * settings file. One file is the headline, either the current one or the first waiting; the
 * waiting list and the "more" counts leave it out, which is where their "minus 1" comes from.
 */
#include "Tandry/Panel/UploadCard.hpp"

#include "ZarvoCore/Transfers/UploadSettings.hpp"

#include <fmt/format.h>

#include <time.h>
#include <algorithm>
#include <cmath>

namespace zarvo {
namespace {

// Uses localtime_r with its own buffer, since the plain localtime shares one static result and
// pausedText needs two at once.
std::tm localTime(Date at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm out{};
    ::localtime_r(&t, &out);
    return out;
}

}  // namespace

std::optional<drivestatus::UploadFile> UploadCard::headlineFile(const drivestatus::Status& s) {
    if (s.current) return s.current;
    if (!s.waiting.empty()) return s.waiting.front();
    return std::nullopt;
}

std::vector<drivestatus::UploadFile> UploadCard::waitingRows(const drivestatus::Status& s) {
    const auto headline = headlineFile(s);
    std::vector<drivestatus::UploadFile> out;
    for (const auto& f : s.waiting) {
        // Matched by path, so the headline is skipped whether it came from the waiting list or is
        // a current file also listed there.
        if (headline && f.path == headline->path) continue;
        out.push_back(f);
    }
    return out;
}

bool UploadCard::driveMatchesApp(const std::optional<std::string>& driveVersion,
                                 const std::string& appVersion) {
    return driveVersion && *driveVersion == appVersion;
}

std::string UploadCard::counterText(const UploadBatch& batch) {
    const std::int64_t total = batch.doneCount + batch.status.pendingUploads;
    // A lone file shows a percentage, rounded down so that 100% appears only when the fraction is
    // full. With more files the one in progress is counted: 2 done and 3 pending gives "3 of 5",
    // and 5 done with none pending is held at "5 of 5".
    if (total < 2) return fmt::format("{}%", static_cast<std::int64_t>(std::floor(batch.fraction() * 100)));
    return fmt::format("{} of {}", std::min(batch.doneCount + 1, total), total);
}

std::string UploadCard::pausedText(std::optional<Date> deadline, Date now) {
    if (!deadline) return "Paused";
    const auto at = localTime(*deadline);
    const auto today = localTime(now);
    const std::string time = fmt::format("{:02}:{:02}", at.tm_hour, at.tm_min);
    // The year is compared too, because the day of the year repeats.
    if (at.tm_year == today.tm_year && at.tm_yday == today.tm_yday) return "Paused until " + time;
    return "Paused until tomorrow, " + time;
}

std::string UploadCard::doneTitle(const UploadBatch& batch) {
    if (batch.doneCount == 1 && batch.lastDone) return batch.lastDone->file.name;
    return fmt::format("{} files uploaded", batch.doneCount);
}

std::string UploadCard::doneIconName(const UploadBatch& batch) {
    if (batch.doneCount == 1 && batch.lastDone) return batch.lastDone->file.name;
    return {};
}

std::string UploadCard::moreButtonText(const drivestatus::Status& s) {
    return fmt::format("and {} more", std::max<std::int64_t>(s.pendingUploads - 1, 0));
}

std::optional<std::string> UploadCard::moreWaitingText(const drivestatus::Status& s) {
    const auto rows = static_cast<std::int64_t>(waitingRows(s).size());
    // With 10 pending and 6 rows, 9 should be listed besides the headline, so the text is "and 3
    // more waiting".
    if (rows >= s.pendingUploads - 1) return std::nullopt;
    return fmt::format("and {} more waiting", s.pendingUploads - rows - 1);
}

std::string UploadCard::stopQuestion(const drivestatus::UploadFile& file) {
    return "Stop uploading \u201c" + file.name + "\u201d?";
}

std::optional<std::string> UploadCard::stopAllText(const drivestatus::Status& s) {
    if (s.stoppablePaths.size() < 2) return std::nullopt;
    return fmt::format("Stop All {} Uploads", s.stoppablePaths.size());
}

UploadCard::TitleControl UploadCard::titleControl(bool hovering, bool driveMatchesApp, bool headlineIsNew,
                                                  bool paused) {
    // Hover controls win over resume, so a paused card under the pointer shows them when either
    // condition holds; otherwise it keeps resume.
    if (hovering && (driveMatchesApp || headlineIsNew)) return TitleControl::hoverControls;
    if (paused) return TitleControl::resume;
    return TitleControl::counter;
}

std::optional<Date> UploadCard::pauseUploads(std::optional<Date> until,
                                             const std::filesystem::path& settingsFile) {
    // Loaded afresh and saved whole, so the other settings in the file are carried over.
    auto settings = UploadSettings::load(settingsFile);
    settings.pausedUntil = until;
    // Resuming ends a pause with no end as well.
    if (!until) settings.paused = false;
    settings.save(settingsFile);
    return until;
}

}  // namespace zarvo
