/*
 * Passes each call on to the ZarvoAPI it wraps, with the same arguments and the same result, so a
 * test runs against the real client while it watches or interrupts it. Ranges go into a list under
 * a mutex before the fetch hook and the fetch itself run. The upload hook runs ahead of the three
 * calls that send a BlobSource together with its item: a new file, new contents and swapped
 * contents. A hook that throws ends the call before the client is reached, and the exception goes
 * to the caller.
 */
#pragma once
// The service client with a window on what the encrypting remote asks of it: the ranges it
// fetches, and hooks before each upload and each fetch that a test can use to stop it part-way.

#include "ZarvoCore/API/ZarvoAPI.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zarvo::testing {

class ForwardingRemote final : public LockableRemote {
  public:
    explicit ForwardingRemote(std::shared_ptr<ZarvoAPI> api) : api(std::move(api)) {}

    // Returns a copy made under the lock, so a test can look through it while other threads go on
    // fetching.
    std::vector<ByteRange> fetched() {
        std::lock_guard g(lock);
        return fetches;
    }
    // Lets a test count only what comes after a certain step, such as the ranges of a second read.
    void clearFetched() {
        std::lock_guard g(lock);
        fetches.clear();
    }

    Account account(std::stop_token s) override { return api->account(s); }
    ChangePage changes(std::int64_t since, std::stop_token s) override { return api->changes(since, s); }
    ContentURL contentURL(const std::string& id, std::stop_token s) override {
        return api->contentURL(id, s);
    }
    std::vector<ContentURL> contentURLs(const std::vector<std::string>& ids, std::stop_token s) override {
        return api->contentURLs(ids, s);
    }
    // The range is listed even when the hook or the client then fails, so the list shows what was
    // asked for and not what arrived. With parallel fetches the order is that in which they took
    // the lock.
    std::string fetch(const Url& url, ByteRange range, std::stop_token s) override {
        {
            // The inner block releases the lock before the hook runs. The mutex is not recursive,
            // so a hook that called fetched() with it still held would deadlock, and a hook that
            // waits would hold up every other fetch.
            std::lock_guard g(lock);
            fetches.push_back(range);
        }
        if (beforeFetch) beforeFetch(range);
        return api->fetch(url, range, s);
    }
    // Takes the name as a plain string. The overload further down takes a WireName, and both go to
    // the client's method of the same shape, so nothing is converted here.
    RemoteItem createFolder(const std::string& name, const std::string& parentId, const std::string& clientId,
                            std::stop_token s) override {
        return api->createFolder(name, parentId, clientId, s);
    }
    RemoteItem item(const std::string& id, std::stop_token s) override { return api->item(id, s); }
    RemoteItem move(const std::string& id, const std::string& name, const std::string& parentId,
                    std::stop_token s) override {
        return api->move(id, name, parentId, s);
    }
    void remove(const std::string& id, std::optional<std::int64_t> base, std::stop_token s) override {
        api->remove(id, base, s);
    }
    // Uploads from a path do not run beforeUpload, because the hook takes a BlobSource and there
    // is none here. The progress pointer goes on unchecked, null included.
    RemoteItem uploadNewFile(const std::filesystem::path& from, const std::string& name,
                             const std::string& parentId, const std::string& clientId, Date modifiedAt,
                             bool link, Progress* progress, std::stop_token s) override {
        return api->uploadNewFile(from, name, parentId, clientId, modifiedAt, link, progress, s);
    }
    SaveResult uploadContents(const std::string& id, const std::filesystem::path& from, std::int64_t base,
                              Date modifiedAt, const std::string& device, const std::string& resumeKey,
                              Progress* progress, std::stop_token s) override {
        return api->uploadContents(id, from, base, modifiedAt, device, resumeKey, progress, s);
    }
    // Also runs without the upload hook. The StreamBlob it returns is what commitStream and
    // commitStreamContents take, so a test that wants to stop between sending and committing can
    // do so between the calls.
    StreamBlob uploadStreamBlob(std::shared_ptr<BlobSource> source, const std::string& key,
                                Progress* progress, PartDone partDone, std::stop_token s) override {
        return api->uploadStreamBlob(std::move(source), key, progress, std::move(partDone), s);
    }
    RemoteItem commitStream(const StreamBlob& blob, const std::string& name, const std::string& parentId,
                            const std::string& clientId, Date modifiedAt, std::stop_token s) override {
        return api->commitStream(blob, name, parentId, clientId, modifiedAt, s);
    }
    SaveResult commitStreamContents(const StreamBlob& blob, const std::string& id, std::int64_t base,
                                    Date modifiedAt, const std::string& device, std::stop_token s) override {
        return api->commitStreamContents(blob, id, base, modifiedAt, device, s);
    }
    // Declared noexcept, as forgetUpload is, so an exception from the client would end the process
    // instead of reaching the test.
    void forgetStream(const std::string& key) noexcept override { api->forgetStream(key); }
    void uploadPreview(const RemoteItem& item, const std::string& jpeg, std::stop_token s) override {
        api->uploadPreview(item, jpeg, s);
    }
    using DriveRemote::uploadNewFile;

    // Sends bytes without naming an item and does not run beforeUpload. A test that needs to stop
    // this call part-way has to do it through the source or partDone.
    std::string uploadBlob(std::shared_ptr<BlobSource> source, const std::string& resumeKey,
                           Progress* progress, PartDone partDone, std::stop_token s) override {
        return api->uploadBlob(std::move(source), resumeKey, progress, std::move(partDone), s);
    }
    RemoteItem commitNew(const std::string& blobKey, const WireName& name, const std::string& parentId,
                         const std::string& clientId, Date modifiedAt,
                         const std::optional<WireSecrets>& secrets, std::stop_token s) override {
        return api->commitNew(blobKey, name, parentId, clientId, modifiedAt, secrets, s);
    }
    SaveResult commitContents(const std::string& blobKey, const std::string& id, std::int64_t base,
                              Date modifiedAt, const std::optional<WireSecrets>& secrets,
                              const ConflictName& conflictName, std::stop_token s) override {
        return api->commitContents(blobKey, id, base, modifiedAt, secrets, conflictName, s);
    }
    void forgetUpload(const std::string& resumeKey) noexcept override { api->forgetUpload(resumeKey); }
    RemoteItem createFolder(const WireName& name, const std::string& parentId, const std::string& clientId,
                            std::stop_token s) override {
        return api->createFolder(name, parentId, clientId, s);
    }
    RemoteItem move(const std::string& id, const WireName& name, const std::string& parentId,
                    std::stop_token s) override {
        return api->move(id, name, parentId, s);
    }
    RemoteItem uploadNewFile(std::shared_ptr<BlobSource> from, const WireName& name,
                             const std::string& parentId, const std::string& clientId, Date modifiedAt,
                             const std::optional<WireSecrets>& secrets, bool link, Progress* progress,
                             std::stop_token s) override {
        // The hook gets the source before it is moved into the client call below, since the
        // pointer would be empty afterwards. It sees the very object that will be sent, and with a
        // hook set the source must not be null.
        if (beforeUpload) beforeUpload(*from);
        return api->uploadNewFile(std::move(from), name, parentId, clientId, modifiedAt, secrets, link,
                                  progress, s);
    }
    SaveResult uploadContents(const std::string& id, std::shared_ptr<BlobSource> from, std::int64_t base,
                              Date modifiedAt, const std::optional<WireSecrets>& secrets,
                              const std::string& resumeKey, const ConflictName& conflictName,
                              Progress* progress, std::stop_token s) override {
        // Runs on each call, so a retry with the same resumeKey reaches the hook again, and a hook
        // meant to fail once has to keep count itself.
        if (beforeUpload) beforeUpload(*from);
        return api->uploadContents(id, std::move(from), base, modifiedAt, secrets, resumeKey, conflictName,
                                   progress, s);
    }
    // Takes a new name and no source, so there is no upload for a hook to stop.
    RemoteItem relock(const std::string& id, const WireName& name, std::int64_t base,
                      std::stop_token s) override {
        return api->relock(id, name, base, s);
    }
    RemoteItem swapContents(const std::string& id, std::shared_ptr<BlobSource> from, const WireName& name,
                            const std::optional<WireSecrets>& secrets, std::int64_t baseContent,
                            std::int64_t baseMetadata, const std::string& resumeKey, Progress* progress,
                            std::stop_token s) override {
        // A throw here leaves the item's contents and name on the service as they were, because
        // swapContents has not been called yet.
        if (beforeUpload) beforeUpload(*from);
        return api->swapContents(id, std::move(from), name, secrets, baseContent, baseMetadata, resumeKey,
                                 progress, s);
    }
    std::set<std::string> sharedItemIDs(std::stop_token s) override { return api->sharedItemIDs(s); }
    std::vector<TrashItem> trash(std::stop_token s) override { return api->trash(s); }
    SharedLink shareLocked(const std::string& id, const std::string& keyWrap, const std::string& wrap,
                           const std::string& wrapFor, std::stop_token s) override {
        return api->shareLocked(id, keyWrap, wrap, wrapFor, s);
    }
    SharedLink shareFolderLocked(const std::string& id, const std::string& keyWrap, const std::string& wrap,
                                 std::int64_t metadataVersion, std::stop_token s) override {
        return api->shareFolderLocked(id, keyWrap, wrap, metadataVersion, s);
    }
    std::vector<RemoteItem> sealedItems(std::stop_token s) override { return api->sealedItems(s); }
    RemoteItem unseal(const std::string& id, const std::vector<WireName>& candidates,
                      const std::string& fileKey, std::stop_token s) override {
        return api->unseal(id, candidates, fileKey, s);
    }
    std::optional<std::string> dropPrivateWrap(std::stop_token s) override { return api->dropPrivateWrap(s); }

    // Public, so a test can also call the client directly, past the hooks and the list of ranges.
    std::shared_ptr<ZarvoAPI> api;
    // Both hooks are optional and are skipped while empty. They are read without the lock on the
    // thread that makes the call, so they should be set before other threads start to use this
    // remote.
    std::function<void(BlobSource&)> beforeUpload;
    std::function<void(ByteRange)> beforeFetch;

  private:
    // Guards fetches only. The forwarded calls run outside it and can overlap.
    std::mutex lock;
    std::vector<ByteRange> fetches;
};

}  // namespace zarvo::testing
