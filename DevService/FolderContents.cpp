// The folder store: blob files under the data folder, reached through the service's own signed links
// (StorageRoutes.cpp takes the PUTs and serves the GETs).

#include "DevService/ContentStore.hpp"
#include "DevService/ServiceState.hpp"

#include <fmt/format.h>

namespace zarvo::devservice {

namespace fs = std::filesystem;

namespace {

// Each link method signs a path on this service for one HTTP verb and a lifetime, so holding a
// link permits that single operation. The reference to the state is borrowed, and the state has to
// outlive this object.
class FolderContents final : public ContentStore {
  public:
    explicit FolderContents(ServiceState& s) : s_(s) {}

    const char* kind() const override { return "folder"; }

    std::string blobPutUrl(const std::string& key, std::int64_t, std::int64_t lifetime) override {
        return s_.signedUrl("PUT", "/storage/blobs/" + key, lifetime);
    }
    std::string piecePutUrl(const std::string& key, std::int64_t number, std::int64_t,
                            std::int64_t lifetime) override {
        // The piece number is part of the signed path: key "k" and piece 3 give
        // /storage/parts/k/3.
        return s_.signedUrl("PUT", fmt::format("/storage/parts/{}/{}", key, number), lifetime);
    }
    std::string contentUrl(const std::string& key, std::int64_t lifetime) override {
        return s_.signedUrl("GET", "/storage/content/" + key, lifetime);
    }
    std::string thumbPutUrl(const std::string& itemId, std::int64_t lifetime) override {
        return s_.signedUrl("PUT", "/storage/thumbs/" + itemId, lifetime);
    }

    // Pieces need no preparation in this store, since each one has its own path.
    void beginPieces(const std::string&) override {}

    void putBlob(const std::string& key, const std::string& bytes) override {
        // The bytes go through a writer in the temporary folder and reach the key's path only at
        // commit, so a failed write throws before that path is touched.
        BlobStore::Writer writer(s_.blobs.tmpDir());
        if (!writer.write(bytes.data(), bytes.size())) throw std::runtime_error("cannot write the contents");
        writer.commit(s_.blobs.blobPath(key));
    }

    // The storage route answers 403 for a blob file that is gone, which sends the holder for a new link.
    void removeBlob(const std::string& key) override { s_.blobs.removeBlob(key); }
    // An upload can leave a whole blob or loose parts, so both are cleared.
    void removeUpload(const std::string& key) override {
        s_.blobs.removeBlob(key);
        s_.blobs.removeParts(key);
    }
    void removeThumb(const std::string& itemId) override { s_.blobs.removeThumb(itemId); }

    void removeOrphans(const std::set<std::string>& known, const std::set<std::string>& open,
                       std::chrono::seconds minAge, std::int64_t /*nowMs*/) override {
        // A minimum age of zero turns the age test off. A file whose time cannot be read counts as
        // young and is kept.
        auto young = [&](const fs::path& p) {
            if (minAge.count() == 0) return false;
            std::error_code ec;
            auto written = fs::last_write_time(p, ec);
            return ec || fs::file_time_type::clock::now() - written < minAge;
        };
        std::error_code ec;
        // The key "x" only serves to find the parent folder. With the error code, a folder that
        // cannot be opened gives an empty loop instead of an exception.
        for (const auto& entry : fs::directory_iterator(s_.blobs.blobPath("x").parent_path(), ec)) {
            auto name = entry.path().filename().string();
            if (!known.count(name) && !open.count(name) && !young(entry.path())) s_.blobs.removeBlob(name);
        }
        // Parts lie in one folder per key, hence the two steps up. Being known does not keep
        // parts; only an open upload or a young age does.
        for (const auto& entry :
             fs::directory_iterator(s_.blobs.partPath("x", 1).parent_path().parent_path(), ec)) {
            auto name = entry.path().filename().string();
            if (!open.count(name) && !young(entry.path())) s_.blobs.removeParts(name);
        }
    }

    void check() override {
        // The probe is written and synced but not committed, so no blob appears.
        BlobStore::Writer probe(s_.blobs.tmpDir());
        if (!probe.write("check", 5)) throw std::runtime_error("the storage folder cannot be written");
        probe.sync();
    }

  private:
    ServiceState& s_;
};

}  // namespace

std::unique_ptr<ContentStore> makeFolderContents(ServiceState& state) {
    return std::make_unique<FolderContents>(state);
}

}  // namespace zarvo::devservice
