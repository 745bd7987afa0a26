/*
 * Feeds a byte range to a pulling caller through a small buffer: when the buffer is used up, the
 * next unit is read, paced and stored, and calls then copy out of it until it is empty again. A
 * stop request is looked at only between units, so bytes already buffered are still handed over.
 */
#include "ZarvoCore/Transfers/PacedBody.hpp"

#include <algorithm>
#include <cstring>

namespace zarvo {

PacedBody::PacedBody(std::shared_ptr<BlobSource> source, std::int64_t offset, std::int64_t length,
                     UploadPacer& pacer, std::stop_token stop)
    : source_(std::move(source)),
      offset_(offset),
      length_(length),
      remaining_(std::max<std::int64_t>(length, 0)),
      pacer_(pacer),
      stop_(std::move(stop)) {}

std::size_t PacedBody::fill(char* buffer, std::size_t n) {
    if (pendingAt_ >= pending_.size()) {
        if (remaining_ <= 0 || stop_.stop_requested()) return 0;
        const std::int64_t want = std::min(remaining_, readUnit);
        std::string bytes;
        try {
            // With offset 1000 and length 40000 the reads start at 1000, 17384 and 33768, the last
            // for 7232 bytes.
            bytes = source_->read(offset_ + (length_ - remaining_), want);
        } catch (...) {
            return 0;  // ends the body early; the request fails as cut short
        }
        if (bytes.empty()) return 0;
        if (static_cast<std::int64_t>(bytes.size()) > remaining_)
            bytes.resize(static_cast<std::size_t>(remaining_));
        pacer_.take(static_cast<std::int64_t>(bytes.size()), stop_);
        // Counts down on reading, not on handing over, so remaining() can be 0 while buffered
        // bytes still wait.
        remaining_ -= static_cast<std::int64_t>(bytes.size());
        pending_ = std::move(bytes);
        pendingAt_ = 0;
    }
    const std::size_t give = std::min(n, pending_.size() - pendingAt_);
    std::memcpy(buffer, pending_.data() + pendingAt_, give);
    pendingAt_ += give;
    return give;
}

}  // namespace zarvo
