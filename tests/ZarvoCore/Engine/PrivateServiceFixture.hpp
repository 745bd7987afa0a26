#pragma once
// An account on the real local service with private files on and this computer's keys set up in
// memory: the encrypting remote a drive of private files talks through. The test makes its drive.

#include "ServiceClientFixture.hpp"

#include "ZarvoCore/Privacy/DriveLock.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Privacy/SecretStore.hpp"

#include <memory>
#include <string>

namespace zarvo::testing {

class PrivateServiceFixture : public ServiceClientFixture {
  protected:
    explicit PrivateServiceFixture(const std::string& scratch, DevServiceOptions options = {})
        : ServiceClientFixture(scratch, std::move(options)) {
        keys = std::make_shared<KeyManager>(api->account({}).id, api, std::make_shared<MemorySecretStore>(),
                                            std::make_shared<MemorySecretStore>());
        keys->setUp();
        api->setPrivateFiles(PrivateFiles::on, {});
        remote = DriveLock::remote(api, keys.get(), api->account({}), folder / "Locks", std::nullopt);
    }
    // The encrypting remote holds the keys by address.
    ~PrivateServiceFixture() override { stopDrive(); }

    std::shared_ptr<KeyManager> keys;
    std::shared_ptr<LockedRemote> remote;
};

}  // namespace zarvo::testing
