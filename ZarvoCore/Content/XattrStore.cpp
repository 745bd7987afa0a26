/*
 * Stores attribute values as files in one folder per item, under file names from which the
 * attribute names can be recovered for a listing. A change takes the item's Turn first, then
 * checks what is on disk, then writes or deletes; get() and names() read the files without a turn.
 * Two caches are filled from the root folder on first use and then kept in step by the changes:
 * access times under lock_, and the ids with a folder under indexLock_. For the root's Finder
 * info, reads and policy checks act as if a value exists even when no file holds one.
 */
#include "ZarvoCore/Content/XattrStore.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>

namespace zarvo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxFileName = 255;
constexpr char hashedPrefix = 'x';
constexpr const char* nameSuffix = ".name";
constexpr std::size_t hashedLength = 65;  // the prefix and 64 hexadecimal digits
// Not hexadecimal and not hashed: no attribute's file has this name.
constexpr const char* accessTimeFile = "access-time";

// Two digits per byte, high half first, so "a:" becomes "613a" and a slash in a name never reaches
// the path. The loop variable is unsigned because a negative char would give a negative index into
// the digits.
std::string hexName(std::string_view name) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size() * 2);
    for (unsigned char c : name) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// None for the other files of an item's folder: "access-time" has 11 characters, an odd count, and
// a hashed file's ".name" companion fails at its leading 'x'.
std::optional<std::string> nameFromHex(std::string_view file) {
    if (file.size() % 2 != 0) return std::nullopt;
    // Lower case only, as hexName writes: a name read from another spelling would be listed
    // but not found by get().
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < file.size(); i += 2) {
        const int hi = value(file[i]), lo = value(file[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    if (!text::isValidUtf8(out)) return std::nullopt;
    return out;
}

// The length of 65 is odd while a plain hexadecimal name is even, so the two forms cannot be
// confused. The ".name" companion has 70 characters and is not matched either.
bool isHashedFile(std::string_view file) {
    if (file.size() != hashedLength || file[0] != hashedPrefix) return false;
    return std::all_of(file.begin() + 1, file.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::uint64_t> parseItemID(const std::string& s) {
    std::size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        // Values past 64 bits are refused instead of wrapping to another item's id:
        // 18446744073709551615 is accepted, and the same number ending in 6 overflows at the
        // addition.
        if (__builtin_mul_overflow(v, 10u, &v) ||
            __builtin_add_overflow(v, static_cast<unsigned>(s[i] - '0'), &v)) {
            return std::nullopt;
        }
    }
    return v;
}

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

const char* XattrStore::Failure::what() const noexcept {
    return case_ == Case::missing ? "The attribute does not exist." : "The attribute already exists.";
}

XattrStore::XattrStore(fs::path root, Seams seams) : root_(std::move(root)), seams_(std::move(seams)) {
    // Only the write seam gets a default. The waiting seam may stay empty, so Turn tests it before
    // calling.
    if (!seams_.write) {
        seams_.write = [](const fs::path& file, std::string_view bytes) {
            files::writeAtomically(file, bytes, files::privateFileMode);
        };
    }
}

// One change's turn at an item: it waits for the changes of that item made before it, never for
// another item's, and keeps the store-wide lock only to find the item's lock.
class XattrStore::Turn {
  public:
    Turn(XattrStore& store, std::uint64_t id) : store_(store), id_(id) {
        {
            std::lock_guard guard(store_.lock_);
            turn_ = &store_.turns_[id];
            // Counted before waiting, under the store lock, so the entry cannot be erased while a
            // change still waits on its mutex. The pointer stays good because a std::map does not
            // move its elements when others come or go.
            ++turn_->users;
        }
        if (turn_->lock.try_lock()) return;
        if (store_.seams_.waiting) store_.seams_.waiting(id);
        // The store lock is already released here. Waiting with it held would deadlock with a
        // change that has the turn and needs lock_, as setAccessTime() does.
        turn_->lock.lock();
    }
    ~Turn() {
        // This change still counts as a user until the decrement below, so no other thread can
        // erase the entry between the unlock and the lock.
        turn_->lock.unlock();
        std::lock_guard guard(store_.lock_);
        if (--turn_->users == 0) store_.turns_.erase(id_);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

  private:
    XattrStore& store_;
    std::uint64_t id_;
    ItemTurn* turn_ = nullptr;
};

fs::path XattrStore::itemFolder(std::uint64_t id) const {
    return root_ / std::to_string(id);
}

fs::path XattrStore::fileFor(std::string_view name, std::uint64_t id) const {
    std::string file = hexName(name);
    // A name of 127 bytes gives 254 digits and is kept as it is; one of 128 bytes gives 256 and is
    // hashed.
    if (file.size() > maxFileName) {
        const auto digest = crypto::sha256(crypto::view(name));
        file = hashedPrefix + crypto::hex(digest);
    }
    return itemFolder(id) / file;
}

bool XattrStore::isRootFinderInfo(std::string_view name, std::uint64_t id) const {
    return id == rootID && name == finderInfoName;
}

std::string XattrStore::get(std::string_view name, std::uint64_t id) const {
    auto stored = files::tryReadFile(fileFor(name, id));
    if (isRootFinderInfo(name, id)) {
        // The volume's root always shows its custom icon, whatever was stored.
        std::string info = stored.value_or(std::string());
        // Padding makes sure that index 8 exists even when nothing is stored. A longer value keeps
        // its length, and the file itself is not changed.
        if (info.size() < 32) info.resize(32, '\0');
        info[8] = static_cast<char>(static_cast<unsigned char>(info[8]) | 0x04);
        return info;
    }
    if (!stored) throw Failure(Failure::Case::missing);
    return *stored;
}

void XattrStore::set(std::string_view name, const std::optional<std::string>& value, std::uint64_t id,
                     Policy policy) {
    const fs::path file = fileFor(name, id);
    const bool hashed =
        file.filename().string().size() == hashedLength && file.filename().string()[0] == hashedPrefix;
    const fs::path nameFile = file.string() + nameSuffix;
    // The check and the writes are one step for the item: a mustCreate racing another sees it.
    Turn turn(*this, id);
    std::error_code ec;
    // The root's Finder info counts as present without a file: mustCreate fails for it, while
    // mustReplace and remove go through.
    const bool present = fs::exists(file, ec) || isRootFinderInfo(name, id);
    auto removeIt = [&] {
        // The value goes before its name file, so a removal cut short leaves at most a name file,
        // which names() does not list.
        removeQuietly(file);
        if (hashed) removeQuietly(nameFile);
    };
    switch (policy) {
        case Policy::always:
            break;
        case Policy::mustCreate:
            if (present) throw Failure(Failure::Case::exists);
            break;
        case Policy::mustReplace:
            if (!present) throw Failure(Failure::Case::missing);
            break;
        case Policy::remove:
            if (!present) throw Failure(Failure::Case::missing);
            removeIt();
            return;
    }
    if (!value) {
        removeIt();
        return;
    }
    indexAdd(id);  // before the folder appears, so that a reader never misses it
    files::createDirectories(itemFolder(id));
    // The name is written before the value, because names() skips a hashed file whose name it
    // cannot read.
    if (hashed) seams_.write(nameFile, name);
    seams_.write(file, *value);
}

// The caller holds indexLock_. Folder names that are not item ids are passed over.
std::unordered_set<std::uint64_t>& XattrStore::indexLocked() const {
    if (!index_) {
        index_.emplace();
        for (const auto& entry : files::listFolder(root_))
            if (auto id = parseItemID(entry.path().filename().string())) index_->insert(*id);
    }
    return *index_;
}

bool XattrStore::mayHave(std::uint64_t id) const {
    if (id == rootID) return true;
    std::lock_guard guard(indexLock_);
    return indexLocked().count(id) > 0;
}

void XattrStore::indexAdd(std::uint64_t id) {
    std::lock_guard guard(indexLock_);
    indexLocked().insert(id);
}

void XattrStore::indexRemove(std::uint64_t id) {
    std::lock_guard guard(indexLock_);
    indexLocked().erase(id);
}

std::vector<std::string> XattrStore::names(std::uint64_t id) const {
    std::vector<std::string> out;
    for (const auto& entry : files::listFolder(itemFolder(id))) {
        const std::string file = entry.path().filename().string();
        if (isHashedFile(file)) {
            auto name = files::tryReadFile(entry.path().string() + nameSuffix, 4096);
            // The name must lead back to this very file, so that whatever is listed can also be
            // found by get().
            if (name && text::isValidUtf8(*name) && fileFor(*name, id) == entry.path()) out.push_back(*name);
            continue;
        }
        if (auto name = nameFromHex(file)) out.push_back(std::move(*name));
    }
    // String order: Unicode scalar values after canonical composition. UTF-8 bytes sort in
    // scalar order, so comparing the composed bytes is enough.
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(out.size());
    // The composed form serves only as the sort key; the caller gets the name as it was stored.
    // The key is computed before the pair's constructor moves the name away.
    for (auto& name : out) keyed.emplace_back(text::nfc(name), std::move(name));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.clear();
    for (auto& [key, name] : keyed) out.push_back(std::move(name));
    if (id == rootID && std::find(out.begin(), out.end(), finderInfoName) == out.end()) {
        out.emplace_back(finderInfoName);
    }
    return out;
}

// The caller holds lock_, also during the first call's reading of the disk.
const std::map<std::uint64_t, std::int64_t>& XattrStore::accessTimesLocked() const {
    if (accessTimes_) return *accessTimes_;
    accessTimes_.emplace();
    for (const auto& entry : files::listFolder(root_)) {
        auto id = parseItemID(entry.path().filename().string());
        if (!id) continue;
        auto text = files::tryReadFile(entry.path() / accessTimeFile, 64);
        if (!text) continue;
        try {
            std::size_t used = 0;
            const std::int64_t millis = std::stoll(*text, &used);
            // The whole text must be a number: "170x" uses 3 of 4 characters and is ignored. Empty
            // or too large numbers make stoll throw.
            if (used == text->size()) (*accessTimes_)[*id] = millis;
        } catch (const std::exception&) {
            // A damaged record: the item shows its modify time, as if none was set.
        }
    }
    return *accessTimes_;
}

std::optional<std::int64_t> XattrStore::accessTime(std::uint64_t id) const {
    std::lock_guard guard(lock_);
    const auto& times = accessTimesLocked();
    auto found = times.find(id);
    if (found == times.end()) return std::nullopt;
    return found->second;
}

void XattrStore::setAccessTime(std::uint64_t id, std::int64_t millis) {
    Turn turn(*this, id);
    {
        std::lock_guard guard(lock_);
        const auto& times = accessTimesLocked();
        // An unchanged time costs no disk write.
        if (auto found = times.find(id); found != times.end() && found->second == millis) return;
    }
    files::createDirectories(itemFolder(id));
    seams_.write(itemFolder(id) / accessTimeFile, std::to_string(millis));
    // Memory changes only after the write succeeded, so a throw leaves the old time in place. This
    // guard is declared after the turn and therefore released before it, which matters because the
    // turn's destructor locks lock_ too.
    std::lock_guard guard(lock_);
    accessTimesLocked();
    (*accessTimes_)[id] = millis;
}

void XattrStore::removeAll(std::uint64_t id) {
    Turn turn(*this, id);
    std::error_code ec;
    fs::remove_all(itemFolder(id), ec);
    {
        std::lock_guard guard(lock_);
        // When the times are not loaded yet there is nothing to erase: a later load reads the
        // folders as they are then.
        if (accessTimes_) accessTimes_->erase(id);
    }
    // An item whose folder could not be removed stays in the index, since mayHave() must not deny
    // attributes that are still on disk.
    if (!fs::exists(itemFolder(id), ec)) indexRemove(id);
}

void XattrStore::prune(const std::function<bool(std::uint64_t)>& keeping) {
    for (const auto& entry : files::listFolder(root_)) {
        auto id = parseItemID(entry.path().filename().string());
        // The callback is asked before the turn is taken, with no lock of the store held.
        if (!id || keeping(*id)) continue;
        Turn turn(*this, *id);
        std::error_code removeError;
        fs::remove_all(entry.path(), removeError);
        {
            std::lock_guard guard(lock_);
            if (accessTimes_) accessTimes_->erase(*id);
        }
        if (!fs::exists(entry.path(), removeError)) indexRemove(*id);
    }
}

}  // namespace zarvo
