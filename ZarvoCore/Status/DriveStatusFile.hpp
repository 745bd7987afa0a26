#pragma once
// drive-status.json: what the drive tells the other programs (the app, the file manager's agent)
// of itself. The records with their JSON form, the one writer, and the one reader, which reads the
// file again only when the drive has rewritten it.

#include "Platform/Clock/Date.hpp"
#include "ZarvoCore/Status/PrivacyProgress.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::drivestatus {

// One file in the upload lists of the status.
struct UploadFile {
    std::string name;
    std::string path;
    std::int64_t size = 0;
    bool isNew = false;
    bool operator==(const UploadFile&) const = default;
};

struct FinishedUpload {
    UploadFile file;
    Date at{};
    bool operator==(const FinishedUpload&) const = default;
};

// A copy into the drive that failed to finish, so its bytes were lost.
struct FailedCopy {
    std::string path;
    Date at{};
    bool operator==(const FailedCopy&) const = default;
    // The last non-empty component of the path, or the whole path when there is none.
    std::string name() const;
};

// Everything the other programs may see of the drive; drive-status.json holds its JSON form.
struct Status {
    std::int64_t pendingUploads = 0;
    std::int64_t pendingChanges = 0;
    std::optional<std::string> uploading;
    bool offline = false;
    std::optional<Date> lastSync;
    std::optional<std::string> lastError;
    std::int64_t usedBytes = 0;
    std::int64_t quotaBytes = 0;
    std::int64_t cacheBytes = 0;
    bool uploadsPaused = false;
    std::int64_t keptFiles = 0;
    std::int64_t keptBytes = 0;
    std::int64_t keptDownloadedBytes = 0;
    bool keepWaitingForSpace = false;
    std::optional<UploadFile> current;
    std::int64_t currentSent = 0;
    double bytesPerSecond = 0;
    std::vector<UploadFile> waiting;
    std::int64_t bytesLeft = 0;
    std::vector<std::string> pendingPaths;
    std::vector<FinishedUpload> finished;
    std::vector<std::string> stoppablePaths;
    bool uploadsGentle = false;
    bool lowDataMode = false;
    bool bigFilesWaiting = false;
    bool expensiveNetwork = false;
    std::optional<PrivacyProgress> privacy;
    std::optional<std::vector<std::string>> recoveryKeyFiles;
    std::optional<std::string> driveVersion;
    std::optional<std::vector<FailedCopy>> failedCopies;

    bool operator==(const Status&) const = default;

    // The JSON text of drive-status.json; keys in field order, absent optionals left out.
    std::string encode() const;
    // Throws json::JsonError when a required key is missing, null or of the wrong type.
    static Status decode(std::string_view text);
};

// Writes the file aside and renames it over the old one. That needs room for a second copy: on a
// full disk it comes from a spare kept beside the file, so the status stays current (and shows
// what waits for room) just when the disk is full. False when it could not be written.
[[nodiscard]] bool write(const std::filesystem::path& file, const Status& status);

// The status in the file, or nothing when it is missing, broken, or holds counts no drive writes.
std::optional<Status> read(const std::filesystem::path& file);

// Reads the file again only when it was rewritten since (a new modification time or inode: the
// drive replaces it whole, so a new inode tells a rewrite within one clock tick).
class Reader {
  public:
    explicit Reader(std::filesystem::path file) : file_(std::move(file)) {}

    // The new status when the file was rewritten and reads well; nothing when it is unchanged, or
    // unreadable (tried again next time). A missing file forgets the last status.
    std::optional<Status> readIfChanged();
    // The last status read well, while the file is there, and when the drive wrote it.
    const std::optional<Status>& last() const { return last_; }
    std::optional<Date> lastWritten() const;
    // Forgets the last status: the next call reads the file whatever its stamp.
    void forget() {
        stamp_.reset();
        last_.reset();
    }
    const std::filesystem::path& file() const { return file_; }

  private:
    struct Stamp {
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        std::uint64_t inode = 0;
        bool operator==(const Stamp&) const = default;
    };
    std::filesystem::path file_;
    std::optional<Stamp> stamp_;
    std::optional<Status> last_;
};

}  // namespace zarvo::drivestatus
