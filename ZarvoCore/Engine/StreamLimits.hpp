#pragma once
// How far a copy that streams to storage while it is written may run ahead of its upload, how
// long it waits for progress or disk space, and how much of its head stays on disk.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zarvo {

struct StreamLimits {
    static constexpr std::int64_t mebibyte = 1'048'576;

    std::int64_t window = 256 * mebibyte;
    std::int64_t lag = 16 * mebibyte;
    std::int64_t keepHead = 8 * mebibyte;
    std::chrono::nanoseconds patience = std::chrono::seconds(600);
    std::int64_t keepFree = 10 * 1024 * mebibyte;
    std::int64_t reserve = 64 * mebibyte;
    std::int64_t minWindow = 24 * mebibyte;
    std::chrono::nanoseconds spacePatience = std::chrono::seconds(60);
    std::int64_t step = mebibyte;
    std::chrono::nanoseconds retryBase = std::chrono::seconds(1);
    std::int64_t memoryWindow = 64 * mebibyte;

    bool operator==(const StreamLimits&) const = default;

    // The limits that suit uploads in pieces of `partSize` bytes.
    static StreamLimits forPartSize(std::int64_t partSize) {
        StreamLimits limits;
        limits.window = std::max(6 * partSize + 16 * mebibyte, 256 * mebibyte);
        limits.minWindow = std::max(2 * partSize + 4 * mebibyte, 24 * mebibyte);
        limits.memoryWindow = std::max(6 * partSize + 16 * mebibyte, 64 * mebibyte);
        return limits;
    }
};

}  // namespace zarvo
