/*
 * Keeps a disk cache of file pieces under one root folder, with an in-memory index of sizes and
 * last-use times that decides what to evict. Calls work out paths and do piece reads and writes
 * outside lock_, and take it only to look up or change state_, so slow disk work does not hold up
 * other threads. The constructor starts a background count that walks the disk and merges what it
 * finds into the index. Until that merge, an index miss is not final and lookups also ask the
 * disk, while removals leave notes in state_ so that the count does not bring removed pieces back.
 */
#include "ZarvoCore/Content/ChunkStore.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Storage/Storage.hpp"
#include "Platform/System/System.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/Diagnostics/StartupTrace.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace zarvo {
namespace fs = std::filesystem;

// Folds version and index in one after the other, with shifts of the running hash, so that swapped
// values such as version 3, index 5 and version 5, index 3 do not simply cancel out to the same
// hash as a plain xor would.
std::size_t ChunkKeyHash::operator()(const ChunkKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.remoteID);
    h ^= std::hash<std::int64_t>{}(k.version) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::int64_t>{}(k.index) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

namespace {

// In seconds, compared with the age of item folders that have no readable id.
constexpr double strayFolderAge = 3600;

// Splits at '-' dropping empty parts, as the count reads piece names.
std::vector<std::string> splitDroppingEmpty(const std::string& name) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : name) {
        if (c == '-') {
            if (!current.empty()) parts.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next part
            // is built.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

// Accepts one optional sign followed by digits only. Empty text, a lone sign, any other character
// and a magnitude above the int64 maximum all give nullopt.
std::optional<std::int64_t> parseDecimal(const std::string& s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i == s.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        const int digit = s[i] - '0';
        // Checked before multiplying, since signed overflow is undefined. With value
        // 922337203685477580, digit 7 passes and gives the int64 maximum, while digit 8 lowers the
        // bound to 922337203685477579 and is rejected.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// Looser than the names url() writes: "-3--7" also parses as version 3, index 7. A caller that
// needs the exact file name must format the pair again and compare, as countPieces does.
std::optional<std::pair<std::int64_t, std::int64_t>> parsePieceName(const std::string& name) {
    auto parts = splitDroppingEmpty(name);
    if (parts.size() != 2) return std::nullopt;
    auto version = parseDecimal(parts[0]);
    auto index = parseDecimal(parts[1]);
    if (!version || !index) return std::nullopt;
    return std::make_pair(*version, *index);
}

// Wall-clock seconds rather than a steady clock, because last-use times are sorted together with
// file access times read from disk.
double wallNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Cache files are rebuilt from the service when lost: written whole, but not synced.
bool cacheWrite(const fs::path& file, std::string_view bytes) {
    return files::tryWriteAtomically(file, bytes, files::privateFileMode, files::Durability::unsynced);
}

void lowerThreadPriority() {
    system::setCurrentThreadName("cache count");
    system::lowerCurrentThreadPriority(10);
}

}  // namespace

// MARK: State

void ChunkStore::State::record(const ChunkKey& key, std::int64_t size, double lastUsed) {
    // The caller holds lock_. Kept pieces count in both total and keptTotal, so each change of
    // size has to reach both.
    const bool isKept = kept.count(key.remoteID) > 0;
    auto [it, inserted] = entries.try_emplace(key, Entry{size, lastUsed});
    if (inserted) indexPiece(key);
    // A replaced piece is already listed in byItem, so only its old size is taken out. With a
    // total of 100, replacing 30 bytes by 50 gives 100 - 30 + 50 = 120.
    if (!inserted) {
        total -= it->second.size;
        if (isKept) keptTotal -= it->second.size;
        it->second = Entry{size, lastUsed};
    }
    total += size;
    if (isKept) keptTotal += size;
}

// Removes the piece from the totals, byItem and entries together; the file is left to the caller.
// The iterator is invalid afterwards, and the entry is erased last because the steps before it
// still read its key and size.
void ChunkStore::State::drop(std::unordered_map<ChunkKey, Entry, ChunkKeyHash>::iterator it) {
    total -= it->second.size;
    if (kept.count(it->first.remoteID) > 0) keptTotal -= it->second.size;
    if (auto item = byItem.find(it->first.remoteID); item != byItem.end()) {
        std::erase(item->second, it->first);
        if (item->second.empty()) byItem.erase(item);
    }
    entries.erase(it);
}

void ChunkStore::State::indexPiece(const ChunkKey& key) {
    byItem[key.remoteID].push_back(key);
}

// Needed after finishCount, which puts pieces straight into entries without going through record.
void ChunkStore::State::rebuildByItem() {
    byItem.clear();
    for (const auto& [key, entry] : entries) indexPiece(key);
}

// Picks the least recently used pieces that are not kept and drops them from the index at once;
// the caller deletes their files after releasing lock_. Two rules apply and the larger demand
// wins: evictable bytes above maxBytes, and the shortfall below minFreeBytes, the latter limited
// by a floor.
std::vector<ChunkKey> ChunkStore::State::evictionPlan(std::int64_t free) {
    const std::int64_t evictable = total - keptTotal;
    std::int64_t floor;
    // The floor is how many evictable bytes the free-space rule leaves in place. It depends on how
    // little disk space is left, and in the last case everything that is not kept may go.
    if (free >= limits.criticalFreeBytes) {
        floor = std::min(limits.maxBytes, limits.streamingBytes);
    } else if (free >= limits.outOfSpaceFreeBytes) {
        floor = std::min(limits.maxBytes, limits.lastResortBytes);
    } else {
        floor = 0;
    }
    // Saturating: a free-space probe without an answer reports the largest value.
    auto sub = [](std::int64_t a, std::int64_t b) {
        std::int64_t r;
        // Overflow with a positive b means the true result lies below the range, otherwise above
        // it.
        if (__builtin_sub_overflow(a, b, &r))
            return b > 0 ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
        return r;
    };
    // With evictable 50, maxBytes 40, floor 10, minFreeBytes 20 and free 5, the cap asks for 10
    // and the free-space rule for min(40, 15) = 15, so 15 bytes are to be freed.
    std::int64_t toFree = std::max(sub(evictable, limits.maxBytes),
                                   std::min(sub(evictable, floor), sub(limits.minFreeBytes, free)));
    std::vector<ChunkKey> out;
    if (toFree <= 0 || keptTotal >= total) return out;
    // Points at the keys inside entries to avoid copying them all for the sort, so nothing may be
    // erased until the choice is made.
    std::vector<std::pair<double, const ChunkKey*>> candidates;
    candidates.reserve(entries.size());
    for (const auto& [key, entry] : entries) {
        if (kept.count(key.remoteID) == 0) candidates.emplace_back(entry.lastUsed, &key);
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Holds copies, because drop destroys the map keys the candidates point to.
    std::vector<ChunkKey> chosen;
    for (const auto& [lastUsed, key] : candidates) {
        if (toFree <= 0) break;
        chosen.push_back(*key);
        // Whole pieces go, so more than asked may be freed: with 10 to free and pieces of 6, two
        // are chosen.
        toFree -= entries.at(*key).size;
    }
    for (const auto& key : chosen) {
        drop(entries.find(key));
        // The count may already have seen this file, and finishCount must not put it back.
        if (indexing) evictedWhileIndexing.insert(key);
    }
    return chosen;
}

// Leaves kept and limits as they are. During the count the flag makes finishCount throw away
// everything counted, since those files may be gone.
void ChunkStore::State::resetIndex() {
    entries.clear();
    byItem.clear();
    total = 0;
    keptTotal = 0;
    if (indexing) clearedWhileIndexing = true;
}

// Merges the disk count into the live index under the caller's lock_ and ends the counting phase.
// The result says whether removeRecent was asked for meanwhile; the caller must run it after
// unlocking, because it takes lock_ itself.
bool ChunkStore::State::finishCount(std::unordered_map<ChunkKey, Entry, ChunkKeyHash> counted) {
    if (!clearedWhileIndexing) {
        for (auto& [key, entry] : counted) {
            // Recorded while the count ran, so its size and time are newer than the counted ones.
            if (entries.count(key) > 0) continue;
            if (evictedWhileIndexing.count(key) > 0) continue;
            if (auto removed = removedWhileIndexing.find(key.remoteID);
                removed != removedWhileIndexing.end()) {
                // A removal without a version to keep rejects every counted piece of the item.
                // After remove("a", 3), counted pieces of version 2 are skipped and those of
                // version 3 go in.
                if (!removed->second || *removed->second != key.version) continue;
            }
            entries.emplace(key, entry);
        }
    }
    rebuildByItem();
    total = 0;
    keptTotal = 0;
    // The merge above bypasses record, so both totals are summed afresh.
    for (const auto& [key, entry] : entries) {
        total += entry.size;
        if (kept.count(key.remoteID) > 0) keptTotal += entry.size;
    }
    const bool replay = removeRecentWhileIndexing;
    // From here on a missing index entry means a miss, without asking the disk.
    indexing = false;
    clearedWhileIndexing = false;
    removedWhileIndexing.clear();
    evictedWhileIndexing.clear();
    removeRecentWhileIndexing = false;
    return replay;
}

// MARK: Construction

ChunkStore::ChunkStore(fs::path root, std::int64_t chunkSize, Limits limits,
                       std::function<std::int64_t()> freeSpace)
    : ChunkStore(std::move(root), chunkSize, limits, Environment{std::move(freeSpace), {}, {}, {}}) {}

ChunkStore::ChunkStore(fs::path root, std::int64_t chunkSize, Limits limits, Environment environment)
    : root_(std::move(root)), chunkSize_(chunkSize), env_(std::move(environment)) {
    // Only freeSpace and trace get defaults here; now and countStarts may stay empty and are
    // tested where they are used.
    if (!env_.freeSpace) {
        env_.freeSpace = [root = root_] { return systemFreeSpace(root); };
    }
    if (!env_.trace) {
        env_.trace = [](const std::string& line) { StartupTrace::aside(line, StartupTrace::file()); };
    }
    state_.limits = limits;
    std::error_code ec;
    (void)files::tryCreateDirectories(root_);

    std::unordered_set<std::string> kept;
    if (auto text = files::tryReadFile(root_ / "kept.json")) {
        try {
            const auto listed = json::parse(*text);
            if (listed.is_array()) {
                // All or nothing: one entry that is not a string discards the whole list. A
                // missing or unparsable file also leaves the kept set empty.
                std::unordered_set<std::string> decoded;
                bool ok = true;
                for (const auto& v : listed) {
                    if (!v.is_string()) {
                        ok = false;
                        break;
                    }
                    decoded.insert(v.get<std::string>());
                }
                if (ok) kept = std::move(decoded);
            }
        } catch (const std::exception&) {
        }
    }
    {
        std::lock_guard guard(lock_);
        // Both are set before the thread starts, so that the first trim knows the kept items and
        // early lookups fall back to the disk.
        state_.kept = std::move(kept);
        state_.indexing = true;
    }
    // Started last, because countPieces uses root_, env_ and state_.
    counter_ = std::jthread([this](std::stop_token stop) { countPieces(stop); });
}

ChunkStore::~ChunkStore() {
    // The walk checks for the stop between folders. A stopped count still merges what it has,
    // trims and traces, and the join waits for that while the members are still alive.
    counter_.request_stop();
    if (counter_.joinable()) counter_.join();
}

double ChunkStore::now() const {
    return env_.now ? env_.now() : wallNow();
}

// Maps an id to root/ab/ab12..., where the 32 hex digits are the first 16 bytes of its SHA-256, so
// any id gives a valid folder name. The last result is remembered under its own lock, as runs of
// pieces from one item ask for the same folder.
fs::path ChunkStore::itemFolder(const std::string& remoteID) const {
    {
        std::lock_guard guard(folderLock_);
        // An empty folder means nothing is remembered yet; without this test an empty id would
        // match the initial state.
        if (!lastFolder_.second.empty() && lastFolder_.first == remoteID) return lastFolder_.second;
    }
    const auto digest = crypto::sha256(crypto::view(remoteID));
    const std::string h32 = crypto::hex(crypto::ByteView(digest).first(16));
    fs::path folder = root_ / h32.substr(0, 2) / h32;
    std::lock_guard guard(folderLock_);
    lastFolder_ = {remoteID, folder};
    return folder;
}

// This format is a contract with the count, which deletes pieces whose names do not come out the
// same when formatted again.
fs::path ChunkStore::url(const ChunkKey& key) const {
    return itemFolder(key.remoteID) / fmt::format("{}-{}", key.version, key.index);
}

// MARK: Reading and storing

std::optional<ChunkStore::Bytes> ChunkStore::get(const ChunkKey& key) {
    const fs::path path = url(key);
    {
        std::lock_guard guard(lock_);
        // Once the count is over the index alone decides. While it runs, the file is tried even
        // without an entry.
        if (state_.entries.count(key) == 0 && !state_.indexing) return std::nullopt;
    }
    auto bytes = files::tryReadFile(path);
    if (!bytes) return std::nullopt;
    const double t = now();
    std::lock_guard guard(lock_);
    if (auto it = state_.entries.find(key); it != state_.entries.end()) {
        it->second.lastUsed = t;
    } else {
        // Found on disk before the count reached it, so it is indexed now.
        state_.record(key, static_cast<std::int64_t>(bytes->size()), t);
    }
    return bytes;
}

// Fills out from the given offset of a piece without loading all of it. A piece whose length
// differs from wholeSize is reported as wrongSize, apart from miss, so the caller can tell the two
// cases apart.
ChunkStore::Copy ChunkStore::copy(const ChunkKey& key, std::int64_t wholeSize, std::int64_t offset,
                                  std::span<char> out) {
    const fs::path path = url(key);
    std::optional<std::int64_t> indexedSize;
    {
        std::lock_guard guard(lock_);
        auto it = state_.entries.find(key);
        if (it != state_.entries.end()) {
            indexedSize = it->second.size;
        } else if (!state_.indexing) {
            return Copy::miss;
        }
    }
    // Decided from the index, before any file is opened.
    if (indexedSize && *indexedSize != wholeSize) return Copy::wrongSize;
    // An indexed piece's size is known; only one the count has not come to yet is measured.
    auto piece =
        indexedSize ? files::ReadableFile::open(path, *indexedSize) : files::ReadableFile::open(path);
    if (!piece) return Copy::miss;
    if (piece->size() != wholeSize) return Copy::wrongSize;
    if (!piece->readAt(offset, out)) return Copy::miss;
    const double t = now();
    std::lock_guard guard(lock_);
    if (auto it = state_.entries.find(key); it != state_.entries.end()) {
        it->second.lastUsed = t;
    } else {
        state_.record(key, piece->size(), t);
    }
    return Copy::hit;
}

// Disk is asked only during the count, and outside lock_.
bool ChunkStore::contains(const ChunkKey& key) {
    bool counting;
    {
        std::lock_guard guard(lock_);
        if (state_.entries.count(key) > 0) return true;
        counting = state_.indexing;
    }
    if (!counting) return false;
    std::error_code ec;
    return fs::exists(url(key), ec);
}

// Both ends are inclusive, and to + 1 means nothing is missing. With pieces 4, 5 and 7 present,
// asking from 4 to 8 gives 6.
std::int64_t ChunkStore::firstMissing(const std::string& remoteID, std::int64_t version, std::int64_t from,
                                      std::int64_t to) {
    ChunkKey key{remoteID, version, from};
    {
        std::lock_guard guard(lock_);
        // One lock covers the whole run instead of one per piece. During the count the slower loop
        // below goes on from where this one stopped.
        for (; key.index <= to; ++key.index) {
            if (state_.entries.count(key) == 0) break;
        }
        if (key.index > to || !state_.indexing) return key.index;
    }
    // During the count a piece may be on disk without being indexed yet.
    for (; key.index <= to; ++key.index) {
        if (!contains(key)) break;
    }
    return key.index;
}

// The folder name is a hash and cannot be turned back into an id, so the id is stored beside the
// pieces for the next count to read.
void ChunkStore::writeIDFile(const std::string& remoteID) {
    const fs::path folder = itemFolder(remoteID);
    std::error_code ec;
    if (fs::exists(folder / "id", ec)) return;
    (void)files::tryCreateDirectories(folder);
    cacheWrite(folder / "id", remoteID);
}

// The id file goes first, because the count treats a folder without one as stray. The piece is
// indexed only after its write succeeds; a failed write leaves the index unchanged.
void ChunkStore::put(const ChunkKey& key, std::string_view bytes) {
    const fs::path path = url(key);
    writeIDFile(key.remoteID);
    if (!cacheWrite(path, bytes)) return;
    const double t = now();
    {
        std::lock_guard guard(lock_);
        state_.record(key, static_cast<std::int64_t>(bytes.size()), t);
    }
    trim();
}

// Must be called without lock_, which it takes itself. Free space is measured before locking and
// files are deleted after, so only the planning runs under the lock.
void ChunkStore::trim() {
    const std::int64_t free = env_.freeSpace();
    std::vector<ChunkKey> evicted;
    {
        std::lock_guard guard(lock_);
        evicted = state_.evictionPlan(free);
    }
    std::error_code ec;
    for (const auto& key : evicted) fs::remove(url(key), ec);
}

// Removes every version of an item, or all but the one in keeping.
void ChunkStore::remove(const std::string& remoteID, std::optional<std::int64_t> keeping) {
    std::vector<ChunkKey> removed;
    bool counting;
    {
        std::lock_guard guard(lock_);
        if (auto item = state_.byItem.find(remoteID); item != state_.byItem.end()) {
            for (const auto& key : item->second) {
                // Collected first, because drop edits the very list being walked here.
                if (!keeping || key.version != *keeping) removed.push_back(key);
            }
        }
        for (const auto& key : removed) {
            if (auto it = state_.entries.find(key); it != state_.entries.end()) state_.drop(it);
        }
        counting = state_.indexing;
        // Tells finishCount which version, if any, it may still take from the count.
        if (counting) state_.removedWhileIndexing[remoteID] = keeping;
    }
    std::error_code ec;
    for (const auto& key : removed) fs::remove(url(key), ec);
    if (!counting) return;
    // Pieces the count has not indexed are known only by their files, so the folder itself is
    // searched.
    for (const auto& entry : files::listFolder(itemFolder(remoteID))) {
        const std::string name = entry.path().filename().string();
        const auto dash = name.find('-');
        // Only names with a single dash and text on both sides go on, which leaves the id file
        // alone.
        if (dash == std::string::npos || dash == 0 || dash + 1 == name.size()) continue;
        if (name.find('-', dash + 1) != std::string::npos) continue;
        auto version = parseDecimal(name.substr(0, dash));
        if (!version || (keeping && *version == *keeping)) continue;
        fs::remove(entry.path(), ec);
    }
}

void ChunkStore::discard(const ChunkKey& key) {
    {
        std::lock_guard guard(lock_);
        if (auto it = state_.entries.find(key); it != state_.entries.end()) state_.drop(it);
        // Noted even when there was no entry, since the count may have picked the piece up
        // already.
        if (state_.indexing) state_.evictedWhileIndexing.insert(key);
    }
    std::error_code ec;
    fs::remove(url(key), ec);
}

void ChunkStore::writeKept(const std::unordered_set<std::string>& kept) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& id : kept) array.push_back(id);
    const std::string text = array.dump();
    cacheWrite(root_ / "kept.json", text);
}

void ChunkStore::setKept(const std::unordered_set<std::string>& kept) {
    {
        std::lock_guard guard(lock_);
        if (state_.kept != kept) {
            state_.kept = kept;
            // Only keptTotal changes with the set; total covers kept and other pieces alike.
            state_.keptTotal = 0;
            for (const auto& [key, entry] : state_.entries) {
                if (kept.count(key.remoteID) > 0) state_.keptTotal += entry.size;
            }
        }
    }
    writeKept(kept);
    // Pieces that are no longer kept have become evictable, so the limits are applied again.
    trim();
}

// Counts only the version named for each item: with {a: 2}, 10 bytes of version 1 and 20 of
// version 2 give 20. During the count the sum covers just the pieces indexed so far.
std::int64_t ChunkStore::storedBytes(const std::unordered_map<std::string, std::int64_t>& versions) {
    std::lock_guard guard(lock_);
    std::int64_t sum = 0;
    for (const auto& [key, entry] : state_.entries) {
        auto it = versions.find(key.remoteID);
        if (it != versions.end() && it->second == key.version) sum += entry.size;
    }
    return sum;
}

// Removes everything that is not kept. The result covers only pieces in the index at this moment,
// not those the repeat after the count removes.
std::int64_t ChunkStore::removeRecent() {
    std::vector<ChunkKey> removed;
    std::int64_t freed = 0;
    {
        std::lock_guard guard(lock_);
        if (state_.indexing) state_.removeRecentWhileIndexing = true;
        for (auto it = state_.entries.begin(); it != state_.entries.end();) {
            // Taken before drop, which invalidates it; erasing from an unordered_map leaves other
            // iterators valid.
            auto next = std::next(it);
            if (state_.kept.count(it->first.remoteID) == 0) {
                freed += it->second.size;
                removed.push_back(it->first);
                state_.drop(it);
            }
            it = next;
        }
    }
    std::error_code ec;
    for (const auto& key : removed) fs::remove(url(key), ec);
    return freed;
}

void ChunkStore::clear() {
    {
        std::lock_guard guard(lock_);
        // The index is emptied before the files go, so lookups after the count miss at once.
        state_.resetIndex();
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
    (void)files::tryCreateDirectories(root_);
}

bool ChunkStore::repairIfRemoved() {
    std::error_code ec;
    if (fs::exists(root_, ec)) return false;
    std::unordered_set<std::string> kept;
    {
        std::lock_guard guard(lock_);
        state_.resetIndex();
        kept = state_.kept;
    }
    (void)files::tryCreateDirectories(root_);
    writeKept(kept);
    return true;
}

// Returns once the count has also done its repeated removal and trim, which is later than
// isIndexing turning false.
void ChunkStore::waitUntilIndexed() {
    std::unique_lock guard(indexedLock_);
    indexedChanged_.wait(guard, [&] { return indexed_; });
}

bool ChunkStore::isIndexing() {
    std::lock_guard guard(lock_);
    return state_.indexing;
}

std::int64_t ChunkStore::usedBytes() {
    std::lock_guard guard(lock_);
    return state_.total;
}

std::int64_t ChunkStore::freeBytes() {
    return env_.freeSpace();
}

ChunkStore::Limits ChunkStore::limits() {
    std::lock_guard guard(lock_);
    return state_.limits;
}

void ChunkStore::setLimits(const Limits& limits) {
    {
        std::lock_guard guard(lock_);
        state_.limits = limits;
    }
    trim();
}

std::unordered_map<ChunkKey, ChunkStore::Entry, ChunkKeyHash> ChunkStore::entriesForTesting() {
    std::lock_guard guard(lock_);
    return state_.entries;
}

std::int64_t ChunkStore::keptTotalForTesting() {
    std::lock_guard guard(lock_);
    return state_.keptTotal;
}

// MARK: Free space

std::int64_t ChunkStore::systemFreeSpace(const fs::path& path) {
    if (auto available = storage::availableBytes(path)) return *available;
    // An unknown figure counts as plenty of space, so evictionPlan's free-space rule asks for
    // nothing and only maxBytes applies.
    return std::numeric_limits<std::int64_t>::max();
}

std::int64_t ChunkStore::clearableSpace(const fs::path&) {
    // Linux has no purgeable space: the "important usage" figure is the available one.
    return 0;
}

// MARK: Start-up count

void ChunkStore::countPieces(std::stop_token stop) {
    lowerThreadPriority();
    if (env_.countStarts) env_.countStarts();
    const auto started = std::chrono::steady_clock::now();
    // Filled without lock_, so reads and writes go on during the walk.
    std::unordered_map<ChunkKey, Entry, ChunkKeyHash> counted;
    std::int64_t bytes = 0;
    std::error_code ec;
    for (const auto& first : files::listFolder(root_)) {
        if (stop.stop_requested()) break;
        // Skips plain files in the root, such as kept.json.
        if (!first.is_directory(ec)) continue;
        for (const auto& item : files::listFolder(first.path())) {
            if (stop.stop_requested()) break;
            std::optional<std::string> id;
            if (item.is_directory(ec)) {
                id = files::tryReadFile(item.path() / "id");
                if (id && !text::isValidUtf8(*id)) id.reset();
            }
            // Without a valid id the pieces cannot be given a key. The folder is deleted only once
            // it is older than strayFolderAge, because writeIDFile creates the folder before the
            // id and may be between those steps.
            if (!id) {
                auto created = storage::creationTime(item.path());
                if (!created) created = storage::modificationTime(item.path());
                // With no time to go by, the age comes out near zero and the folder stays.
                if (!created) created = now();
                if (now() - *created > strayFolderAge) fs::remove_all(item.path(), ec);
                continue;
            }
            for (const auto& file : files::listFolder(item.path())) {
                const std::string name = file.path().filename().string();
                if (files::isTemporaryName(name)) {
                    fs::remove(file.path(), ec);  // a piece write cut short by a crash
                    continue;
                }
                auto piece = parsePieceName(name);
                // Skips other files, such as id, which has only one part.
                if (!piece) continue;
                if (name != fmt::format("{}-{}", piece->first, piece->second)) {
                    // "03-0" or "+3-0" would be counted under a key whose file has another name,
                    // so it could never be found or freed.
                    fs::remove(file.path(), ec);
                    continue;
                }
                std::error_code sizeError;
                auto size = static_cast<std::int64_t>(file.file_size(sizeError));
                if (sizeError) size = 0;
                // An unknown access time becomes 0, which sorts first and makes the piece an early
                // choice for eviction.
                const double lastUsed = storage::lastAccessTime(file.path()).value_or(0);
                counted[ChunkKey{*id, piece->first, piece->second}] = Entry{size, lastUsed};
                bytes += size;
            }
        }
    }
    // Read before counted is moved from below.
    const std::size_t pieces = counted.size();
    bool replay;
    {
        std::lock_guard guard(lock_);
        replay = state_.finishCount(std::move(counted));
    }
    // Runs before trim, so that eviction is planned on what remains.
    if (replay) removeRecent();
    trim();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::int64_t free = env_.freeSpace();
    env_.trace(fmt::format("cache: counted {} pieces, {:.1f} GB in {:.1f} s (disk free: {:.1f} GB)", pieces,
                           static_cast<double>(bytes) / 1e9, elapsed, static_cast<double>(free) / 1e9));
    {
        // Set under the mutex the waiters use; otherwise a waiter could test the flag, miss the
        // notification and sleep on.
        std::lock_guard guard(indexedLock_);
        indexed_ = true;
    }
    indexedChanged_.notify_all();
}

}  // namespace zarvo
