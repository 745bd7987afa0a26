// Share links of items the privacy sweep sealed: a new share key, and wraps of the plain name
// (and a file's new key) for it, so that recipients can open the item again. Best effort.

#include "ZarvoCore/Privacy/PrivacySweep.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"

#include <exception>

namespace zarvo {

using log::describe;

void PrivacySweep::rekeyFolderLink(const RemoteItem& folder, const std::string& name,
                                   const ZK::AccountKeys& keys, std::stop_token stop) noexcept {
    try {
        ZK::Bytes shareKey = ZK::random(ZK::shareKeyBytes);
        const ZK::Share share = ZK::makeShare(keys, ZK::Bytes{}, name, shareKey);
        crypto::cleanse(shareKey);
        remote_->inner()->shareFolderLocked(folder.id, share.keyWrap, share.wrap, folder.metadataVersion,
                                            stop);
    } catch (...) {
        log_.error("private files: no new folder link for {}: {}", folder.id,
                   describe(std::current_exception()));
    }
}

void PrivacySweep::rekeyShareLink(const std::string& id, const ZK::Bytes& fileKey,
                                  const std::string& fileNonce, const std::string& name,
                                  const ZK::AccountKeys& keys, std::stop_token stop) noexcept {
    try {
        ZK::Bytes shareKey = ZK::random(ZK::shareKeyBytes);
        const ZK::Share share = ZK::makeShare(keys, fileKey, name, shareKey);
        crypto::cleanse(shareKey);
        remote_->inner()->shareLocked(id, share.keyWrap, share.wrap, fileNonce, stop);
    } catch (...) {
        log_.error("private files: no new link for {}: {}", id, describe(std::current_exception()));
    }
}

}  // namespace zarvo
