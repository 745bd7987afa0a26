#pragma once
// The folder of waiting reports: one JSON file per report, named "<occurredAt>-<UUID>.json",
// so that file-name order is the order of occurrence. The application and the drive both add;
// only the application flushes (through the service's reports endpoint) or clears.
// Nothing here fails to its caller: a report that cannot be stored is dropped.

#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <vector>

namespace zarvo {

// Sends one batch of reports; throws when they could not be sent.
using ReportSender = std::function<void(const std::vector<DiagnosticReport>&)>;

class ReportQueue {
  public:
    static constexpr std::size_t capacity = 100;
    static constexpr std::size_t batchSize = 20;

    explicit ReportQueue(std::filesystem::path directory) : directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }

    // Stores the report, unless the folder already holds `capacity` reports (the newest one is
    // the one lost). Secrets are removed from its texts first.
    void add(const DiagnosticReport& report) const noexcept;

    // Reports waiting now.
    std::size_t count() const noexcept;

    // Hands the waiting reports to `send` in batches of `batchSize`, oldest first, and deletes
    // each batch once sent. Files that cannot be read are deleted with their batch without
    // being sent. The first failure of `send` ends the flush and keeps that batch and the later
    // ones for the next flush; so does a stop request between batches.
    void flush(const ReportSender& send, std::stop_token stop = {}) const noexcept;

    // Deletes every waiting report (the user turned error reports off).
    void clear() const noexcept;

    // The queue's files in name order (exposed for tests and diagnostics).
    std::vector<std::filesystem::path> files() const noexcept;

  private:
    std::filesystem::path directory_;
};

}  // namespace zarvo
