/*
 * Lists the devices waiting for access and sends the service an answer for one of them. An ask
 * that has vanished from the service is an ordinary result, Answer::gone, while other exceptions
 * pass through to the caller.
 */
#include "ZarvoCore/Privacy/DeviceApproval.hpp"

#include "Platform/Log/Log.hpp"

#include <chrono>

namespace zarvo {
namespace {

log::Logger& logger() {
    static log::Logger l("devices");
    return l;
}

}  // namespace

DeviceApproval::DeviceApproval(std::shared_ptr<DeviceKeys> keys, std::shared_ptr<DevicesRemote> remote)
    : keys_(std::move(keys)), remote_(std::move(remote)) {}

std::vector<WaitingDevice> DeviceApproval::waiting(Date now, std::stop_token stop) {
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::vector<WaitingDevice> out;
    for (auto& d : remote_->waitingDevices(stop)) {
        // expiresAt is compared in milliseconds since the clock's epoch; an ask that expires
        // exactly at `now` is already dropped.
        if (d.expiresAt > nowMs) out.push_back(std::move(d));
    }
    return out;
}

std::optional<WaitingDevice> DeviceApproval::next(Date now, std::stop_token stop) {
    auto list = waiting(now, stop);
    if (list.empty()) return std::nullopt;
    return std::move(list.front());
}

DeviceApproval::Answer DeviceApproval::allow(const WaitingDevice& device, std::stop_token stop) {
    // Made before the try block, so a failure to produce the grant reaches the caller and nothing
    // is sent. Only the service call can turn into Answer::gone.
    auto grant = keys_->grant(device.publicKey, stop);
    try {
        remote_->allowDevice(device.id, grant.wrap, grant.macPublic, stop);
    } catch (const Gone&) {
        logger().info("private files: ask {} no longer waits", device.id);
        return Answer::gone;
    }
    logger().info("private files: let ask {} in", device.id);
    return Answer::done;
}

DeviceApproval::Answer DeviceApproval::deny(const WaitingDevice& device, std::stop_token stop) {
    try {
        remote_->denyDevice(device.id, stop);
    } catch (const Gone&) {
        logger().info("private files: ask {} no longer waits", device.id);
        return Answer::gone;
    }
    logger().info("private files: refused ask {}", device.id);
    return Answer::done;
}

}  // namespace zarvo
