/*
 * Passes the menu actions on to the service over one client shared by all calls. Each call gets
 * that client from api(), which first brings its base URL in line with the server callback.
 * Sharing also builds a key manager and a link maker over the two secret stores, and both end with
 * the call. Exceptions pass through to the caller, which words them for the user.
 */
#include "ZarvoFinder/FinderSync/FinderService.hpp"

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Privacy/ShareMaker.hpp"

namespace zarvo {

ServiceCalls::ServiceCalls(std::shared_ptr<ZarvoAPI> api, std::shared_ptr<SecretStore> local,
                           std::shared_ptr<SecretStore> synced)
    : api_(std::move(api)), local_(std::move(local)), synced_(std::move(synced)) {}

ServiceCalls::ServiceCalls(std::shared_ptr<ZarvoAPI> api, std::function<Url()> server,
                           std::shared_ptr<SecretStore> local, std::shared_ptr<SecretStore> synced)
    : api_(std::move(api)),
      server_(std::move(server)),
      local_(std::move(local)),
      synced_(std::move(synced)) {}

std::shared_ptr<ZarvoAPI> ServiceCalls::api() {
    // With the constructor that takes no server callback, server_ is empty and the client keeps
    // the base URL it came with.
    if (server_) {
        const Url now = server_();
        if (!(api_->baseURL() == now)) api_->setBaseURL(now);
    }
    return api_;
}

std::string ServiceCalls::accountID(std::stop_token stop) {
    return api()->me(stop).id;
}

Url ServiceCalls::shareLink(const std::string& userID, const std::string& itemID, std::stop_token stop) {
    // Nothing is kept between shares: the keys are read from the keyring for each one.
    auto client = api();
    auto keys = std::make_shared<KeyManager>(userID, client, local_, synced_);
    ShareMaker maker(keys, client);
    return maker.link(itemID, stop);
}

void ServiceCalls::stopSharing(const std::string& itemID, std::stop_token stop) {
    api()->stopSharing(itemID, stop);
}

Url ServiceCalls::requestFiles(const std::string& folderID, std::stop_token stop) {
    return api()->requestFiles(folderID, std::nullopt, stop).url;
}

}  // namespace zarvo
