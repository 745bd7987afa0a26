/*
 * Builds a name for a request body, clear or sealed; the locked form seals and hashes the same
 * input in separate steps.
 */
#include "ZarvoCore/Foundation/ZK/WireName.hpp"

namespace zarvo {

WireName WireName::plain(std::string name) {
    return WireName(std::move(name), std::nullopt);
}

WireName WireName::locked(std::string_view name, const ZK::AccountKeys& keys) {
    return WireName(ZK::lockName(keys, name), ZK::nameHash(keys, name));
}

void WireName::addTo(json::Json& body) const {
    body["name"] = text_;
    if (hash_) body["nameHash"] = *hash_;
}

}  // namespace zarvo
