#include "ZarvoFinder/FinderSync/FinderService.hpp"

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Privacy/ShareMaker.hpp"

namespace zarvo {

ServiceCalls::ServiceCalls(std::shared_ptr<ZarvoAPI> api, std::shared_ptr<SecretStore> local,
                           std::shared_ptr<SecretStore> synced)
    : api_(std::move(api)), local_(std::move(local)), synced_(std::move(synced)) {}

std::string ServiceCalls::accountID(std::stop_token stop) {
    return api_->me(stop).id;
}

Url ServiceCalls::shareLink(const std::string& userID, const std::string& itemID, std::stop_token stop) {
    // Nothing is kept between shares: the keys are read from the keyring for each one.
    auto keys = std::make_shared<KeyManager>(userID, api_, local_, synced_);
    ShareMaker maker(keys, api_);
    return maker.link(itemID, stop);
}

void ServiceCalls::stopSharing(const std::string& itemID, std::stop_token stop) {
    api_->stopSharing(itemID, stop);
}

Url ServiceCalls::requestFiles(const std::string& folderID, std::stop_token stop) {
    return api_->requestFiles(folderID, std::nullopt, stop).url;
}

}  // namespace zarvo
