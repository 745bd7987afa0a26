#pragma once
// Share links of locked items. A locked item's link carries a random share key in its fragment
// only (never sent when the page is fetched); the service keeps the share key sealed with the
// account's wrap key, and, per shared item, the file key and plain name sealed under a key
// derived from the share key, which the visitor's page opens.
//
// The maker keeps nothing between calls, so calls may overlap freely: two runs only repeat
// service calls, and each saves complete wraps. No lock is held while one waits on the service.

#include "Platform/Url/Url.hpp"
#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/API/SharedLink.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace zarvo {

class ShareMaker {
  public:
    // At most this many rounds of missing folder wraps per fill.
    static constexpr int maxFillPasses = 10;

    ShareMaker(std::shared_ptr<KeyManager> keys, std::shared_ptr<ShareRemote> remote);

    // The link to hand out for an item: a plain item's service URL as it came; a locked one's
    // with "#" and its share key. An item that already has a link keeps it, fragment included.
    Url link(const std::string& itemId, std::stop_token stop = {});

    // Saves the wraps that folder links still lack; the number saved.
    int fillFolders(std::stop_token stop = {});

    // Wraps again the links of files that got new contents since; the number wrapped again.
    int relockStale(std::stop_token stop = {});

    // The steps above, open to tests.
    Url folderLink(const RemoteItem& folder, std::stop_token stop = {});
    int fillFolderWraps(std::optional<ZK::AccountKeys> keys, std::stop_token stop = {});
    // The link's URL with its fragment set to the share key; APIError notFound when it cannot be.
    static Url linkURL(const SharedLink& link, ZK::ByteView shareKey);

  private:
    ZK::AccountKeys accountKeys(std::stop_token stop);

    std::shared_ptr<KeyManager> keys_;
    std::shared_ptr<ShareRemote> remote_;
};

}  // namespace zarvo
