#pragma once
// Compact in-memory storage of the file list's nodes (internal to the file list).
// A million items must load in about a second and stay near 150 bytes each, so nodes are
// fixed-size records in one vector, their texts live in shared append-only blocks, and ids map
// to slots through a dense table. Readers that need a still picture (a whole save, the search
// index) copy the record vector and share the text blocks.

#include "ZarvoCore/FileList/DriveNode.hpp"

#include <array>
#include <cstdint>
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
    }

  private:
    std::vector<std::uint32_t> dense_;
    std::unordered_map<NodeID, std::uint32_t> sparse_;
    std::size_t count_ = 0;
};

static_assert(std::is_trivially_copyable_v<CompactNode>);

// A vector of compact records that can grow without writing the new elements, so that threads
// decoding a snapshot fill their own ranges (and take the page faults) side by side.
class NodeVector {
  public:
    NodeVector() = default;
    ~NodeVector() { ::operator delete(data_); }
    NodeVector(const NodeVector& other) { *this = other; }
    NodeVector& operator=(const NodeVector& other);
    NodeVector(NodeVector&& other) noexcept { swap(other); }
    NodeVector& operator=(NodeVector&& other) noexcept {
        NodeVector moved(std::move(other.data_), other.size_, other.capacity_);
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
        swap(moved);
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    CompactNode& operator[](std::size_t i) { return data_[i]; }
    const CompactNode& operator[](std::size_t i) const { return data_[i]; }
    CompactNode* begin() { return data_; }
    CompactNode* end() { return data_ + size_; }
    const CompactNode* begin() const { return data_; }
    const CompactNode* end() const { return data_ + size_; }

    void reserve(std::size_t n);
    void push_back(const CompactNode& n) {
        if (size_ == capacity_) reserve(capacity_ < 16 ? 16 : capacity_ * 2);
        data_[size_++] = n;
    }
    // Grows to `n` elements without writing the new ones: the caller writes each before use.
    void growUninitialized(std::size_t n) {
        reserve(n);
        size_ = n;
    }
    void clear() { size_ = 0; }
    void swap(NodeVector& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

  private:
    NodeVector(CompactNode* data, std::size_t size, std::size_t capacity)
        : data_(data), size_(size), capacity_(capacity) {}

    CompactNode* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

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
