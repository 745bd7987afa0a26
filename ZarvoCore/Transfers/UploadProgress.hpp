#pragma once
// Maps an upload's bytes onto the caller's progress: the upload takes all units the caller's
// progress still has pending when it starts (a progress without a total gets the upload's size).

#include "ZarvoCore/Foundation/Progress.hpp"

#include <atomic>
#include <cstdint>

namespace zarvo {

class UploadProgress {
  public:
    UploadProgress(Progress* caller, std::int64_t size) : caller_(caller), size_(size) {
        if (!caller_) return;
        if (caller_->totalUnitCount() <= 0) caller_->setTotalUnitCount(size > 0 ? size : 1);
        base_ = caller_->completedUnitCount();
        pending_ = caller_->totalUnitCount() - base_;
    }

    void setBytes(std::int64_t bytes) {
        bytes_.store(bytes);
        push();
    }
    void addBytes(std::int64_t delta) {
        bytes_.fetch_add(delta);
        push();
    }
    std::int64_t bytes() const { return bytes_.load(); }

  private:
    void push() {
        if (!caller_ || pending_ <= 0) return;
        const std::int64_t b = bytes_.load();
        const std::int64_t units =
            size_ > 0 ? static_cast<std::int64_t>(static_cast<double>(b) / static_cast<double>(size_) *
                                                  static_cast<double>(pending_))
                      : (b > 0 ? pending_ : 0);
        caller_->setCompletedUnitCount(base_ + (units > pending_ ? pending_ : (units < 0 ? 0 : units)));
    }

    Progress* caller_;
    std::int64_t size_;
    std::int64_t base_ = 0;
    std::int64_t pending_ = 0;
    std::atomic<std::int64_t> bytes_{0};
};

}  // namespace zarvo
