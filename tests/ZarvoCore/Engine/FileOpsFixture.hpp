/*
 * Puts a drive engine on top of a local service and gives tests a way in from both ends. Engine
 * traffic runs through ServiceRemote, which holds the same client object the fixture uses
 * directly, so items made with serviceFile or serviceFolder skip the call log and the hooks. A
 * test normally makes its service items first, then asks for an engine, because idleEngine syncs
 * once and picks up what exists at that moment. The peer reads and sets private state inside
 * withState, so a test can pose a state such as a running upload without sending anything.
 */
#pragma once
// The engine over a fresh local service, driven the way the volume drives it. The remote passes
// every call to the real client and lets a test change the service's answers or count calls.

#include "ServiceClientFixture.hpp"

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Foundation/ContentURL.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>

namespace zarvo {

// Reaches the engine's private state and steps.
struct FileOpsTestPeer {
    // Gives nullopt both for a file without a write record and for a record without an upload
    // time. Use hasWrites beside it to tell the two apart.
    static std::optional<Clock::ContinuousInstant> uploadAfter(ZarvoDrive& d, std::uint64_t id) {
        return d.withState([&](ZarvoDrive::State& s) -> std::optional<Clock::ContinuousInstant> {
            auto it = s.writes.find(id);
            return it == s.writes.end() ? std::nullopt : it->second.uploadAfter;
        });
    }
    static bool hasWrites(ZarvoDrive& d, std::uint64_t id) {
        return d.withState([&](ZarvoDrive::State& s) { return s.writes.count(id) > 0; });
    }
    // The count check comes first because operator[] would insert a record for an unknown id, and
    // hasWrites would then answer true. A file without a record gives -1.
    static int generation(ZarvoDrive& d, std::uint64_t id) {
        return d.withState(
            [&](ZarvoDrive::State& s) { return s.writes.count(id) ? s.writes[id].generation : -1; });
    }
    // A record with no write running gives 0, so -1 still tells a missing record apart.
    static int inProgress(ZarvoDrive& d, std::uint64_t id) {
        return d.withState(
            [&](ZarvoDrive::State& s) { return s.writes.count(id) ? s.writes[id].inProgress : -1; });
    }
    static bool metadataWork(ZarvoDrive& d) {
        return d.withState([](ZarvoDrive::State& s) { return s.metadataWork; });
    }
    // Drops the flag left by a test's set-up, so that a later true comes from the step being
    // tested.
    static void clearMetadataWork(ZarvoDrive& d) {
        d.withState([](ZarvoDrive::State& s) { s.metadataWork = false; });
    }
    static bool syncRequested(ZarvoDrive& d) {
        return d.withState([](ZarvoDrive::State& s) { return s.syncRequested; });
    }
    // Makes the engine take `id` for a file being uploaded, though nothing is sent. It occupies
    // slot 0 of the small lane until freeSlots releases it.
    static void carryInSlot(ZarvoDrive& d, std::uint64_t id) {
        d.withState([&](ZarvoDrive::State& s) {
            s.uploads.hold(ZarvoDrive::UploadSlot{ZarvoDrive::UploadLane::small, 0}, id);
        });
    }
    static void freeSlots(ZarvoDrive& d) {
        d.withState([](ZarvoDrive::State& s) {
            // The list is taken before the first release, so the loop does not walk a collection
            // that release is changing.
            const auto carried = s.uploads.uploading();
            for (const auto& [slot, id] : carried) s.uploads.release(slot);
        });
    }
    static ZarvoDrive::Status status(ZarvoDrive& d) {
        return d.withState([](ZarvoDrive::State& s) { return s.status; });
    }
    // Overwrites the two figures directly, which lets a test pose a state such as more bytes used
    // than the quota allows.
    static void setUsage(ZarvoDrive& d, std::int64_t used, std::int64_t quota) {
        d.withState([&](ZarvoDrive::State& s) {
            s.status.usedBytes = used;
            s.status.quotaBytes = quota;
        });
    }
    // One metadata pass's jobs; true when one failed.
    static bool runMetadataJobs(ZarvoDrive& d) { return d.runMetadataJobs({}); }
};

namespace testing {

// Every call goes to the real client; answers may be changed on the way back.
class ServiceRemote final : public DriveRemote {
  public:
    explicit ServiceRemote(std::shared_ptr<ZarvoAPI> api) : api_(std::move(api)) {}

    // Runs after the service has carried out the move, so it changes what the engine is told and
    // not what the service holds. Hooks run on the calling thread without lock_ held, so they may
    // use calls() and log(). The hooks themselves are not guarded: set them before another thread
    // can make the call.
    std::function<RemoteItem(RemoteItem)> onMoveAnswer;
    std::function<RemoteItem(RemoteItem)> onCreateFolderAnswer;
    // Runs before each move is sent; may throw in its place.
    std::function<void()> beforeMove;
    std::function<RemoteItem(RemoteItem)> onItemAnswer;
    // Runs inside each new-file upload, after the service made the item.
    std::function<void(std::stop_token)> onUploadNewFile;
    // Runs inside each server delete, before it is sent.
    std::function<void(const std::string& id)> onRemove;
    // Runs inside each preview upload, before it is sent.
    std::function<void()> onUploadPreview;

    // A name that was never noted gives 0. Account, changes, contentURLs, item and the stream
    // upload and commit calls make no note, so a 0 for those proves nothing.
    int calls(const std::string& name) {
        std::lock_guard g(lock_);
        return counts_[name];
    }
    // Returns a copy made under the lock, so a test can compare it while engine threads keep
    // adding entries.
    std::vector<std::string> log() {
        std::lock_guard g(lock_);
        return log_;
    }
    // Empties both under one lock, so the counts and the log keep describing the same calls.
    void clearLog() {
        std::lock_guard g(lock_);
        log_.clear();
        counts_.clear();
    }

    Account account(std::stop_token stop) override { return api_->account(stop); }
    ChangePage changes(std::int64_t since, std::stop_token stop) override {
        return api_->changes(since, stop);
    }
    ContentURL contentURL(const std::string& id, std::stop_token stop) override {
        note("contentURL", id);
        return api_->contentURL(id, stop);
    }
    std::vector<ContentURL> contentURLs(const std::vector<std::string>& ids, std::stop_token stop) override {
        return api_->contentURLs(ids, stop);
    }
    std::string fetch(const Url& url, ByteRange range, std::stop_token stop) override {
        note("fetch", "");
        return api_->fetch(url, range, stop);
    }
    RemoteItem createFolder(const std::string& name, const std::string& parentId, const std::string& clientId,
                            std::stop_token stop) override {
        note("createFolder", name);
        RemoteItem item = api_->createFolder(name, parentId, clientId, stop);
        return onCreateFolderAnswer ? onCreateFolderAnswer(item) : item;
    }
    RemoteItem item(const std::string& id, std::stop_token stop) override {
        RemoteItem item = api_->item(id, stop);
        return onItemAnswer ? onItemAnswer(item) : item;
    }
    RemoteItem move(const std::string& id, const std::string& name, const std::string& parentId,
                    std::stop_token stop) override {
        // Noted before the hook runs, so a move that beforeMove stops by throwing is still counted
        // although the service never sees it.
        note("move", name);
        if (beforeMove) beforeMove();
        RemoteItem item = api_->move(id, name, parentId, stop);
        return onMoveAnswer ? onMoveAnswer(item) : item;
    }
    void remove(const std::string& id, std::optional<std::int64_t> base, std::stop_token stop) override {
        note("remove", id);
        // Both kinds of delete share this hook. Their notes carry different names, which is how a
        // test tells them apart.
        if (onRemove) onRemove(id);
        api_->remove(id, base, stop);
    }
    void removeFolderWithContents(const std::string& id, std::stop_token stop) override {
        note("removeFolderWithContents", id);
        if (onRemove) onRemove(id);
        api_->removeFolderWithContents(id, stop);
    }
    RemoteItem uploadNewFile(const std::filesystem::path& from, const std::string& name,
                             const std::string& parentId, const std::string& clientId, Date modifiedAt,
                             bool link, Progress* progress, std::stop_token stop) override {
        note("uploadNewFile", name);
        RemoteItem item =
            api_->uploadNewFile(from, name, parentId, clientId, modifiedAt, link, progress, stop);
        // If the hook throws here, the service keeps the new item while the engine gets an
        // exception in place of its id. The stop token lets a hook wait until the upload is
        // cancelled.
        if (onUploadNewFile) onUploadNewFile(stop);
        return item;
    }
    SaveResult uploadContents(const std::string& id, const std::filesystem::path& from, std::int64_t base,
                              Date modifiedAt, const std::string& deviceName, const std::string& resumeKey,
                              Progress* progress, std::stop_token stop) override {
        note("uploadContents", id);
        return api_->uploadContents(id, from, base, modifiedAt, deviceName, resumeKey, progress, stop);
    }
    StreamBlob uploadStreamBlob(std::shared_ptr<BlobSource> source, const std::string& key,
                                Progress* progress, PartDone partDone, std::stop_token stop) override {
        return api_->uploadStreamBlob(std::move(source), key, progress, std::move(partDone), stop);
    }
    RemoteItem commitStream(const StreamBlob& blob, const std::string& name, const std::string& parentId,
                            const std::string& clientId, Date modifiedAt, std::stop_token stop) override {
        return api_->commitStream(blob, name, parentId, clientId, modifiedAt, stop);
    }
    SaveResult commitStreamContents(const StreamBlob& blob, const std::string& id, std::int64_t base,
                                    Date modifiedAt, const std::string& deviceName,
                                    std::stop_token stop) override {
        return api_->commitStreamContents(blob, id, base, modifiedAt, deviceName, stop);
    }
    void forgetStream(const std::string& key) noexcept override {
        // The key is logged so that a test can match it with the client id of the file that was
        // given up.
        note("forgetStream", key);
        api_->forgetStream(key);
    }
    void uploadPreview(const RemoteItem& item, const std::string& jpeg, std::stop_token stop) override {
        note("uploadPreview", item.name);
        if (onUploadPreview) onUploadPreview();
        api_->uploadPreview(item, jpeg, stop);
    }

  private:
    void note(const std::string& name, const std::string& detail) {
        std::lock_guard g(lock_);
        counts_[name] += 1;
        // An entry is the name, a space and the detail. A fetch has no detail, so its entry is
        // "fetch " with the space at the end.
        log_.push_back(name + " " + detail);
    }

    std::shared_ptr<ZarvoAPI> api_;
    std::mutex lock_;
    std::map<std::string, int> counts_;
    std::vector<std::string> log_;
};

// The drive must stop in this class's destructor: the base destructor runs only after `remote` and
// `uploads` are gone.
class EngineFixture : public ServiceClientFixture {
  protected:
    EngineFixture() : ServiceClientFixture("zarvo-fileops", options()) {
        remote = std::make_shared<ServiceRemote>(api);
    }
    // The remote's hooks may reach this fixture while the drive stops.
    ~EngineFixture() override { stopDrive(); }

    // Static because the constructor passes the result to the base class before this object's own
    // members exist.
    static DevServiceOptions options() {
        DevServiceOptions o;
        o.testFaults = true;
        return o;
    }

    ZarvoDrive::Configuration configuration() {
        ZarvoDrive::Configuration c(folder / "Drive", "Mac", ChunkStore::Limits{});
        // Reports 1,099,511,627,776 free bytes whatever the host disk holds, so results do not
        // depend on the machine. The cast comes before the shift because a 32-bit int cannot be
        // shifted by 40.
        c.freeSpace = [] { return std::int64_t(1) << 40; };
        return c;
    }

    // An engine with the service's tree, without its background loops.
    ZarvoDrive& idleEngine() {
        drive = ZarvoDrive::create(remote, configuration());
        // Brings in what the service holds now. No loop runs afterwards, so items made on the
        // service later need another sync.
        drive->sync();
        return *drive;
    }
    // An engine running as the volume runs it.
    ZarvoDrive& startedEngine() {
        drive = ZarvoDrive::create(remote, configuration());
        drive->start();
        return *drive;
    }

    // Service side, as another device would make it.
    RemoteItem serviceFile(const std::string& name, const std::string& bytes,
                           const std::string& parent = RemoteItem::rootID) {
        // The counter keeps paths and client ids distinct. The first call writes upload-0 and, as
        // the counter has moved on by then, sends client-1; a serviceFolder call after it sends
        // folder-1.
        const auto path = folder / ("upload-" + std::to_string(uploads++));
        // The stream is a temporary, closed at the end of this statement, so the whole content is
        // in the file before the upload opens it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return api->uploadNewFile(path, name, parent, "client-" + std::to_string(uploads),
                                  std::chrono::system_clock::now(), nullptr, {});
    }
    RemoteItem serviceFolder(const std::string& name, const std::string& parent = RemoteItem::rootID) {
        return api->createFolder(name, parent, "folder-" + std::to_string(uploads++), {});
    }
    // The live items of a service folder by name.
    std::map<std::string, RemoteItem> serviceChildren(const std::string& id) {
        std::map<std::string, RemoteItem> out;
        std::optional<std::string> cursor;
        do {
            // The first request has no cursor, and the loop ends when a page brings none. With
            // full pages, 1,200 items take three requests: 500, 500 and 200.
            auto page = api->children(id, cursor, 500, {});
            // Keyed by name, so of two items with the same name the later one stays.
            for (auto& item : page.items) out[item.name] = item;
            cursor = page.nextCursor;
        } while (cursor);
        return out;
    }
    std::string serviceBytes(const std::string& id) {
        auto link = api->contentURL(id, {});
        // An empty file has no bytes to ask for, so no fetch is made with an empty range.
        if (link.item.size == 0) return {};
        return api->fetch(link.url, {0, link.item.size}, {});
    }
    std::string staged(std::uint64_t id) {
        // A missing file reads as "" just like an empty one. Check staging().exists() where the
        // difference matters.
        std::ifstream in(drive->staging().url(id), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string bytes(std::size_t size, unsigned seed = 7) {
        std::string out(size, '\0');
        // The same seed gives the same bytes on every platform, and a shorter result is the start
        // of a longer one: bytes(50) equals the first 50 bytes of bytes(100).
        std::mt19937 gen(seed);
        for (auto& c : out) c = static_cast<char>(gen());
        return out;
    }

    std::shared_ptr<ServiceRemote> remote;
    int uploads = 0;
};

}  // namespace testing
}  // namespace zarvo
