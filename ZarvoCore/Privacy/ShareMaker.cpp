#include "ZarvoCore/Privacy/ShareMaker.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"

#include <utility>
#include <vector>

namespace zarvo {

namespace {

// Wipes a key when it goes out of scope, whichever way the call ends.
struct Wiped {
    ZK::Bytes bytes;
    explicit Wiped(ZK::Bytes b) : bytes(std::move(b)) {}
    ~Wiped() { crypto::cleanse(bytes); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
};

// A sealed name opened, or a plain one as it is.
std::string plainName(const ZK::AccountKeys& keys, const std::string& name,
                      const std::optional<std::string>& nameHash) {
    return nameHash ? ZK::unlockName(keys, name) : name;
}

bool hasLockedContents(const RemoteItem& item) {
    return item.fileKey.has_value() && item.fileNonce.has_value();
}

}  // namespace

ShareMaker::ShareMaker(std::shared_ptr<KeyManager> keys, std::shared_ptr<ShareRemote> remote)
    : keys_(std::move(keys)), remote_(std::move(remote)) {}

ZK::AccountKeys ShareMaker::accountKeys(std::stop_token stop) {
    Wiped master(keys_->loadMasterKey(stop));
    return ZK::deriveKeys(master.bytes);
}

Url ShareMaker::link(const std::string& itemId, std::stop_token stop) {
    const RemoteItem item = remote_->item(itemId, stop);
    if (item.isFolder()) return folderLink(item, stop);
    if (!hasLockedContents(item)) return remote_->share(item.id, stop).url;

    const ZK::AccountKeys keys = accountKeys(stop);
    Wiped fileKey(ZK::unwrapFileKey(keys, *item.fileKey));
    const std::string name = plainName(keys, item.name, item.nameHash);

    const ZK::Share made = [&] {
        Wiped shareKey(ZK::random(ZK::shareKeyBytes));
        return ZK::makeShare(keys, fileKey.bytes, name, shareKey.bytes);
    }();
    // The service keeps a link made earlier, and answers with its key wrap rather than ours.
    const SharedLink answer = remote_->shareLocked(item.id, made.keyWrap, made.wrap, *item.fileNonce, stop);
    if (!answer.keyWrap) return answer.url;
    if (answer.wrapFor != item.fileNonce) {
        // Made for older contents: the visitor needs the current file key under the same share key.
        const std::string wrap = ZK::rewrapShare(keys, *answer.keyWrap, fileKey.bytes, name);
        remote_->rewrapShare(item.id, wrap, *item.fileNonce, stop);
    }
    Wiped shareKey(ZK::shareKey(keys, *answer.keyWrap));
    return linkURL(answer, shareKey.bytes);
}

Url ShareMaker::folderLink(const RemoteItem& folder, std::stop_token stop) {
    if (!folder.nameHash) return remote_->share(folder.id, stop).url;

    const ZK::AccountKeys keys = accountKeys(stop);
    const std::string name = ZK::unlockName(keys, folder.name);
    const ZK::Share made = [&] {
        Wiped shareKey(ZK::random(ZK::shareKeyBytes));
        return ZK::makeShare(keys, {}, name, shareKey.bytes);
    }();
    const SharedLink answer =
        remote_->shareFolderLocked(folder.id, made.keyWrap, made.wrap, folder.metadataVersion, stop);
    if (!answer.keyWrap) return answer.url;

    // The link is made; wraps still missing are filled later by the polling task.
    try {
        fillFolderWraps(keys, stop);
    } catch (...) {
    }
    Wiped shareKey(ZK::shareKey(keys, *answer.keyWrap));
    return linkURL(answer, shareKey.bytes);
}

int ShareMaker::fillFolders(std::stop_token stop) {
    return fillFolderWraps(std::nullopt, stop);
}

int ShareMaker::fillFolderWraps(std::optional<ZK::AccountKeys> keys, std::stop_token stop) {
    int total = 0;
    for (int pass = 1;; ++pass) {
        auto [links, more] = remote_->missingFolderWraps(stop);
        if (links.empty()) return total;
        if (!keys) keys = accountKeys(stop);

        int saved = 0;
        for (const FolderLinkMissing& missing : links) {
            std::vector<FolderWrap> wraps;
            for (const FolderLinkMissing::Item& entry : missing.items) {
                // An item whose wrap cannot be made is left for a later fill.
                try {
                    const std::string name = plainName(*keys, entry.name, entry.nameHash);
                    Wiped fileKey(entry.fileKey ? ZK::unwrapFileKey(*keys, *entry.fileKey) : ZK::Bytes{});
                    wraps.push_back(
                        FolderWrap{.itemId = entry.id,
                                   .wrap = ZK::rewrapShare(*keys, missing.keyWrap, fileKey.bytes, name),
                                   .fileNonce = entry.fileNonce,
                                   .metadataVersion = entry.metadataVersion});
                } catch (const ZK::Failure&) {
                } catch (const crypto::CryptoError&) {
                }
            }
            if (wraps.empty()) continue;
            remote_->saveFolderWraps(missing.token, wraps, stop);
            saved += static_cast<int>(wraps.size());
        }
        total += saved;
        if (!more || saved == 0 || pass >= maxFillPasses) return total;
    }
}

int ShareMaker::relockStale(std::stop_token stop) {
    const std::vector<StaleShare> stale = remote_->staleShares(stop);
    if (stale.empty()) return 0;
    const ZK::AccountKeys keys = accountKeys(stop);

    int count = 0;
    for (const StaleShare& share : stale) {
        const RemoteItem item = remote_->item(share.itemId, stop);
        if (!hasLockedContents(item)) continue;
        const std::string name = plainName(keys, item.name, item.nameHash);
        Wiped fileKey(ZK::unwrapFileKey(keys, *item.fileKey));
        // The same share key, so every URL already handed out keeps working.
        const std::string wrap = ZK::rewrapShare(keys, share.keyWrap, fileKey.bytes, name);
        remote_->rewrapShare(item.id, wrap, *item.fileNonce, stop);
        ++count;
    }
    return count;
}

Url ShareMaker::linkURL(const SharedLink& link, ZK::ByteView shareKey) {
    Url url = link.url;
    url.fragment = ZK::b64(shareKey);
    // Rebuilt from text so that only a URL that reads back whole is handed out.
    auto rebuilt = Url::parse(url.toString());
    if (!rebuilt || rebuilt->fragment != url.fragment) throw APIError(APIError::Case::notFound);
    return *rebuilt;
}

}  // namespace zarvo
