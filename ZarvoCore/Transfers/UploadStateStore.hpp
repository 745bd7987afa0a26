#pragma once
// Resumable state of piece uploads: one small JSON file per resume key in the container's
// "Uploads" folder, named by the SHA-256 of the key. Every failure is swallowed: a failed save
// means a later resume starts from an older state; an unreadable file means no state.

#include "Platform/Clock/Date.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zarvo {

struct PendingUpload {
    std::string blobKey;
    std::int64_t partSize = 0;
    int partCount = 0;
    std::int64_t size = 0;
    std::map<int, std::string> etags;  // piece number (from 1) -> ETag as storage sent it
    bool completed = false;

    bool operator==(const PendingUpload&) const = default;

    // Whether the pieces lay out the blob: positive piece size and count, every piece starting
    // inside the blob and together covering it, ETags only for pieces 1 to `partCount`.
    bool isSound() const;
};

struct UploadStateStore {
    std::filesystem::path directory;

    std::filesystem::path fileURL(const std::string& resumeKey) const;
    std::optional<PendingUpload> load(const std::string& resumeKey) const noexcept;
    void save(const PendingUpload& state, const std::string& resumeKey) const noexcept;
    void remove(const std::string& resumeKey) const noexcept;

    // State is rewritten after every piece, so a file untouched for `olderThan` belongs to an
    // upload nobody will resume (its file changed or went away): removed, with leftovers of cut
    // writes. Run at start-up.
    static constexpr std::chrono::hours staleAge{24 * 7};
    void pruneStale(Date now, std::chrono::seconds olderThan = staleAge) const noexcept;
};

}  // namespace zarvo
