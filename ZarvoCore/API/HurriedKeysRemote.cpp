/*
 * Forwards the three key operations to the wrapped remote and puts only the read under the time
 * limit.
 */
#include "ZarvoCore/API/HurriedKeysRemote.hpp"

#include "ZarvoCore/Foundation/TimeLimits.hpp"

namespace zarvo {

// The clock is kept by reference, so it must outlive this object.
HurriedKeysRemote::HurriedKeysRemote(std::shared_ptr<KeysRemote> inner, Clock::Duration limit, Clock& clock)
    : inner_(std::move(inner)), limit_(limit), clock_(clock) {}

std::optional<ServerKeys> HurriedKeysRemote::accountKeys(std::stop_token stop) {
    // The inner remote is shared, so it outlives an operation still ending after a time-out.
    auto inner = inner_;
    // The lambda holds the copied pointer and not this, so a call that ends late doesn't touch
    // this object.
    return waitingAtMost(
        limit_, [inner](std::stop_token s) { return inner->accountKeys(std::move(s)); }, std::move(stop),
        clock_);
}

ServerKeys HurriedKeysRemote::setAccountKeys(const ServerKeys& keys, const std::string& ownerProof,
                                             std::stop_token stop) {
    // A time-out here would leave the caller unsure whether the keys had changed.
    return inner_->setAccountKeys(keys, ownerProof, std::move(stop));
}

void HurriedKeysRemote::replaceRecovery(const std::string& ownerProof, const std::string& recoveryWrap,
                                        std::stop_token stop) {
    inner_->replaceRecovery(ownerProof, recoveryWrap, std::move(stop));
}

}  // namespace zarvo
