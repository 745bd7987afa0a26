#pragma once
// A keys remote whose reading of the account keys runs under a time limit (the drive's start
// waits on it); the two operations that change keys pass straight through, without a limit.

#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/API/PrivateFilesRemotes.hpp"

#include <memory>

namespace zarvo {

class HurriedKeysRemote final : public KeysRemote {
  public:
    HurriedKeysRemote(std::shared_ptr<KeysRemote> inner, Clock::Duration limit,
                      Clock& clock = Clock::system());

    // The inner answer, or timeLimitError() when `limit` passes first.
    std::optional<ServerKeys> accountKeys(std::stop_token stop) override;
    ServerKeys setAccountKeys(const ServerKeys& keys, const std::string& ownerProof,
                              std::stop_token stop) override;
    void replaceRecovery(const std::string& ownerProof, const std::string& recoveryWrap,
                         std::stop_token stop) override;

    const std::shared_ptr<KeysRemote>& inner() const { return inner_; }
    Clock::Duration limit() const { return limit_; }

  private:
    std::shared_ptr<KeysRemote> inner_;
    Clock::Duration limit_;
    Clock& clock_;
};

}  // namespace zarvo
