// The drive status record, its JSON form, and the snapshot the engine makes of itself.

#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"

#include "Platform/Json/Dates.hpp"
#include "Platform/Json/Json.hpp"

#include <algorithm>

namespace zarvo {

namespace {

using Ordered = nlohmann::ordered_json;

constexpr auto finishedShownFor = std::chrono::seconds(300);
constexpr auto speedWindow = std::chrono::seconds(5);
constexpr auto speedMinSpan = std::chrono::milliseconds(500);
constexpr std::size_t waitingShown = 5;
constexpr std::size_t pathsShown = 1000;

Ordered referenceDate(Date date) {
    return json::referenceSecondsFromDate(date);
}

Ordered encodeFile(const ZarvoDrive::UploadFile& file) {
    Ordered j = Ordered::object();
    j["name"] = file.name;
    j["path"] = file.path;
    j["size"] = file.size;
    j["isNew"] = file.isNew;
    return j;
}

ZarvoDrive::UploadFile decodeFile(const json::Json& value, const std::string& path) {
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

std::string ZarvoDrive::FailedCopy::name() const {
    std::string last;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) last = path.substr(start, end - start);
        start = end + 1;
    }
    return last.empty() ? path : last;
}

std::string ZarvoDrive::Status::encode() const {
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

ZarvoDrive::Status ZarvoDrive::Status::decode(std::string_view text) {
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

// ---- snapshot ----

std::string ZarvoDrive::path(const DriveNode& node) const {
    std::string joined;
    for (const auto& folder : tree_->folderPath(node.id)) {
        joined += folder;
        joined += '/';
    }
    return joined + node.name;
}

std::int64_t ZarvoDrive::pendingChanges() const {
    return static_cast<std::int64_t>(tree_->foldersToCreate().size() + tree_->itemsToMove().size() +
                                     tree_->pendingDeleteCount());
}

bool ZarvoDrive::isUploading() {
    return withState([](State& s) { return !s.transfers.empty(); });
}

int ZarvoDrive::uploadsInProgress() {
    return withState([](State& s) { return static_cast<int>(s.transfers.size()); });
}

ZarvoDrive::Status ZarvoDrive::status() {
    Status result = withState([](State& s) { return s.status; });
    const auto stopped = withState([](State& s) { return s.stopped; });

    std::vector<DriveTree::PendingUpload> pending;
    for (auto& entry : tree_->pendingUploads()) {
        if (stopped.empty() || entry.node.remoteID || !stopped.contains(entry.path))
            pending.push_back(std::move(entry));
    }
    result.pendingUploads = static_cast<std::int64_t>(pending.size());
    result.pendingChanges = pendingChanges();
    result.cacheBytes = store_->usedBytes();
    result.driveVersion = DiagnosticReport::programVersion();

    struct Sent {
        UploadFile file;
        std::int64_t sent = 0;
    };
    std::vector<Sent> collected;
    double speed = 0;
    const auto now = clock_.continuousNow();
    const auto wallNow = clock_.now();
    std::vector<FinishedUpload> finished = withState([&](State& s) {
        std::erase_if(s.finished, [&](const FinishedUpload& f) { return f.at < wallNow - finishedShownFor; });
        for (auto& [id, transfer] : s.transfers) {
            if (transfer.file.isNew && s.stopped.contains(transfer.file.path)) continue;
            const double fraction = transfer.progress ? transfer.progress->fractionCompleted() : 0.0;
            const auto sent = static_cast<std::int64_t>(static_cast<double>(transfer.file.size) * fraction);
            if (transfer.counted) {
                s.sentTotal += std::max<std::int64_t>(0, sent - *transfer.counted);
                transfer.counted = std::max(*transfer.counted, sent);
            } else {
                transfer.counted = sent;
            }
            collected.push_back({transfer.file, sent});
        }
        if (!collected.empty()) {
            s.speedSamples.push_back({now, s.sentTotal});
            std::erase_if(s.speedSamples,
                          [&](const SpeedSample& sample) { return now - sample.at > speedWindow; });
            const auto& first = s.speedSamples.front();
            const auto& last = s.speedSamples.back();
            const auto span = last.at - first.at;
            if (last.at > first.at && span >= speedMinSpan) {
                speed =
                    static_cast<double>(last.sent - first.sent) / std::chrono::duration<double>(span).count();
            }
        } else {
            s.speedSamples.clear();
        }
        return s.finished;
    });
    if (speed < 0) speed = 0;

    const Sent* biggest = nullptr;
    std::int64_t currentSent = 0;
    std::set<std::string> sending;
    for (const auto& c : collected) {
        if (!biggest || c.file.size > biggest->file.size) biggest = &c;
        currentSent += c.sent;
        sending.insert(c.file.path);
    }
    if (biggest) {
        result.current = biggest->file;
        result.uploading = biggest->file.name;
    } else {
        result.current.reset();
        result.uploading.reset();
    }
    result.currentSent = currentSent;
    result.bytesPerSecond = speed;
    result.finished = std::move(finished);

    std::vector<UploadFile> files;
    files.reserve(pending.size());
    std::int64_t sizes = 0;
    bool big = false;
    for (const auto& entry : pending) {
        files.push_back({entry.node.name, entry.path, entry.node.size, !entry.node.remoteID.has_value()});
        sizes += entry.node.size;
        if (entry.node.size > config_.smallFileLimit) big = true;
    }
    result.bytesLeft = std::max<std::int64_t>(0, sizes - currentSent);

    // The first few by path; sorting all of them cost more than everything else while 100,000 waited.
    std::vector<const UploadFile*> candidates;
    candidates.reserve(files.size());
    for (const auto& f : files) {
        if (!sending.contains(f.path)) candidates.push_back(&f);
    }
    const auto shown = std::min<std::size_t>(candidates.size(), waitingShown);
    // Among equal paths the earlier entry first, as a stable sort of all of them would give.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(shown), candidates.end(),
                      [](const UploadFile* a, const UploadFile* b) {
                          return a->path < b->path || (a->path == b->path && a < b);
                      });
    std::vector<UploadFile> waiting;
    waiting.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) waiting.push_back(*candidates[i]);
    result.waiting = std::move(waiting);

    result.pendingPaths.clear();
    result.stoppablePaths.clear();
    for (const auto& f : files) {
        if (result.pendingPaths.size() < pathsShown) result.pendingPaths.push_back(f.path);
        if (f.isNew && result.stoppablePaths.size() < pathsShown) result.stoppablePaths.push_back(f.path);
    }
    result.bigFilesWaiting = result.lowDataMode && big;
    return result;
}

}  // namespace zarvo
