#pragma once
// On a computer that holds the master key: the other computers that wait to be let in, and the
// answer to one of them. Letting one in seals the master key for its ask key with a fresh
// one-time key. Keeps no state of its own, so calls from several threads may run side by side.

#include "Platform/Clock/Date.hpp"
#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/Privacy/DeviceKeys.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace zarvo {

class DeviceApproval {
  public:
    enum class Answer { done, gone };
    using Gone = DeviceApprovalGone;

    DeviceApproval(std::shared_ptr<DeviceKeys> keys, std::shared_ptr<DevicesRemote> remote);

    // The devices whose ask has not run out at `now`, in the service's order.
    std::vector<WaitingDevice> waiting(Date now, std::stop_token stop = {});
    std::optional<WaitingDevice> next(Date now, std::stop_token stop = {});
    // `gone` when the ask no longer waits on the service; other failures are thrown.
    Answer allow(const WaitingDevice& device, std::stop_token stop = {});
    Answer deny(const WaitingDevice& device, std::stop_token stop = {});

  private:
    std::shared_ptr<DeviceKeys> keys_;
    std::shared_ptr<DevicesRemote> remote_;
};

}  // namespace zarvo
