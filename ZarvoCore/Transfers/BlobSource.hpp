#pragma once
// The bytes of one upload: a local file, a sealed view of one, or a file still being written.

#include "ZarvoCore/Foundation/ByteRange.hpp"

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace zarvo {

class BlobSource {
  public:
    virtual ~BlobSource() = default;

    // The number of bytes the upload sends.
    virtual std::int64_t size() const = 0;
    // The local file behind the source; resume keys are made from it.
    virtual const std::filesystem::path& file() const = 0;
    // At most `length` bytes from `offset` (fewer near the end). Throws on failure.
    virtual std::string read(std::int64_t offset, std::int64_t length) = 0;
    // Returns once the range may be read (a file still being written waits for its writer).
    virtual void waitReadable(std::int64_t /*offset*/, std::int64_t /*length*/, std::stop_token /*stop*/) {}
    // Ranges written again since they were read.
    virtual std::vector<ByteRange> changedSinceRead() { return {}; }
    virtual bool prefersParts() const { return false; }
    // Called by a sealing view before it reads anything: these bytes leave sealed, so a piece
    // already handed out must never be read again with other bytes under the same secrets.
    virtual void willSeal() {}
};

}  // namespace zarvo
