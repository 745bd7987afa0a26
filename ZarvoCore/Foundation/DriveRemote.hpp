#pragma once
// The one seam between the drive and the service. The service client and the encrypting remote
// implement it; the engine never knows which it holds. Operations block, may be called from many
// threads at once, and stop early with CancellationError when their stop token asks.
// Failures: APIError, DriveRemoteError (fetch only), CancellationError, std::system_error from
// the local file system, and the encrypting remote's own errors.

#include "Platform/Clock/Date.hpp"
#include "Platform/Url/Url.hpp"
#include "ZarvoCore/Foundation/ByteRange.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zarvo {

// Records of the service client and the upload side; see ZarvoCore/API and the transfer code.
struct Account;
struct ChangePage;
struct RemoteItem;
struct SaveResult;
struct StreamBlob;
struct ContentURL;
class BlobSource;
class Progress;

// How a wait for the service's next change ended.
struct ChangeWait {
    enum class Outcome { changed, quiet, notOffered };
    Outcome outcome = Outcome::notOffered;
    std::int64_t seq = 0;  // the service's change number when it answered
};

class DriveRemote {
  public:
    // Called with byte ranges as a stream upload proceeds; may be called from any thread.
    using PartDone = std::function<void(ByteRange)>;

    virtual ~DriveRemote() = default;

    // 1. The signed-in account as the server has it now.
    virtual Account account(std::stop_token stop) = 0;
    // 2. The next page of server changes after the sequence number `since`.
    virtual ChangePage changes(std::int64_t since, std::stop_token stop) = 0;
    // 3. A fresh download link for the item's current content, with the item record.
    virtual ContentURL contentURL(const std::string& id, std::stop_token stop) = 0;
    // 4. Fresh links for several items; may hold fewer links than ids were asked. The default
    //    asks contentURL for each id in order and skips ids whose request fails.
    virtual std::vector<ContentURL> contentURLs(const std::vector<std::string>& ids, std::stop_token stop);
    // 5. The bytes of `range` behind a link; DriveRemoteError::urlExpired when it no longer works.
    virtual std::string fetch(const Url& url, ByteRange range, std::stop_token stop) = 0;
    // 6. Creates a folder; when the server already has it, returns the existing one.
    virtual RemoteItem createFolder(const std::string& name, const std::string& parentId,
                                    const std::string& clientId, std::stop_token stop) = 0;
    // 7. The current record of one item.
    virtual RemoteItem item(const std::string& id, std::stop_token stop) = 0;
    // 8. Gives an item a name and a parent (either may equal the current one).
    virtual RemoteItem move(const std::string& id, const std::string& name, const std::string& parentId,
                            std::stop_token stop) = 0;
    // 9. Deletes one item, never recursively; a given base content version is sent along.
    virtual void remove(const std::string& id, std::optional<std::int64_t> baseContentVersion,
                        std::stop_token stop) = 0;
    // 9b. Deletes a folder with everything in it. A remote that can't answers as `remove` does
    //     (a folder that is not empty stays).
    virtual void removeFolderWithContents(const std::string& id, std::stop_token stop) {
        remove(id, std::nullopt, stop);
    }
    // 10. Uploads a local file as a new item; `link` marks it as a symbolic link.
    virtual RemoteItem uploadNewFile(const std::filesystem::path& from, const std::string& name,
                                     const std::string& parentId, const std::string& clientId,
                                     Date modifiedAt, bool link, Progress* progress,
                                     std::stop_token stop) = 0;
    // 11. Uploads new contents for an existing file; when the item's version moved on, the upload
    //     is stored as a conflict copy and the result names both items.
    virtual SaveResult uploadContents(const std::string& id, const std::filesystem::path& from,
                                      std::int64_t baseContentVersion, Date modifiedAt,
                                      const std::string& deviceName, const std::string& resumeKey,
                                      Progress* progress, std::stop_token stop) = 0;
    // 12. Uploads the bytes of a file that is still being written.
    virtual StreamBlob uploadStreamBlob(std::shared_ptr<BlobSource> source, const std::string& key,
                                        Progress* progress, PartDone partDone, std::stop_token stop) = 0;
    // 13. Turns an uploaded stream into a new item.
    virtual RemoteItem commitStream(const StreamBlob& blob, const std::string& name,
                                    const std::string& parentId, const std::string& clientId, Date modifiedAt,
                                    std::stop_token stop) = 0;
    // 14. Turns an uploaded stream into new contents of an existing file.
    virtual SaveResult commitStreamContents(const StreamBlob& blob, const std::string& id,
                                            std::int64_t baseContentVersion, Date modifiedAt,
                                            const std::string& deviceName, std::stop_token stop) = 0;
    // 15. Drops what is kept to resume the stream upload under `key`. Never fails.
    virtual void forgetStream(const std::string& key) noexcept = 0;
    // 16. Stores a JPEG preview of the item. The default does nothing.
    virtual void uploadPreview(const RemoteItem& item, const std::string& jpeg, std::stop_token stop);

    // 17. Returns once the service has a change after `since`, or after about `limit` with none.
    //     The default: the service offers no such wait, and only the sync loop's passes bring changes.
    virtual ChangeWait waitForChanges(std::int64_t since, std::chrono::seconds limit, std::stop_token stop);

    // Whether new contents leave sealed now. The default: never.
    virtual bool locksWrites() const { return false; }

    // The key of a stream's resumable upload state: "stream|" and the stream's key, unescaped.
    static std::string streamResumeKey(const std::string& key) { return "stream|" + key; }

    // uploadNewFile with `link` false.
    RemoteItem uploadNewFile(const std::filesystem::path& from, const std::string& name,
                             const std::string& parentId, const std::string& clientId, Date modifiedAt,
                             Progress* progress, std::stop_token stop);
};

}  // namespace zarvo
