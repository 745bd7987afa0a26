#pragma once
// A sparse set of byte ranges of one file, held in memory while a file that is still
// being copied in is uploaded from memory. Written ranges replace what was held there;
// uploaded ranges are removed so memory stays bounded by what is not yet sent.

#include <cstdint>
#include <span>
#include <vector>

namespace zarvo {

class MemoryBytes {
  public:
    struct Chunk {
        std::int64_t start = 0;
        std::vector<std::uint8_t> data;

        std::int64_t end() const { return start + static_cast<std::int64_t>(data.size()); }
        bool operator==(const Chunk&) const = default;
    };

    // Holds a copy of `data` at `offset`, replacing whatever was held in that range.
    void write(std::span<const std::uint8_t> data, std::int64_t offset);

    // Forgets the bytes in [from, to).
    void remove(std::int64_t from, std::int64_t to);

    // Copies every held byte inside [offset, offset + buffer.size()) to its place in
    // `buffer`; bytes no chunk covers are left as they were.
    void read(std::span<std::uint8_t> buffer, std::int64_t offset) const;

    // Total bytes held (not the file's size).
    std::int64_t count() const { return count_; }
    const std::vector<Chunk>& chunks() const { return chunks_; }

  private:
    std::vector<Chunk> chunks_;
    std::int64_t count_ = 0;
};

}  // namespace zarvo
