/*
 * Packs nodes into fixed-size records whose texts lie in a shared arena, and finds them through a
 * table from id to slot. NodeStore::write turns fields into a record, appends its texts and
 * registers the slot; erase blanks the record and puts the slot on a free list. Replaced texts are
 * not overwritten, only counted as garbage, until compactIfWasteful copies the live ones into a
 * new arena. adoptAll instead replaces the whole store with records and arenas built elsewhere,
 * shifting their references to fit.
 */
#include "ZarvoCore/FileList/NodeStore.hpp"

#include "Platform/Text/Text.hpp"

#include <cstring>

namespace zarvo::filelist {

namespace {

// Upper-case hexadecimal digits only: lower-case UUIDs stay texts so they come back unchanged.
constexpr auto hexTable = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    return t;
}();

int hexValue(char c) {
    return hexTable[static_cast<unsigned char>(c)];
}

// Only the canonical upper-case form packs, so that unpacking gives the same text back.
bool packUuid(std::string_view text, std::array<std::uint8_t, 16>& out) {
    // 32 digits and 4 hyphens. The groups between hyphens have even lengths, so a pair never
    // straddles one, and the last pair starts at 34, which keeps text[i + 1] in range.
    if (text.size() != 36) return false;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        // out may be partly filled by now; its content counts only when the result is true.
        if (hi < 0 || lo < 0) return false;
        out[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string unpackUuid(const std::array<std::uint8_t, 16>& b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    return out;
}

}  // namespace

bool isAscii(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    const std::size_t n = s.size();
    // Tests the top bits of eight bytes at once, whatever the byte order; memcpy allows any
    // alignment. Eleven bytes take one round here and three in the loop below.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i) {
        if (p[i] & 0x80) return false;
    }
    return true;
}

std::string composed(std::string_view s) {
    if (isAscii(s)) return std::string(s);
    return text::nfc(s);
}

std::string foldedName(std::string_view name) {
    if (isAscii(name)) {
        std::string out(name);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // Folding can break the composed form, so the result is composed again; otherwise equal names
    // could give different keys.
    return text::nfc(text::caseFold(text::nfc(name)));
}

std::uint64_t hashText(std::string_view s) {
    // FNV-1a, then a final mix so that the low bits spread.
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// ---- TextArena ----

TextRef TextArena::add(std::string_view text) {
    if (text.size() > maxLength) throw RecordError("a text of the file list is too long");
    // An empty text needs no room: its offset would be the end of a full block, which does
    // not fit the offset's bits.
    if (text.empty()) return TextRef{0};
    // A text never spans two blocks: when the rest of the last one is too short, it stays unused.
    // Sizes run 4096, 8192 and so on up to blockSize; a first text of 5000 bytes gets 8192 at
    // once.
    if (blocks_.empty() || tail_ + text.size() > blocks_.back()->size) {
        std::size_t size = blocks_.empty() ? 4096 : std::min(blockSize, blocks_.back()->size * 2);
        while (size < text.size()) size *= 2;
        size = std::min(size, blockSize);
        auto block = std::make_shared<Block>();
        block->data.reset(new char[size]);
        block->size = size;
        blocks_.push_back(std::move(block));
        tail_ = 0;
    }
    const std::uint64_t block = blocks_.size() - 1;
    if (!text.empty()) std::memcpy(blocks_.back()->data.get() + tail_, text.data(), text.size());
    TextRef ref;
    // Block 2, offset 100, length 5 becomes 2 << 40 | 100 << 20 | 5. The offset fits its 20 bits
    // because a non-empty text ends within the block.
    ref.bits = (block << 40) | (static_cast<std::uint64_t>(tail_) << 20) | text.size();
    tail_ += text.size();
    used_ += text.size();
    return ref;
}

// The blocks go behind the present ones, so the old block count is what the other arena's
// references are off by: with 3 blocks here, its block 1 becomes 4. The caller must pass each such
// reference through moved.
std::uint64_t TextArena::adopt(TextArena&& other) {
    const std::uint64_t base = blocks_.size();
    if (other.blocks_.empty()) return base;
    for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
    tail_ = other.tail_;
    used_ += other.used_;
    garbage_ += other.garbage_;
    other = TextArena();
    return base;
}

// ---- NodeImage ----

std::string NodeImage::clientID(const CompactNode& n) const {
    if (n.is(CompactNode::uuidClient)) return unpackUuid(n.client.uuid);
    return std::string(texts.view(n.client.text));
}

DriveNode NodeImage::materialize(const CompactNode& n) const {
    DriveNode d;
    d.id = n.id;
    if (!n.remoteID.isNone()) d.remoteID = std::string(texts.view(n.remoteID));
    d.parentID = n.parentID;
    d.name = std::string(texts.view(n.name));
    d.isFolder = n.is(CompactNode::folder);
    d.size = n.size;
    d.contentVersion = n.contentVersion;
    d.createdAt = n.createdAt;
    d.modifiedAt = n.modifiedAt;
    d.dirty = n.is(CompactNode::dirty);
    d.clientID = clientID(n);
    d.metadataPending = n.is(CompactNode::metadataPending);
    d.isLink = n.is(CompactNode::link);
    return d;
}

// The views borrow the strings of n, so n must outlive the result unchanged.
NodeFields NodeFields::of(const DriveNode& n) {
    NodeFields f;
    f.id = n.id;
    if (n.remoteID) f.remoteID = std::string_view(*n.remoteID);
    f.parentID = n.parentID;
    f.name = n.name;
    f.isFolder = n.isFolder;
    f.size = n.size;
    f.contentVersion = n.contentVersion;
    f.createdAt = n.createdAt;
    f.modifiedAt = n.modifiedAt;
    f.dirty = n.dirty;
    f.clientID = n.clientID;
    f.metadataPending = n.metadataPending;
    f.isLink = n.isLink;
    return f;
}

// ---- NodeVector ----

// ---- IdTable ----

void IdTable::reserve(NodeID highestID, std::size_t expected) {
    // Ids are handed out densely from 1000; a table indexed by id costs 4 bytes per id.
    if (highestID < dense_.size()) return;
    // Keeps one far-off id from blowing up the table: with 1,000,000 expected, ids below 5,048,576
    // may size it, and a higher one leaves it as it is.
    const NodeID limit = 4 * static_cast<NodeID>(std::max(count_, expected)) + (NodeID{1} << 20);
    if (highestID >= limit) return;
    dense_.resize(static_cast<std::size_t>(highestID) + 1, noSlot);
}

void IdTable::set(NodeID id, std::uint32_t slot) {
    if (id >= dense_.size()) {
        // The same bound, from the ids held before this one. In an empty table id 1000 makes 1001
        // dense entries, while id 5,000,000 goes to sparse_.
        const NodeID limit = 4 * static_cast<NodeID>(count_) + (NodeID{1} << 20);
        if (id < limit) {
            // Only up to the id: the table grows without moving, so growing costs what it adds.
            dense_.resize(static_cast<std::size_t>(id) + 1, noSlot);
            // find looks only in dense_ for ids below its size, so strays the table has grown past
            // must move or they would be lost. lowestStray_ spares the scan when none can be
            // affected.
            if (lowestStray_ < dense_.size()) {
                // Stray ids that now fall into the dense range move over.
                lowestStray_ = noStray;
                for (auto it = sparse_.begin(); it != sparse_.end();) {
                    if (it->first < dense_.size()) {
                        dense_[it->first] = it->second;
                        it = sparse_.erase(it);
                    } else {
                        lowestStray_ = std::min(lowestStray_, it->first);
                        ++it;
                    }
                }
            }
        }
    }
    if (id < dense_.size()) {
        if (dense_[id] == noSlot) ++count_;
        dense_[id] = slot;
        return;
    }
    auto [it, inserted] = sparse_.insert_or_assign(id, slot);
    (void)it;
    if (inserted) ++count_;
    lowestStray_ = std::min(lowestStray_, id);
}

// lowestStray_ is not raised here. Too low a value only costs a needless scan in set, which then
// works it out anew.
void IdTable::erase(NodeID id) {
    if (id < dense_.size()) {
        if (dense_[id] != noSlot) --count_;
        dense_[id] = noSlot;
        return;
    }
    if (sparse_.erase(id) > 0) --count_;
}

// ---- NodeStore ----

bool NodeStore::equals(const CompactNode& n, const NodeFields& f) const {
    if (n.id != f.id || n.parentID != f.parentID || n.size != f.size ||
        n.contentVersion != f.contentVersion || n.createdAt != f.createdAt || n.modifiedAt != f.modifiedAt ||
        n.isFolder() != f.isFolder || n.isDirty() != f.dirty ||
        n.is(CompactNode::metadataPending) != f.metadataPending || n.is(CompactNode::link) != f.isLink) {
        return false;
    }
    if (n.remoteID.isNone() != !f.remoteID.has_value()) return false;
    if (f.remoteID && !sameText(image_.texts.view(n.remoteID), *f.remoteID)) return false;
    if (!sameText(image_.texts.view(n.name), f.name)) return false;
    if (n.is(CompactNode::uuidClient)) {
        // Packing is reversible, so two packed ids are equal exactly when their texts are. An id
        // that does not pack is compared as text with the unpacked one.
        std::array<std::uint8_t, 16> packed{};
        if (packUuid(f.clientID, packed)) return packed == n.client.uuid;
        return sameText(image_.clientID(n), f.clientID);
    }
    return sameText(image_.texts.view(n.client.text), f.clientID);
}

// Only adds to the garbage count. The bytes stay, so images sharing the blocks can still read
// them; a record's references must not be released twice.
void NodeStore::releaseTexts(CompactNode& n) {
    image_.texts.release(n.name);
    image_.texts.release(n.remoteID);
    if (!n.is(CompactNode::uuidClient)) image_.texts.release(n.client.text);
}

void fillCompact(CompactNode& n, TextArena& texts, const NodeFields& f) {
    // Texts first: a too-long text throws before the record changes.
    const TextRef name = texts.add(f.name);
    const TextRef remote = f.remoteID ? texts.add(*f.remoteID) : TextRef{};
    CompactNode::Client client{};
    bool uuid = packUuid(f.clientID, client.uuid);
    if (!uuid) client.text = texts.add(f.clientID);

    n.id = f.id;
    n.parentID = f.parentID;
    n.size = f.size;
    n.contentVersion = f.contentVersion;
    n.createdAt = f.createdAt;
    n.modifiedAt = f.modifiedAt;
    n.name = name;
    n.remoteID = remote;
    n.client = client;
    std::uint8_t flags = CompactNode::live;
    if (f.isFolder) flags |= CompactNode::folder;
    if (f.dirty) flags |= CompactNode::dirty;
    if (f.metadataPending) flags |= CompactNode::metadataPending;
    if (f.isLink) flags |= CompactNode::link;
    if (uuid) flags |= CompactNode::uuidClient;
    n.flags = flags;
}

std::uint32_t NodeStore::write(const NodeFields& f) {
    std::uint32_t slot = image_.ids.find(f.id);
    if (slot != IdTable::noSlot) {
        CompactNode& n = image_.nodes[slot];
        // fillCompact overwrites the references, so the copy keeps the old ones for release, which
        // waits until the new texts are in: if one is too long, the old record stays whole.
        CompactNode old = n;
        fillCompact(n, image_.texts, f);
        n.position = old.position;
        releaseTexts(old);
        return slot;
    }
    CompactNode fresh;
    // Done before a slot is taken, so a throw leaves the free list, the records and the ids as
    // they were.
    fillCompact(fresh, image_.texts, f);
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
        image_.nodes[slot] = fresh;
    } else {
        slot = static_cast<std::uint32_t>(image_.nodes.size());
        image_.nodes.push_back(fresh);
    }
    image_.ids.set(f.id, slot);
    ++count_;
    return slot;
}

void NodeStore::adoptAll(NodeVector&& nodes, std::vector<TextArena>&& texts,
                         const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                         const std::vector<std::size_t>& arenaOf) {
    clear();
    std::vector<std::uint64_t> bases;
    for (auto& arena : texts) bases.push_back(image_.texts.adopt(std::move(arena)));
    for (std::size_t piece = 0; piece < ranges.size(); ++piece) {
        const std::uint64_t base = bases[arenaOf[piece]];
        for (std::size_t i = ranges[piece].first; i < ranges[piece].second; ++i) {
            CompactNode& n = nodes[i];
            if (!n.isLive()) continue;
            n.name = TextArena::moved(n.name, base);
            n.remoteID = TextArena::moved(n.remoteID, base);
            if (!n.is(CompactNode::uuidClient)) n.client.text = TextArena::moved(n.client.text, base);
        }
    }
    image_.nodes = std::move(nodes);
    NodeID highest = 0;
    for (const auto& n : image_.nodes) {
        if (n.isLive()) highest = std::max(highest, n.id);
    }
    image_.ids.reserve(highest, image_.nodes.size());
    for (std::uint32_t slot = 0; slot < image_.nodes.size(); ++slot) {
        CompactNode& n = image_.nodes[slot];
        if (!n.isLive()) {
            freeSlots_.push_back(slot);
            continue;
        }
        const std::uint32_t earlier = image_.ids.find(n.id);
        // Say slots 3 and 7 hold the same id: slot 3 gives up its texts, is blanked and goes on
        // the free list, and slot 7 takes the id. Texts go first, since blanking loses the
        // references; count_ falls and rises again, ending at one for the pair.
        if (earlier != IdTable::noSlot) {
            releaseTexts(image_.nodes[earlier]);
            image_.nodes[earlier] = CompactNode{};
            freeSlots_.push_back(earlier);
            --count_;
        }
        image_.ids.set(n.id, slot);
        ++count_;
    }
}

void NodeStore::erase(NodeID id) {
    const std::uint32_t slot = image_.ids.find(id);
    if (slot == IdTable::noSlot) return;
    CompactNode& n = image_.nodes[slot];
    // The record is blanked, not removed, so other slots keep their numbers; its references must
    // be counted before they are lost.
    releaseTexts(n);
    n = CompactNode{};
    image_.ids.erase(id);
    freeSlots_.push_back(slot);
    --count_;
}

void NodeStore::clear() {
    image_ = NodeImage{};
    freeSlots_.clear();
    count_ = 0;
}

void NodeStore::reserve(std::size_t nodes, NodeID highestID) {
    image_.nodes.reserve(nodes);
    image_.ids.reserve(highestID, nodes);
}

void NodeStore::compactIfWasteful() {
    const std::size_t garbage = image_.texts.garbageBytes();
    const std::size_t used = image_.texts.usedBytes();
    // Needs 8 MiB of garbage that is also at least half of all bytes added. 10 MiB of garbage is
    // left alone among 30 MiB used but triggers the copy among 18.
    if (garbage < (std::size_t{8} << 20) || garbage * 2 < used) return;
    TextArena fresh;
    for (auto& n : image_.nodes) {
        if (!n.isLive()) continue;
        n.name = fresh.add(image_.texts.view(n.name));
        // add would turn an absent id into an empty text.
        if (!n.remoteID.isNone()) n.remoteID = fresh.add(image_.texts.view(n.remoteID));
        if (!n.is(CompactNode::uuidClient)) n.client.text = fresh.add(image_.texts.view(n.client.text));
    }
    // Only now may the old arena go, as the loop reads from it. Text views taken from the store
    // earlier must not be used after this, and the garbage count starts again from zero.
    image_.texts = std::move(fresh);
}

}  // namespace zarvo::filelist
