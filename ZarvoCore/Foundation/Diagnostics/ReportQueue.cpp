/*
 * Keeps waiting reports as JSON files in one folder and holds no other state, so every operation
 * starts by listing that folder again. Adding checks the count, strips secrets from the texts and
 * writes one new file. Flushing reads the files back in name order, hands them to the sender in
 * batches and deletes a batch only after the sender returns.
 */
#include "ZarvoCore/Foundation/Diagnostics/ReportQueue.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Uuid/Uuid.hpp"

#include <algorithm>

namespace zarvo {
namespace {

// A report file is small; anything far larger is not one of ours.
constexpr std::size_t maxReportFileBytes = 4 * 1024 * 1024;

log::Logger& logger() {
    return log::logger("Reports");
}

}  // namespace

// A listing that throws part way gives an empty result, so callers see either the full list or
// nothing.
std::vector<std::filesystem::path> ReportQueue::files() const noexcept {
    std::vector<std::filesystem::path> out;
    try {
        for (const auto& entry : files::listFolder(directory_)) {
            if (entry.path().extension() == ".json") out.push_back(entry.path());
        }
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            return a.filename().native() < b.filename().native();
        });
    } catch (...) {
        out.clear();
    }
    return out;
}

void ReportQueue::add(const DiagnosticReport& report) const noexcept {
    try {
        // A full folder drops the new report and keeps the old ones.
        if (files().size() >= capacity) return;
        DiagnosticReport clean = report;
        clean.message = withoutSecrets(clean.message);
        if (clean.details) clean.details = withoutSecrets(*clean.details);
        std::string bytes = json::write(clean.toJson());
        (void)files::tryCreateDirectories(directory_);
        // The random part keeps two reports with the same time from sharing a name.
        auto name = std::to_string(clean.occurredAt) + "-" + uuid::random() + ".json";
        if (!files::tryWriteAtomically(directory_ / name, bytes, files::privateFileMode)) {
            logger().notice("a report could not be stored");
        }
    } catch (...) {
        logger().notice("a report could not be stored");
    }
}

std::size_t ReportQueue::count() const noexcept {
    return files().size();
}

void ReportQueue::flush(const ReportSender& send, std::stop_token stop) const noexcept {
    // The list is taken once, so reports added during a flush wait for the next one.
    auto waiting = files();
    std::size_t at = 0;
    while (at < waiting.size()) {
        if (stop.stop_requested()) return;
        // With 45 files the batches cover indexes 0 to 19, 20 to 39 and 40 to 44.
        std::size_t end = std::min(at + batchSize, waiting.size());
        std::vector<DiagnosticReport> reports;
        for (std::size_t i = at; i < end; ++i) {
            try {
                auto text = files::tryReadFile(waiting[i], maxReportFileBytes);
                if (!text) continue;
                reports.push_back(DiagnosticReport::fromJson(json::parse(*text)));
            } catch (...) {
                // Undecodable: deleted with its batch below.
            }
        }
        if (!reports.empty()) {
            try {
                send(reports);
            } catch (...) {
                // Error texts are not logged: they may come from the service.
                logger().info("sending reports failed; they stay queued");
                return;
            }
        }
        // Runs only when sending succeeded or the batch held nothing decodable, in which case no
        // send took place.
        for (std::size_t i = at; i < end; ++i) files::removeIfPresent(waiting[i]);
        at = end;
    }
}

void ReportQueue::clear() const noexcept {
    for (const auto& file : files()) files::removeIfPresent(file);
}

}  // namespace zarvo
