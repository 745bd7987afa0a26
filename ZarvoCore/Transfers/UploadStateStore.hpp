#pragma once
// Resumable state of piece uploads: one small JSON file per resume key in the container's
// "Uploads" folder, named by the SHA-256 of the key. Every failure is swallowed: a failed save
// means a later resume starts from an older state; an unreadable file means no state.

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
};

struct UploadStateStore {
    std::filesystem::path directory;

    std::filesystem::path fileURL(const std::string& resumeKey) const;
    std::optional<PendingUpload> load(const std::string& resumeKey) const noexcept;
    void save(const PendingUpload& state, const std::string& resumeKey) const noexcept;
    void remove(const std::string& resumeKey) const noexcept;
};

}  // namespace zarvo
