// The records of drive-status.json, their JSON form, and the file's one writer and reader.

#include "ZarvoCore/Status/DriveStatusFile.hpp"

#include "Platform/Files/Files.hpp"

#include "Platform/Json/Dates.hpp"
#include "Platform/Json/Json.hpp"

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvo::drivestatus {

namespace {

using Ordered = nlohmann::ordered_json;

// Dates in this file are numbers of seconds from the reference date, not the milliseconds since
// 1970 of the service records. Decoding uses the matching reference-date helpers, so both sides
// must change together.
Ordered referenceDate(Date date) {
    return json::referenceSecondsFromDate(date);
}

Ordered encodeFile(const UploadFile& file) {
    Ordered j = Ordered::object();
    j["name"] = file.name;
    j["path"] = file.path;
    j["size"] = file.size;
    j["isNew"] = file.isNew;
    return j;
}

// The braces fill UploadFile by position, so their order must follow its fields. A missing isNew
// reads as false; the other three keys are required.
UploadFile decodeFile(const json::Json& value, const std::string& path) {
    json::Object o(value, path);
    return {o.string("name"), o.string("path"), o.int64("size"), o.optionalBoolean("isNew").value_or(false)};
}

Ordered encodePrivacy(const PrivacyProgress& p) {
    Ordered j = Ordered::object();
    j["target"] = rawValue(p.target);
    j["doneBytes"] = p.doneBytes;
    j["totalBytes"] = p.totalBytes;
    j["doneItems"] = p.doneItems;
    j["totalItems"] = p.totalItems;
    j["waitingForSpace"] = p.waitingForSpace;
    j["waitingForStorage"] = p.waitingForStorage;
    j["later"] = p.later;
    j["changed"] = p.changed;
    j["needsKeys"] = p.needsKeys;
    if (p.problem) j["problem"] = *p.problem;
    j["finished"] = p.finished;
    j["ended"] = p.ended;
    return j;
}

// The target is read first because PrivacyProgress can't be built without one. The error path is
// spelled out since the only caller passes the top-level privacy object.
PrivacyProgress decodePrivacy(const json::Object& o) {
    const auto target = privateFilesFromRaw(o.string("target"));
    if (!target) throw json::JsonError("privacy.target", "expected \"on\" or \"off\"");
    PrivacyProgress p(*target);
    p.doneBytes = o.int64("doneBytes");
    p.totalBytes = o.int64("totalBytes");
    p.doneItems = o.int64("doneItems");
    p.totalItems = o.int64("totalItems");
    p.waitingForSpace = o.int64("waitingForSpace");
    p.waitingForStorage = o.int64("waitingForStorage");
    p.later = o.int64("later");
    p.changed = o.int64("changed");
    p.needsKeys = o.boolean("needsKeys");
    p.problem = o.optionalString("problem");
    p.finished = o.boolean("finished");
    p.ended = o.boolean("ended");
    return p;
}

}  // namespace

// ---- records ----

std::string FailedCopy::name() const {
    // Keeps the last non-empty part between slashes. For /a/b/ the parts are empty, a, b and
    // empty, so the name is b; a path of slashes alone has no such part and is returned whole.
    std::string last;
    std::size_t start = 0;
    while (start <= path.size()) {
        // With no slash left, find gives npos and min turns it into the length; start then passes
        // the end and the loop stops.
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) last = path.substr(start, end - start);
        start = end + 1;
    }
    return last.empty() ? path : last;
}

// Unset optionals are left out, while plain fields are written even when zero or false, because
// decode requires them.
std::string Status::encode() const {
    Ordered j = Ordered::object();
    j["pendingUploads"] = pendingUploads;
    j["pendingChanges"] = pendingChanges;
    if (uploading) j["uploading"] = *uploading;
    j["offline"] = offline;
    if (lastSync) j["lastSync"] = referenceDate(*lastSync);
    if (lastError) j["lastError"] = *lastError;
    j["usedBytes"] = usedBytes;
    j["quotaBytes"] = quotaBytes;
    j["cacheBytes"] = cacheBytes;
    j["uploadsPaused"] = uploadsPaused;
    j["keptFiles"] = keptFiles;
    j["keptBytes"] = keptBytes;
    j["keptDownloadedBytes"] = keptDownloadedBytes;
    j["keepWaitingForSpace"] = keepWaitingForSpace;
    if (current) j["current"] = encodeFile(*current);
    j["currentSent"] = currentSent;
    j["bytesPerSecond"] = bytesPerSecond;
    // An empty list must still appear as [], since decode requires the key to hold an array.
    j["waiting"] = Ordered::array();
    for (const auto& f : waiting) j["waiting"].push_back(encodeFile(f));
    j["bytesLeft"] = bytesLeft;
    j["pendingPaths"] = pendingPaths;
    j["finished"] = Ordered::array();
    for (const auto& f : finished) {
        Ordered item = Ordered::object();
        item["file"] = encodeFile(f.file);
        item["at"] = referenceDate(f.at);
        j["finished"].push_back(std::move(item));
    }
    j["stoppablePaths"] = stoppablePaths;
    j["uploadsGentle"] = uploadsGentle;
    j["lowDataMode"] = lowDataMode;
    j["bigFilesWaiting"] = bigFilesWaiting;
    j["expensiveNetwork"] = expensiveNetwork;
    if (privacy) j["privacy"] = encodePrivacy(*privacy);
    if (recoveryKeyFiles) j["recoveryKeyFiles"] = *recoveryKeyFiles;
    if (driveVersion) j["driveVersion"] = *driveVersion;
    // Unset and empty are kept apart: no value leaves the key out, an empty list writes []. The
    // optionalArray call in decode restores the same difference.
    if (failedCopies) {
        j["failedCopies"] = Ordered::array();
        for (const auto& c : *failedCopies) {
            Ordered item = Ordered::object();
            item["path"] = c.path;
            item["at"] = referenceDate(c.at);
            j["failedCopies"].push_back(std::move(item));
        }
    }
    return json::write(j);
}

// Throws on malformed JSON, a missing required key or a wrong type. It doesn't check that the
// counts make sense; read does that afterwards with plausible.
Status Status::decode(std::string_view text) {
    const auto value = json::parse(text);
    json::Object o(value);
    Status s;
    s.pendingUploads = o.int64("pendingUploads");
    s.pendingChanges = o.int64("pendingChanges");
    s.uploading = o.optionalString("uploading");
    s.offline = o.boolean("offline");
    s.lastSync = json::optionalReferenceDate(o, "lastSync");
    s.lastError = o.optionalString("lastError");
    s.usedBytes = o.int64("usedBytes");
    s.quotaBytes = o.int64("quotaBytes");
    s.cacheBytes = o.int64("cacheBytes");
    s.uploadsPaused = o.boolean("uploadsPaused");
    s.keptFiles = o.int64("keptFiles");
    s.keptBytes = o.int64("keptBytes");
    s.keptDownloadedBytes = o.int64("keptDownloadedBytes");
    s.keepWaitingForSpace = o.boolean("keepWaitingForSpace");
    if (const auto* current = o.find("current")) s.current = decodeFile(*current, o.childPath("current"));
    s.currentSent = o.int64("currentSent");
    s.bytesPerSecond = o.number("bytesPerSecond");
    s.waiting = o.array("waiting", decodeFile);
    s.bytesLeft = o.int64("bytesLeft");
    s.pendingPaths = o.stringArray("pendingPaths");
    // Each entry nests the file under its own key beside the time, as encode writes it, and both
    // are required.
    s.finished = o.array("finished", [](const json::Json& item, const std::string& path) {
        json::Object f(item, path);
        return FinishedUpload{decodeFile(f.require("file"), f.childPath("file")),
                              json::requireReferenceDate(f, "at")};
    });
    s.stoppablePaths = o.stringArray("stoppablePaths");
    s.uploadsGentle = o.boolean("uploadsGentle");
    s.lowDataMode = o.boolean("lowDataMode");
    s.bigFilesWaiting = o.boolean("bigFilesWaiting");
    s.expensiveNetwork = o.boolean("expensiveNetwork");
    if (auto privacy = o.optionalObject("privacy")) s.privacy = decodePrivacy(*privacy);
    s.recoveryKeyFiles = o.optionalArray(
        "recoveryKeyFiles",
        [](const json::Json& item, const std::string& path) { return json::asString(item, path); });
    s.driveVersion = o.optionalString("driveVersion");
    s.failedCopies = o.optionalArray("failedCopies", [](const json::Json& item, const std::string& path) {
        json::Object c(item, path);
        return FailedCopy{c.string("path"), json::requireReferenceDate(c, "at")};
    });
    return s;
}

// ---- the file ----

namespace {

// 16 << 20 is 16,777,216 bytes (16 MiB), the limit read passes to files::tryReadFile.
constexpr std::size_t maxStatusBytes = 16 << 20;

// Counts and byte amounts a drive can hold. Far from the ends of Int64, so the sums the panel and
// the upload run make of them can't overflow; exact as doubles for the fractions.
constexpr std::int64_t mostPlausible = std::int64_t{1} << 53;

// Zero and 2^53 (9,007,199,254,740,992) are both accepted; -1 and 2^53 + 1 are not.
bool plausible(std::int64_t count) {
    return count >= 0 && count <= mostPlausible;
}

bool plausible(const UploadFile& file) {
    return plausible(file.size);
}

// A status whose counts no drive writes is as unreadable as a broken file.
bool plausible(const Status& s) {
    // The fields are listed by hand, so a count added to Status goes unchecked until it is added
    // here as well.
    for (auto count : {s.pendingUploads, s.pendingChanges, s.usedBytes, s.quotaBytes, s.cacheBytes,
                       s.keptFiles, s.keptBytes, s.keptDownloadedBytes, s.currentSent, s.bytesLeft}) {
        if (!plausible(count)) return false;
    }
    if (s.current && !plausible(*s.current)) return false;
    for (const auto& f : s.waiting) {
        if (!plausible(f)) return false;
    }
    for (const auto& f : s.finished) {
        if (!plausible(f.file)) return false;
    }
    if (const auto& p = s.privacy) {
        for (auto count : {p->doneBytes, p->totalBytes, p->doneItems, p->totalItems, p->waitingForSpace,
                           p->waitingForStorage, p->later, p->changed, p->inTrash}) {
            if (!plausible(count)) return false;
        }
    }
    return true;
}

}  // namespace

// Keeps a spare file beside the status file as a reserve of disk space. When a write fails, the
// spare is deleted to free its blocks and the write is tried once more, so the status can still be
// updated on a full disk. The result says only whether the status was written; failing to make the
// spare doesn't count.
bool write(const std::filesystem::path& file, const Status& status) {
    constexpr off_t spareBytes = 256 << 10;
    const auto text = status.encode();
    const std::filesystem::path spare = file.string() + ".room";
    std::error_code ignored;
    if (files::tryWriteAtomically(file, text)) {
        // The spare is made only after a successful first try, so one used up by a retry comes
        // back on a later call.
        if (!std::filesystem::exists(spare, ignored)) {
            int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
                // posix_fallocate reserves real blocks, 256 << 10 = 262,144 bytes; a file merely
                // extended to that length could be sparse and free nothing when deleted. It
                // returns an error number, with 0 for success.
                bool kept = ::posix_fallocate(fd, 0, spareBytes) == 0;
                ::close(fd);
                // A spare that could not be filled is removed, or the exists test above would take
                // it for a full reserve next time.
                if (!kept) std::filesystem::remove(spare, ignored);
            }
        }
        return true;
    }
    // remove gives false both on an error and when there was no spare. Either way no space was
    // freed, so a second try is skipped.
    if (!std::filesystem::remove(spare, ignored)) return false;
    return files::tryWriteAtomically(file, text);
}

// A missing file, broken JSON and implausible counts all come back as none; the caller can't tell
// which it was.
std::optional<Status> read(const std::filesystem::path& file) {
    auto text = files::tryReadFile(file, maxStatusBytes);
    if (!text) return std::nullopt;
    try {
        auto status = Status::decode(*text);
        if (!plausible(status)) return std::nullopt;
        return status;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// None until readIfChanged has accepted a status. The time is the file's modification time from
// that read, not a value stored in the JSON.
std::optional<Date> Reader::lastWritten() const {
    if (!stamp_ || !last_) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(stamp_->seconds) +
                                                           std::chrono::nanoseconds(stamp_->nanoseconds)));
}

// Returns a status only when the file differs from the last one accepted. None may therefore mean
// missing, unchanged or unreadable, and is no sign that the earlier status is out of date.
std::optional<Status> Reader::readIfChanged() {
    struct ::stat st {};
    if (::stat(file_.c_str(), &st) != 0) {
        forget();
        return std::nullopt;
    }
    // The inode is part of the stamp, so a file replaced by another can be noticed even if both
    // carry the same modification time.
    const Stamp stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_ino)};
    if (stamp_ && *stamp_ == stamp) return std::nullopt;
    // The stamp was taken before reading. If the file is replaced in between, the older stamp is
    // stored with the newer content, and the next call reads once more instead of missing a
    // change.
    auto status = read(file_);
    // Leaves stamp_ and last_ as they were, so the last good status is kept and the next call
    // tries the file again.
    if (!status) return std::nullopt;
    stamp_ = stamp;
    last_ = status;
    return status;
}

}  // namespace zarvo::drivestatus
