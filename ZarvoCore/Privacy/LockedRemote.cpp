/*
 * Stands in front of an inner remote, turning sealed names and content into plain ones and sealing
 * previews on their way up. Getting a content link records its opened file key under the link's
 * URL. A later fetch() looks up that URL to decide whether to open the bytes, refuse the read or
 * pass it through, so links to sealed files have to be obtained here before they are read. Keys
 * and flags, open links and unreadable links have separate locks, which are released before the
 * inner remote is called.
 */
#include "ZarvoCore/Privacy/LockedRemote.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace zarvo {

namespace {

ZK::ByteView bytesOf(const std::string& s) {
    return crypto::view(s);
}

}  // namespace

LockedRemote::LockedRemote(std::shared_ptr<LockableRemote> inner, std::optional<ZK::AccountKeys> keys,
                           bool locksWrites, std::filesystem::path directory, Clock& clock)
    : inner_(std::move(inner)), directory_(std::move(directory)), clock_(clock) {
    state_.keys = std::move(keys);
    state_.locksWrites = locksWrites;
    (void)files::tryCreateDirectories(directory_);
    removeStaleSecrets();
}

// ---- Keys and flags ----

void LockedRemote::setKeys(ZK::AccountKeys keys) {
    {
        std::lock_guard g(stateLock_);
        state_.keys = std::move(keys);
    }
    // This lock is taken after the first is released, so the two are not nested. What sent_
    // remembers does not outlive a change of keys.
    std::lock_guard g(sentLock_);
    sent_ = Sent{};
}

void LockedRemote::setLocksWrites(bool value) {
    std::lock_guard g(stateLock_);
    state_.locksWrites = value;
}

void LockedRemote::holdLocksOn(bool value) {
    std::lock_guard g(stateLock_);
    // While held, an account answer of off cannot stop writes from being locked. Letting go does
    // not clear locksWrites itself; the next account answer that carries a setting decides it.
    state_.holdLocks = value;
    if (value) state_.locksWrites = true;
}

bool LockedRemote::hasKeys() const {
    std::lock_guard g(stateLock_);
    return state_.keys.has_value();
}

bool LockedRemote::locksWrites() const {
    std::lock_guard g(stateLock_);
    return state_.locksWrites;
}

std::optional<ZK::AccountKeys> LockedRemote::keys() const {
    std::lock_guard g(stateLock_);
    // Returns a copy, so an operation works without the lock and keeps the same keys even if
    // setKeys() runs meanwhile.
    return state_.keys;
}

// ---- Names ----

std::string LockedRemote::fallbackName(const std::string& id) {
    return "Encrypted item " + id.substr(0, 6);
}

bool LockedRemote::isUsableName(std::string_view name) {
    // The file list refuses a name that is not UTF-8 and would leave its item out altogether.
    return files::isSafeName(name) && text::isValidUtf8(name);
}

RemoteItem LockedRemote::plainItem(const RemoteItem& item) const {
    // An item without a name hash is passed on unchanged. For the others, missing keys or a name
    // that does not open lead to the fallback name, so one bad item does not make a listing fail.
    if (!item.nameHash) return item;
    RemoteItem plain = item;
    std::optional<std::string> opened;
    if (auto k = keys()) {
        try {
            opened = ZK::unlockName(*k, item.name);
        } catch (...) {
        }
    }
    // A name that cannot serve as a file name is treated as one that does not open.
    plain.name = opened && isUsableName(*opened) ? *opened : fallbackName(item.id);
    plain.sealed.reset();
    plain.sealPublic.reset();
    return plain;
}

Account LockedRemote::account(std::stop_token stop) {
    Account account = inner_->account(stop);
    // An account answer without the setting leaves the current flag alone.
    if (account.privateFiles) {
        std::lock_guard g(stateLock_);
        state_.locksWrites = *account.privateFiles == PrivateFiles::on ? true : state_.holdLocks;
    }
    return account;
}

RemoteItem LockedRemote::item(const std::string& id, std::stop_token stop) {
    return plainItem(inner_->item(id, stop));
}

// ---- Content links and reads ----

ContentURL LockedRemote::plainContentURL(const ContentURL& link) {
    ContentURL plain{plainItem(link.item), link.url, link.expires};
    // Without a file key the content is plain, so the link is not recorded and fetch() passes its
    // bytes through.
    if (!link.item.fileKey) return plain;
    const std::string url = link.url.toString();
    const Date now = clock_.now();
    std::optional<OpenLink> entry;
    if (auto k = keys(); k && link.item.fileNonce) {
        try {
            OpenLink opened;
            opened.key = ZK::unwrapFileKey(*k, *link.item.fileKey);
            opened.nonce = ZK::unb64(*link.item.fileNonce);
            opened.size = link.item.size;
            opened.expires = link.expires;
            entry = std::move(opened);
        } catch (...) {
        }
    }
    if (entry) {
        {
            std::lock_guard g(openLock_);
            // Old links are cleared out whenever a new one is recorded; each is kept until
            // linkGrace after its expiry.
            std::erase_if(open_, [&](const auto& e) { return e.second.expires + linkGrace < now; });
            open_[url] = std::move(*entry);
        }
        std::lock_guard g(unreadableLock_);
        // fetch() looks at the unreadable links first, so a URL marked before the keys arrived
        // would go on failing without this.
        unreadable_.erase(url);
    } else {
        std::lock_guard g(unreadableLock_);
        std::erase_if(unreadable_, [&](const auto& e) { return e.second + linkGrace < now; });
        auto& expires = unreadable_[url];
        // A new entry starts with a default time, and a repeated URL keeps the later of its two
        // expiries.
        expires = std::max(expires, link.expires);
    }
    return plain;
}

ContentURL LockedRemote::contentURL(const std::string& id, std::stop_token stop) {
    return plainContentURL(inner_->contentURL(id, stop));
}

std::vector<ContentURL> LockedRemote::contentURLs(const std::vector<std::string>& ids, std::stop_token stop) {
    auto links = inner_->contentURLs(ids, stop);
    for (auto& link : links) link = plainContentURL(link);
    return links;
}

std::size_t LockedRemote::rememberedLinks() const {
    std::size_t n = 0;
    {
        std::lock_guard g(openLock_);
        n += open_.size();
    }
    std::lock_guard g(unreadableLock_);
    return n + unreadable_.size();
}

std::string LockedRemote::fetch(const Url& url, ByteRange range, std::stop_token stop) {
    const std::string key = url.toString();
    {
        std::lock_guard g(unreadableLock_);
        // Failing here keeps sealed bytes from being handed out as if they were the file's
        // content.
        if (unreadable_.count(key)) throw DriveError(DriveError::Case::ioFailed);
    }
    std::optional<OpenLink> entry;
    {
        std::lock_guard g(openLock_);
        if (auto it = open_.find(key); it != open_.end()) entry = it->second;
    }
    if (!entry) return inner_->fetch(url, range, stop);

    const std::int64_t lower = range.lower;
    const std::int64_t upper = range.upper;
    const std::int64_t size = entry->size;
    // An empty range needs no request, and returning now means upper - 1 below lies inside the
    // range.
    if (lower == upper) return {};
    if (lower < 0 || upper > size || lower > upper) throw DriveError(DriveError::Case::ioFailed);

    // Plain offsets become whole sealed pieces, since a piece opens only as a whole. With piece
    // size P, reading P + 10 up to 2P + 5 gives first 1 and last 2; after opening, from is 10 and
    // count is P - 5.
    const std::int64_t first = lower / ZK::piece;
    const std::int64_t last = (upper - 1) / ZK::piece;
    // Rounds up, so a size of 2P has last piece 1 and 2P + 1 has last piece 2. An empty file still
    // has piece 0.
    const std::int64_t fileLast = size == 0 ? 0 : (size + ZK::piece - 1) / ZK::piece - 1;
    const std::int64_t sealedSize = ZK::lockedSize(size);
    const ByteRange sealedRange{first * ZK::lockedPieceSize,
                                std::min((last + 1) * ZK::lockedPieceSize, sealedSize)};
    std::string sealed = inner_->fetch(url, sealedRange, stop);

    // Pieces open in place, and each plain piece moves down to follow the one before it, so the
    // answer's buffer becomes the result without another allocation.
    std::size_t at = 0;
    std::size_t plainEnd = 0;
    auto* data = reinterpret_cast<std::uint8_t*>(sealed.data());
    for (std::int64_t i = first; i <= last; ++i) {
        // The last piece may be short: for a size of 2P + 5, piece 2 is 5 bytes plus the tag.
        const std::int64_t length =
            std::min(size - i * ZK::piece, ZK::piece) + static_cast<std::int64_t>(ZK::tag);
        // A short answer from the service fails here, before a piece is read past the end of the
        // buffer.
        if (static_cast<std::int64_t>(sealed.size() - at) < length)
            throw DriveError(DriveError::Case::ioFailed);
        if (length < static_cast<std::int64_t>(ZK::tag)) throw ZK::Failure::badLength();
        const std::size_t plainLength = static_cast<std::size_t>(length) - ZK::tag;
        try {
            ZK::unlockPieceInto(entry->key, entry->nonce, i, i == fileLast,
                                {data + at, static_cast<std::size_t>(length)}, {data + at, plainLength});
        } catch (const ZK::Failure&) {
            throw;
        } catch (...) {
            throw ZK::Failure::wrongKey();
        }
        // Each opened piece leaves a gap of one tag, so the second piece read moves down by one
        // tag and the third by two. The areas can overlap, which memmove allows.
        if (plainEnd != at) std::memmove(data + plainEnd, data + at, plainLength);
        plainEnd += plainLength;
        at += static_cast<std::size_t>(length);
    }
    const std::size_t from = static_cast<std::size_t>(lower - first * ZK::piece);
    const std::size_t count = static_cast<std::size_t>(upper - lower);
    if (from != 0) std::memmove(data, data + from, count);
    sealed.resize(count);
    return sealed;
}

void LockedRemote::uploadPreview(const RemoteItem& item, const std::string& jpeg, std::stop_token stop) {
    if (!item.fileKey) {
        inner_->uploadPreview(item, jpeg, stop);
        return;
    }
    auto k = keys();
    // Without keys the preview is silently left out and not uploaded in plain form.
    if (!k) return;
    const ZK::Bytes fileKey = ZK::unwrapFileKey(*k, *item.fileKey);
    const ZK::Bytes sealed = ZK::lockPreview(fileKey, bytesOf(jpeg));
    inner_->uploadPreview(item, std::string(sealed.begin(), sealed.end()), stop);
}

// ---- Naming helpers ----

std::vector<std::string> hexBytes(ZK::ByteView digest) {
    std::vector<std::string> out;
    out.reserve(digest.size());
    for (auto b : digest) out.push_back(fmt::format("{:02x}", b));
    return out;
}

std::string numberedName(std::string_view name, int n, bool isFolder) {
    if (n < 2) return std::string(name);
    if (!isFolder) {
        const auto dot = name.rfind('.');
        if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) {
            return fmt::format("{} {}.{}", name.substr(0, dot), n, name.substr(dot + 1));
        }
    }
    return fmt::format("{} {}", name, n);
}

}  // namespace zarvo
