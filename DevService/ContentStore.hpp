#pragma once
// Where the contents of files live and how clients reach them. The folder store keeps them in the data
// folder and hands out links to the service's own storage routes; the S3 store keeps them in a bucket and
// hands out presigned S3 requests, so the bytes never pass through the service.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace zarvo::devservice {

struct ServiceState;
class S3Contents;

class ContentStore {
  public:
    virtual ~ContentStore() = default;

    // "folder" or "s3".
    virtual const char* kind() const = 0;

    // The link of a single PUT of `size` bytes, of one piece of a multipart upload, of a ranged GET of
    // stored contents, and of a PUT of an item's preview.
    virtual std::string blobPutUrl(const std::string& key, std::int64_t size,
                                   std::int64_t lifetimeSeconds) = 0;
    virtual std::string piecePutUrl(const std::string& key, std::int64_t number, std::int64_t length,
                                    std::int64_t lifetimeSeconds) = 0;
    virtual std::string contentUrl(const std::string& key, std::int64_t lifetimeSeconds) = 0;
    virtual std::string thumbPutUrl(const std::string& itemId, std::int64_t lifetimeSeconds) = 0;

    // A reservation in pieces was recorded: the store makes ready to take them.
    virtual void beginPieces(const std::string& key) = 0;

    // Contents the service itself received (a file request's drop), stored under the key.
    virtual void putBlob(const std::string& key, const std::string& bytes) = 0;

    // Contents no item holds any more. Links already handed out either keep serving the old bytes until
    // they expire or answer 403, never 404 (which the client would take as a failure).
    virtual void removeBlob(const std::string& key) = 0;
    // An upload that was never committed (expired, dropped): its pieces, its single PUT and its blob.
    virtual void removeUpload(const std::string& key) = 0;
    virtual void removeThumb(const std::string& itemId) = 0;

    // Contents that no record refers to (left by a crash between the record and the bytes), at
    // least minAge old: another instance on the same records may be placing younger ones now.
    // nowMs is the service's clock, which ages them.
    virtual void removeOrphans(const std::set<std::string>& knownKeys,
                               const std::set<std::string>& openUploads, std::chrono::seconds minAge,
                               std::int64_t nowMs) = 0;

    // Throws std::runtime_error, saying why, when the store cannot be read or written.
    virtual void check() = 0;

    // The S3 store, for the steps only it needs (settling single PUTs, completing multipart uploads).
    virtual S3Contents* s3() { return nullptr; }
};

// The folder store over the data folder's "storage" (BlobStore) and the service's signed links.
std::unique_ptr<ContentStore> makeFolderContents(ServiceState& state);

}  // namespace zarvo::devservice
