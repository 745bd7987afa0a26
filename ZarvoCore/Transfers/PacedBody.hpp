#pragma once
// The body of one piece PUT: a byte range of a blob source handed to the HTTP layer's read
// callback in reads of at most 16 KiB, each let through the client's pacer first. A read that
// fails or returns nothing ends the body early (the request then fails as cut short).

#include "ZarvoCore/Transfers/BlobSource.hpp"
#include "ZarvoCore/Transfers/UploadPacer.hpp"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

namespace zarvo {

class PacedBody {
  public:
    static constexpr std::int64_t readUnit = 16384;

    PacedBody(std::shared_ptr<BlobSource> source, std::int64_t offset, std::int64_t length,
              UploadPacer& pacer, std::stop_token stop = {});

    // Fills up to `n` bytes; 0 at the end of the range (or early, when the source gives nothing).
    std::size_t fill(char* buffer, std::size_t n);

    std::int64_t remaining() const { return remaining_; }

  private:
    std::shared_ptr<BlobSource> source_;
    std::int64_t offset_;
    std::int64_t length_;
    std::int64_t remaining_;
    UploadPacer& pacer_;
    std::stop_token stop_;
    std::string pending_;  // read and paced, not yet handed over
    std::size_t pendingAt_ = 0;
};

}  // namespace zarvo
