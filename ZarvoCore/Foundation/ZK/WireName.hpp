#pragma once
// A name as the service receives it: in the clear, or sealed with its name hash beside it.

#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include <optional>
#include <string>

namespace zarvo {

class WireName {
  public:
    // The name unchanged (no normalisation), no hash.
    static WireName plain(std::string name);
    // The NFC name sealed with a fresh nonce, and its name hash.
    static WireName locked(std::string_view name, const ZK::AccountKeys& keys);

    WireName(std::string text, std::optional<std::string> hash)
        : text_(std::move(text)), hash_(std::move(hash)) {}

    const std::string& text() const { return text_; }
    const std::optional<std::string>& hash() const { return hash_; }
    bool isLocked() const { return hash_.has_value(); }

    // Sets "name", and "nameHash" only when there is a hash.
    void addTo(json::Json& body) const;

    bool operator==(const WireName&) const = default;

  private:
    std::string text_;
    std::optional<std::string> hash_;
};

}  // namespace zarvo
