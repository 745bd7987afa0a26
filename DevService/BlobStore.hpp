#pragma once
// Contents on disk: every blob, piece and preview is written aside, fsynced and
// renamed into place, so a crash leaves either the old file or the new one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zarvo::devservice {

class BlobStore {
  public:
    explicit BlobStore(std::filesystem::path root);

    // A file being written under "tmp"; nothing is visible until commit().
    class Writer {
      public:
        explicit Writer(const std::filesystem::path& tmpDir);
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        bool write(const char* data, std::size_t length);
        std::uint64_t size() const { return size_; }
        // Forces the bytes to disk; commit() does it when it has not been done.
        void sync();
        // Renames over the destination, then fsyncs its folder.
        void commit(const std::filesystem::path& destination);
        // Renames over the destination only: the caller syncs the folder (syncDirectory) before it
        // answers, once it has let go of any lock, so that one slow sync doesn't hold up others.
        void place(const std::filesystem::path& destination);
        void abort();

      private:
        std::filesystem::path path_;
        int fd_ = -1;
        std::uint64_t size_ = 0;
        bool synced_ = false;
    };

    std::filesystem::path blobPath(const std::string& key) const;
    std::filesystem::path partPath(const std::string& key, std::int64_t number) const;
    std::filesystem::path thumbPath(const std::string& itemId) const;
    const std::filesystem::path& tmpDir() const { return tmp_; }

    // Joins the pieces 1..count into a synced file aside; the caller commits it to blobPath(key).
    std::unique_ptr<Writer> assemble(const std::string& key, std::int64_t count);

    void removeBlob(const std::string& key);
    void removeParts(const std::string& key);
    void removeThumb(const std::string& itemId);
    // Leftovers of writes that never finished.
    void cleanTemporary();

    // A key or id that is safe as one file name.
    static bool validKey(const std::string& key);

  private:
    std::filesystem::path root_;
    std::filesystem::path blobs_;
    std::filesystem::path parts_;
    std::filesystem::path thumbs_;
    std::filesystem::path tmp_;
};

void syncDirectory(const std::filesystem::path& dir);

}  // namespace zarvo::devservice
