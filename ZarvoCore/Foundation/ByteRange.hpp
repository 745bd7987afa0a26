#pragma once
// A half-open range of byte offsets [lower, upper).

#include <cstdint>

namespace zarvo {

struct ByteRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;

    std::int64_t count() const { return upper > lower ? upper - lower : 0; }
    bool isEmpty() const { return upper <= lower; }
    bool contains(std::int64_t offset) const { return offset >= lower && offset < upper; }

    bool operator==(const ByteRange&) const = default;
};

}  // namespace zarvo
