#pragma once
// The sealed view of another blob source, for private files: each 1 MiB piece of the plain
// source is sealed with the file's key when it is read, so an upload sends ciphertext
// without a sealed copy ever reaching the disk. Only the last few sealed pieces stay in memory.

#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"
#include "ZarvoCore/Transfers/BlobSource.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

class LockedBlobSource final : public BlobSource {
  public:
    static constexpr std::int64_t plainPiece = 1'048'576;
    static constexpr std::int64_t sealedPiece = plainPiece + 16;

    LockedBlobSource(std::shared_ptr<BlobSource> plain, FileSecrets secrets);
    // Over a local file (a FileBlobSource); its errors are thrown.
    LockedBlobSource(const std::filesystem::path& file, FileSecrets secrets);

    std::int64_t size() const override { return size_; }
    const std::filesystem::path& file() const override { return plain_->file(); }
    // The sealed bytes [offset, min(offset + length, size)).
    std::string read(std::int64_t offset, std::int64_t length) override;
    void waitReadable(std::int64_t offset, std::int64_t length, std::stop_token stop) override;
    std::vector<ByteRange> changedSinceRead() override;
    bool prefersParts() const override { return plain_->prefersParts(); }

    std::int64_t plainSize() const { return plainSize_; }
    const FileSecrets& secrets() const { return secrets_; }

    // The plain bytes the sealed range [offset, min(offset + length, size)) draws on.
    ByteRange plainRange(std::int64_t offset, std::int64_t length) const;
    // The plain bytes whose sealed pieces lie wholly inside the sealed range.
    ByteRange plainBytesCovered(ByteRange sealed) const;

    // Turns the sealed ranges a stream upload reports into plain ranges for its caller:
    // every report merges with the ones before and repeats all merged, covered ranges.
    class PlainProgress {
      public:
        PlainProgress(std::shared_ptr<LockedBlobSource> source, std::function<void(ByteRange)> report);
        void sealedDone(ByteRange sealed);

      private:
        std::shared_ptr<LockedBlobSource> source_;
        std::function<void(ByteRange)> report_;
        std::mutex lock_;
        std::vector<ByteRange> done_;
    };

  private:
    std::shared_ptr<const std::string> sealedPieceAt(std::int64_t index);
    std::int64_t lastIndex() const;

    std::int64_t size_;
    std::int64_t plainSize_;
    FileSecrets secrets_;
    std::shared_ptr<BlobSource> plain_;
    std::mutex lock_;
    // The most recently sealed pieces, newest last: an upload reads each piece several times
    // (digest, then the transfer in smaller reads) from several parts at once.
    static constexpr std::size_t cachedPieces = 8;
    std::vector<std::pair<std::int64_t, std::shared_ptr<const std::string>>> recent_;
};

}  // namespace zarvo
