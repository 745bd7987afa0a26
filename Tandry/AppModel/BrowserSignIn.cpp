/*
 * Makes one browser sign-in attempt and checks the callback that answers it. The constructor draws
 * the random values once and puts the verifier's hash, not the verifier, into the page address.
 * code() then compares the returned state with the stored one before it reads the code, and its
 * rejections all leave through the same exception.
 */
#include "Tandry/AppModel/BrowserSignIn.hpp"

#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"

#include <optional>
#include <utility>

namespace zarvo {
namespace {

[[noreturn]] void invalidCallback() {
    throw APIError::server(400, "invalid_callback", BrowserSignIn::invalidCallbackText);
}

// The value of the first query item named `name`: none when missing, none when written
// without "=" (an item without a value).
std::optional<std::optional<std::string>> firstItem(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::string_view item =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // Without "=" `eq` is npos, and substr(0, npos) takes the whole item as the name.
        std::size_t eq = item.find('=');
        auto itemName = url::percentDecode(item.substr(0, eq));
        if (itemName && *itemName == name) {
            if (eq == std::string_view::npos) return std::optional<std::string>();
            auto value = url::percentDecode(item.substr(eq + 1));
            // A value with broken percent-encoding counts as no value, which code() rejects.
            if (!value) return std::optional<std::string>();
            return std::optional<std::string>(std::move(*value));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

}  // namespace

std::string BrowserSignIn::randomBase64URL(std::size_t bytes) {
    return crypto::base64Encode(crypto::randomBytes(bytes), crypto::Base64Form::url);
}

std::string BrowserSignIn::challengeFor(std::string_view verifier) {
    crypto::ByteView data(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size());
    return crypto::base64Encode(crypto::sha256(data), crypto::Base64Form::url);
}

// Members are set in the order the class declares them: the challenge needs the verifier, and the
// page needs the challenge, state and device name. 32 random bytes give 43 characters, 16 give 22.
BrowserSignIn::BrowserSignIn(const Url& webURL, std::string deviceName)
    : verifier_(randomBase64URL(32)),
      state_(randomBase64URL(16)),
      challenge_(challengeFor(verifier_)),
      deviceName_(deviceName.empty() ? std::string("Linux") : std::move(deviceName)),
      page_(webURL.appendingPath("app/connect")
                .withQuery({{"code_challenge", challenge_}, {"state", state_}, {"device", deviceName_}})) {}

std::string BrowserSignIn::code(std::string_view callbackURL) const {
    auto url = Url::parse(callbackURL);
    if (!url || url->scheme != "zarvo" || url->host != "auth") invalidCallback();
    const std::string_view query = url->query ? std::string_view(*url->query) : std::string_view();
    auto state = firstItem(query, "state");
    // Three cases fail here: no "state" item, one without a value, and one from another attempt.
    if (!state || !*state || **state != state_) invalidCallback();
    auto code = firstItem(query, "code");
    if (!code || !*code) invalidCallback();
    return **code;
}

}  // namespace zarvo
