#pragma once
// Progress of one long operation (an upload), updated from any thread and read by whoever shows
// it. Counts are in units the operation chooses (bytes for transfers).

#include <atomic>
#include <cstdint>

namespace zarvo {

class Progress {
  public:
    explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    std::int64_t totalUnitCount() const { return total_.load(); }
    void setTotalUnitCount(std::int64_t n) { total_.store(n); }

    std::int64_t completedUnitCount() const { return completed_.load(); }
    void setCompletedUnitCount(std::int64_t n) { completed_.store(n); }
    void addCompletedUnitCount(std::int64_t n) { completed_.fetch_add(n); }

    // 0 when there is no total; never above 1.
    double fractionCompleted() const {
        const auto total = total_.load();
        if (total <= 0) return 0.0;
        const double f = static_cast<double>(completed_.load()) / static_cast<double>(total);
        return f < 0 ? 0.0 : (f > 1 ? 1.0 : f);
    }

    // The viewer asks the operation to stop; the operation looks at isCancelled().
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

  private:
    std::atomic<std::int64_t> total_;
    std::atomic<std::int64_t> completed_{0};
    std::atomic<bool> cancelled_{false};
};

}  // namespace zarvo
