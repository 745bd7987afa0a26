#pragma once
// The S3 store that scripts/test starts once per run (scripts/ceph-s3), for tests that run the service
// against S3. ZARVO_TEST_S3_ENV names its env file (S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY, S3_REGION,
// S3_BUCKET); without it those tests skip.
//
//   zarvo::testing::S3TestStore store;                    // a prefix of its own in the bucket
//   if (!store.available()) GTEST_SKIP() << store.why();
//   DevServiceOptions{.extraArgs = store.serviceArgs()}   // --storage-settings FILE --part-size 5 MiB

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::testing {

class S3TestStore {
  public:
    // urlLifetimeSeconds: the longest the service's presigned URLs live.
    explicit S3TestStore(std::optional<std::int64_t> urlLifetimeSeconds = std::nullopt);
    ~S3TestStore();
    S3TestStore(const S3TestStore&) = delete;
    S3TestStore& operator=(const S3TestStore&) = delete;

    bool available() const { return !endpoint.empty(); }
    const std::string& why() const { return why_; }

    // Arguments for tandry-dev-service: the storage settings file and the smallest piece S3 takes.
    std::vector<std::string> serviceArgs() const;

    // A request signed with the store's keys, straight to S3 (path relative to the bucket, no leading "/").
    struct Answer {
        int status = 0;
        std::string body;
    };
    Answer request(const std::string& method, const std::string& key, const std::string& query = {},
                   const std::string& body = {}) const;
    // The names of this test's objects under one kind ("blobs", "uploads", "thumbs", "retired").
    std::vector<std::string> list(const std::string& kind) const;
    // The multipart uploads begun under this store's prefix and neither completed nor aborted.
    struct Multipart {
        std::string key, uploadId;
    };
    std::vector<Multipart> multipartUploads() const;

    std::string endpoint, accessKey, secretKey, region, bucket;
    std::string prefix;  // this store's own, e.g. "t-abc123/"

  private:
    std::filesystem::path dir_;
    std::string why_;
};

}  // namespace zarvo::testing
