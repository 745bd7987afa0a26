#pragma once
// Compact in-memory storage of the file list's nodes (internal to the file list).
// A million items must load in about a second and stay near 150 bytes each, so nodes are
// fixed-size records in one segmented vector, their texts live in shared append-only blocks, and
// ids map to slots through a dense table. Readers that need a still picture (a whole save, the
// search index) copy the record vector and share the text blocks.

#include "ZarvoCore/FileList/DriveNode.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvo::filelist {

// A text in the arena: block index (24 bits), offset in the block (20 bits), length (20 bits).
struct TextRef {
    static constexpr std::uint64_t noneBits = ~std::uint64_t{0};
    std::uint64_t bits = noneBits;

    bool isNone() const { return bits == noneBits; }
    std::uint32_t length() const { return static_cast<std::uint32_t>(bits & 0xFFFFF); }
    bool operator==(const TextRef&) const = default;
};

class TextArena {
  public:
    static constexpr std::size_t blockSize = std::size_t{1} << 20;
    static constexpr std::size_t maxLength = blockSize - 1;

    // Throws RecordError for a text longer than maxLength.
    TextRef add(std::string_view text);
    std::string_view view(TextRef ref) const {
        // An empty text points at no block at all.
        if (ref.isNone() || ref.length() == 0) return {};
        const std::uint64_t block = ref.bits >> 40;
        const std::uint64_t offset = (ref.bits >> 20) & 0xFFFFF;
        return {blocks_[block]->data.get() + offset, ref.length()};
    }
    // Takes over another arena's blocks; returns the amount to add to the block index of its refs.
    std::uint64_t adopt(TextArena&& other);
    static TextRef moved(TextRef ref, std::uint64_t blockBase) {
        if (ref.isNone()) return ref;
        return TextRef{ref.bits + (blockBase << 40)};
    }
    void release(TextRef ref) {
        if (!ref.isNone()) garbage_ += ref.length();
    }
    std::size_t garbageBytes() const { return garbage_; }
    std::size_t usedBytes() const { return used_; }
    std::size_t blockCount() const { return blocks_.size(); }

  private:
    // Blocks never move or change size, so views stay valid while the arena grows; they start
    // small (a small list stays small) and double up to blockSize.
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    std::vector<std::shared_ptr<Block>> blocks_;
    std::size_t tail_ = 0;  // bytes used in the last block
    std::size_t used_ = 0;
    std::size_t garbage_ = 0;
};

// One node, fixed size. The client id is kept as 16 bytes when it is a canonical upper-case
// UUID (the usual case) and as a text otherwise.
struct CompactNode {
    enum Flag : std::uint8_t {
        live = 1,
        folder = 2,
        dirty = 4,
        metadataPending = 8,
        link = 16,
        uuidClient = 32,
    };
    NodeID id = 0;
    NodeID parentID = 0;
    std::int64_t size = 0;
    std::int64_t contentVersion = 0;
    std::int64_t createdAt = 0;
    std::int64_t modifiedAt = 0;
    TextRef name;
    TextRef remoteID;
    union Client {
        std::array<std::uint8_t, 16> uuid;
        TextRef text;
    } client{};
    std::uint32_t position = 0;  // index in the parent's child list
    std::uint8_t flags = 0;

    bool is(Flag f) const { return (flags & f) != 0; }
    bool isLive() const { return is(live); }
    bool isFolder() const { return is(folder); }
    bool isDirty() const { return is(dirty); }
};

// A vector of trivially copyable records that can grow without writing the new elements, so that
// threads decoding a snapshot fill their own ranges (and take the page faults) side by side.
// Past its first segment it grows by whole segments and never moves what it holds, so growing
// costs what is added: a loaded list holds its records to the last slot, and copying a million of
// them (with the page faults of the copy) for the first record a reader's journal added took about
// a second.
template <typename T>
class RecordVector {
    static_assert(std::is_trivially_copyable_v<T>);

    // About a megabyte per segment.
    static constexpr unsigned shift = [] {
        unsigned bits = 4;
        while ((std::size_t{2} << bits) * sizeof(T) <= (std::size_t{1} << 20)) ++bits;
        return bits;
    }();
    static constexpr std::size_t segmentSize = std::size_t{1} << shift;
    static constexpr std::size_t mask = segmentSize - 1;

  public:
    template <typename Owner, typename Value>
    class Iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        Iterator() = default;
        Iterator(Owner* owner, std::size_t index) : owner_(owner), index_(index) {}
        Value& operator*() const { return (*owner_)[index_]; }
        Value* operator->() const { return &(*owner_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator was = *this;
            ++index_;
            return was;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

      private:
        Owner* owner_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = Iterator<RecordVector, T>;
    using const_iterator = Iterator<const RecordVector, const T>;

    RecordVector() = default;
    ~RecordVector() { release(); }
    RecordVector(const RecordVector& other) { *this = other; }
    RecordVector& operator=(const RecordVector& other) {
        if (this == &other) return *this;
        size_ = 0;
        reserve(other.size_);
        for (std::size_t done = 0; done < other.size_; done += segmentSize) {
            const std::size_t count = std::min(segmentSize, other.size_ - done);
            std::memcpy(static_cast<void*>(segments_[done >> shift]), other.segments_[done >> shift],
                        count * sizeof(T));
        }
        size_ = other.size_;
        return *this;
    }
    RecordVector(RecordVector&& other) noexcept { swap(other); }
    RecordVector& operator=(RecordVector&& other) noexcept {
        RecordVector moved;
        moved.swap(other);
        swap(moved);
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return segments_[i >> shift][i & mask]; }
    const T& operator[](std::size_t i) const { return segments_[i >> shift][i & mask]; }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) / 2) throw std::bad_alloc();
        if (n <= segmentSize) {
            // The first segment grows like a vector, so a small list stays small.
            const std::size_t grown = std::min(segmentSize, std::max({n, capacity_ * 2, std::size_t{16}}));
            T* bigger = static_cast<T*>(::operator new(grown * sizeof(T)));
            if (size_ > 0) std::memcpy(static_cast<void*>(bigger), segments_[0], size_ * sizeof(T));
            release();
            segments_.push_back(bigger);
            capacity_ = grown;
            return;
        }
        if (capacity_ < segmentSize) reserve(segmentSize);
        segments_.reserve((n + mask) >> shift);
        while (capacity_ < n) {
            // Whole segments: their pages are only touched when written.
            segments_.push_back(static_cast<T*>(::operator new(segmentSize * sizeof(T))));
            capacity_ += segmentSize;
        }
    }
    void push_back(const T& value) {
        if (size_ == capacity_) reserve(size_ + 1);
        (*this)[size_++] = value;
    }
    // Grows to `n` elements without writing the new ones: the caller writes each before use.
    void growUninitialized(std::size_t n) {
        reserve(n);
        size_ = n;
    }
    // Grows to `n` elements, writing only the new ones.
    void resize(std::size_t n, const T& value) {
        if (n <= size_) {
            size_ = n;
            return;
        }
        reserve(n);
        for (std::size_t i = size_; i < n; ++i) (*this)[i] = value;
        size_ = n;
    }
    // Sets every byte of `count` elements from `first` to zero.
    void zero(std::size_t first, std::size_t count) {
        while (count > 0) {
            const std::size_t here = std::min(count, segmentSize - (first & mask));
            std::memset(static_cast<void*>(&(*this)[first]), 0, here * sizeof(T));
            first += here;
            count -= here;
        }
    }
    void clear() { size_ = 0; }
    void swap(RecordVector& other) noexcept {
        segments_.swap(other.segments_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

  private:
    void release() noexcept {
        for (T* segment : segments_) ::operator delete(segment);
        segments_.clear();
        capacity_ = 0;
    }

    std::vector<T*> segments_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Id to slot, dense for the ids the list hands out and a map for stray ones.
class IdTable {
  public:
    static constexpr std::uint32_t noSlot = ~std::uint32_t{0};

    std::uint32_t find(NodeID id) const {
        if (id < dense_.size()) return dense_[id];
        if (sparse_.empty()) return noSlot;
        auto it = sparse_.find(id);
        return it == sparse_.end() ? noSlot : it->second;
    }
    void set(NodeID id, std::uint32_t slot);
    void erase(NodeID id);
    // Room for ids up to `highestID` when about `expected` ids will be stored.
    void reserve(NodeID highestID, std::size_t expected);
    void clear() {
        dense_.clear();
        sparse_.clear();
        count_ = 0;
        lowestStray_ = noStray;
    }

  private:
    static constexpr NodeID noStray = ~NodeID{0};

    RecordVector<std::uint32_t> dense_;
    std::unordered_map<NodeID, std::uint32_t> sparse_;
    std::size_t count_ = 0;
    NodeID lowestStray_ = noStray;  // no higher than every id in sparse_
};

static_assert(std::is_trivially_copyable_v<CompactNode>);

using NodeVector = RecordVector<CompactNode>;

// A still picture of the nodes: the record vector copied, the text blocks shared.
struct NodeImage {
    NodeVector nodes;  // dead slots included; skip them
    TextArena texts;
    IdTable ids;

    const CompactNode* find(NodeID id) const {
        const auto s = ids.find(id);
        return s == IdTable::noSlot ? nullptr : &nodes[s];
    }

    std::string_view name(const CompactNode& n) const { return texts.view(n.name); }
    std::optional<std::string_view> remoteID(const CompactNode& n) const {
        if (n.remoteID.isNone()) return std::nullopt;
        return texts.view(n.remoteID);
    }
    std::string clientID(const CompactNode& n) const;
    DriveNode materialize(const CompactNode& n) const;
};

// The fields of one node as views (from a decoder or a DriveNode).
struct NodeFields {
    NodeID id = 0;
    std::optional<std::string_view> remoteID;
    NodeID parentID = 0;
    std::string_view name;
    bool isFolder = false;
    std::int64_t size = 0;
    std::int64_t contentVersion = 0;
    std::int64_t createdAt = 0;
    std::int64_t modifiedAt = 0;
    bool dirty = false;
    std::string_view clientID;
    bool metadataPending = false;
    bool isLink = false;

    static NodeFields of(const DriveNode& n);
};

class NodeStore {
  public:
    std::uint32_t slotOf(NodeID id) const { return image_.ids.find(id); }
    bool contains(NodeID id) const { return image_.ids.find(id) != IdTable::noSlot; }
    const CompactNode& at(std::uint32_t slot) const { return image_.nodes[slot]; }
    CompactNode& at(std::uint32_t slot) { return image_.nodes[slot]; }
    const CompactNode* find(NodeID id) const { return image_.find(id); }
    std::size_t count() const { return count_; }
    std::size_t slotCount() const { return image_.nodes.size(); }

    std::string_view name(const CompactNode& n) const { return image_.texts.view(n.name); }
    std::optional<std::string_view> remoteID(const CompactNode& n) const { return image_.remoteID(n); }
    DriveNode materialize(const CompactNode& n) const { return image_.materialize(n); }
    std::optional<DriveNode> get(NodeID id) const {
        const auto* n = find(id);
        if (n == nullptr) return std::nullopt;
        return materialize(*n);
    }

    // Field by field, texts as Unicode text.
    bool equals(const CompactNode& n, const NodeFields& f) const;

    // Takes over a decoded snapshot as the whole store: `nodes` in document order (records with
    // no flags are unused), `ranges[i]` the records whose texts are in `texts[arenaOf[i]]`. A
    // later record with an id already seen replaces the earlier one. The caller builds the indexes.
    void adoptAll(NodeVector&& nodes, std::vector<TextArena>&& texts,
                  const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                  const std::vector<std::size_t>& arenaOf);

    // Stores the fields under their id (new slot or the id's slot). Returns the slot.
    // The caller keeps the indexes in step.
    std::uint32_t write(const NodeFields& f);
    // Frees the id's slot; no-op when absent.
    void erase(NodeID id);
    void clear();
    void reserve(std::size_t nodes, NodeID highestID);

    // Drops texts no node uses any more when they outweigh the live ones.
    void compactIfWasteful();

    NodeImage image() const { return image_; }
    // The nodes without a copy; the store is left empty.
    NodeImage takeImage() {
        NodeImage out = std::move(image_);
        clear();
        return out;
    }
    const NodeImage& view() const { return image_; }

    // Every live slot.
    template <typename F>
    void forEach(F&& f) const {
        for (std::uint32_t s = 0; s < image_.nodes.size(); ++s) {
            if (image_.nodes[s].isLive()) f(s, image_.nodes[s]);
        }
    }

  private:
    void releaseTexts(CompactNode& n);

    NodeImage image_;
    std::vector<std::uint32_t> freeSlots_;
    std::size_t count_ = 0;
};

// Fills a compact record from fields, adding its texts to `texts`. Throws RecordError for a text
// that is too long, before the record changes.
void fillCompact(CompactNode& n, TextArena& texts, const NodeFields& f);

// Helpers shared by the file list's sources.
bool isAscii(std::string_view s);
// The key under which names match ignoring case: ASCII lower-casing for ASCII names, else
// canonical composition of the case-folded, composed text.
std::string foldedName(std::string_view name);
// Canonical composition, without a copy through ICU for ASCII names.
std::string composed(std::string_view s);
std::uint64_t hashText(std::string_view s);

}  // namespace zarvo::filelist
