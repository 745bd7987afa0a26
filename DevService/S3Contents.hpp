#pragma once
// The S3 store: contents in a bucket, reached by clients through presigned requests (path-style).
//
//   <prefix>blobs/<key>      stored contents; multipart uploads are made here, one S3 part per piece
//   <prefix>uploads/<key>    where a single PUT lands; copied to blobs/ when the upload is committed, so a
//                            late PUT (its link cannot be taken back) never touches contents an item holds
//   <prefix>thumbs/<id>      previews
//   <prefix>retired/<t>-<key> contents no item holds, kept until time t so links already handed out serve
//                            their bytes until they expire (a missing object would answer 404)

#include "DevService/ContentStore.hpp"
#include "DevService/S3Settings.hpp"
#include "DevService/S3Signer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace zarvo::devservice {

struct S3Answer {
    int status = 0;  // 0: no answer
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string code() const;                    // the <Code> of an S3 error body
};

class S3Contents final : public ContentStore {
  public:
    explicit S3Contents(S3Settings settings);

    const char* kind() const override { return "s3"; }
    std::string blobPutUrl(const std::string& key, std::int64_t size, std::int64_t lifetime) override;
    std::string piecePutUrl(const std::string& key, std::int64_t number, std::int64_t length,
                            std::int64_t lifetime) override;
    std::string contentUrl(const std::string& key, std::int64_t lifetime) override;
    std::string thumbPutUrl(const std::string& itemId, std::int64_t lifetime) override;
    void beginPieces(const std::string& key) override;
    void putBlob(const std::string& key, const std::string& bytes) override;
    void removeBlob(const std::string& key) override;
    void removeUpload(const std::string& key) override;
    void removeThumb(const std::string& itemId) override;
    void removeOrphans(const std::set<std::string>& known, const std::set<std::string>& open,
                       std::chrono::seconds minAge, std::int64_t nowMs) override;
    void check() override;
    S3Contents* s3() override { return this; }

    // A single PUT of `size` bytes being committed: true once its bytes are under blobs/, false when
    // nothing arrived. 400 size_mismatch (and the bytes dropped) when another size arrived.
    bool settleSingle(const std::string& key, std::int64_t size);
    // Completes the multipart upload from the pieces S3 holds, checked against the ETags the client
    // sent; answers as the folder store does: 400 invalid_parts, 409 upload_expired.
    void completePieces(const std::string& key, std::int64_t count,
                        const std::map<std::int64_t, std::string>& sent);
    // Whether blobs/ holds the key (a completion that another request finished first).
    bool holdsBlob(const std::string& key);
    // Drops retired contents whose time has come.
    void sweepRetired();

    // One request signed in its headers; path and query plain.
    S3Answer call(const std::string& method, const std::string& path, const S3Pairs& query = {},
                  const S3Pairs& headers = {}, const std::string& body = {});
    std::string objectPath(const std::string& kind, const std::string& key) const;

    // Runs one step per key at a time (settling, completing): no lock is held while it talks to S3.
    class KeyTurn {
      public:
        KeyTurn(S3Contents& store, std::string key);
        ~KeyTurn();
        KeyTurn(const KeyTurn&) = delete;
        KeyTurn& operator=(const KeyTurn&) = delete;

      private:
        S3Contents& store_;
        std::string key_;
    };

  private:
    std::string presigned(const std::string& method, const std::string& path, const S3Pairs& query,
                          const S3Pairs& headers, std::int64_t lifetime) const;
    std::optional<std::string> uploadId(const std::string& key);
    struct Listed {
        std::string name;  // without prefix and kind
        std::int64_t size = 0;
        std::int64_t modified = 0;  // unix seconds
    };
    std::vector<Listed> list(const std::string& kind);
    struct PendingUpload {
        std::string key;
        std::string uploadId;
        std::int64_t initiated = 0;
    };
    std::vector<PendingUpload> multipartUploads(const std::string& keyPrefix);
    void abort(const std::string& key, const std::string& uploadId);
    void remove(const std::string& kind, const std::string& key);

    S3Settings settings_;
    S3Credentials credentials_;
    std::string host_;

    std::mutex mutex_;
    std::condition_variable turnDone_;
    std::set<std::string> busy_;                    // keys whose turn is running
    std::map<std::string, std::string> uploadIds_;  // blob key -> multipart upload id
    std::atomic<bool> startPassDone_{false};
};

}  // namespace zarvo::devservice
