#pragma once
// The service calls behind the extension's menu actions, and the real ones: the agent's own
// service client, and per share a key manager over the user's keyring and a share-link maker.

#include "Platform/Url/Url.hpp"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace zarvo {

class ZarvoAPI;
class SecretStore;

class FinderService {
  public:
    virtual ~FinderService() = default;
    // The signed-in account's id. Throws APIError.
    virtual std::string accountID(std::stop_token stop) = 0;
    // The link to hand out for an item of that account. Throws APIError or KeyManager::Problem.
    virtual Url shareLink(const std::string& userID, const std::string& itemID, std::stop_token stop) = 0;
    virtual void stopSharing(const std::string& itemID, std::stop_token stop) = 0;
    // The upload-only link of a new file request into the folder, without a title.
    virtual Url requestFiles(const std::string& folderID, std::stop_token stop) = 0;
};

class ServiceCalls final : public FinderService {
  public:
    ServiceCalls(std::shared_ptr<ZarvoAPI> api, std::shared_ptr<SecretStore> local,
                 std::shared_ptr<SecretStore> synced);
    // The server is read again at each call: one chosen in the app meanwhile gets the calls
    // after it (the agent outlives a change of server).
    ServiceCalls(std::shared_ptr<ZarvoAPI> api, std::function<Url()> server,
                 std::shared_ptr<SecretStore> local, std::shared_ptr<SecretStore> synced);

    std::string accountID(std::stop_token stop) override;
    Url shareLink(const std::string& userID, const std::string& itemID, std::stop_token stop) override;
    void stopSharing(const std::string& itemID, std::stop_token stop) override;
    Url requestFiles(const std::string& folderID, std::stop_token stop) override;

  private:
    std::shared_ptr<ZarvoAPI> api();

    std::shared_ptr<ZarvoAPI> api_;
    std::function<Url()> server_;
    std::shared_ptr<SecretStore> local_;
    std::shared_ptr<SecretStore> synced_;
};

}  // namespace zarvo
