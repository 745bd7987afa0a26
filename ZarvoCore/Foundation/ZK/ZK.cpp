/*
 * Derives the account keys from the master key and uses them to seal, open and hash names. A
 * sealed text is the base64url form of nonce, ciphertext and tag, and it opens only under the
 * label it was sealed with. Calls share no state: a result depends on the arguments and, where no
 * nonce is given, on fresh random bytes.
 */
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include "Platform/Crypto/Base64.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"

namespace zarvo::ZK {

const char* Failure::what() const noexcept {
    switch (case_) {
        case Case::badText:
            return "badText";
        case Case::badLength:
            return "badLength";
        case Case::wrongKey:
            return "wrongKey";
    }
    return "ZK failure";
}

std::string b64(ByteView bytes) {
    return crypto::base64Encode(bytes, crypto::Base64Form::url);
}

Bytes unb64(std::string_view text) {
    auto bytes = crypto::base64Decode(text);
    if (!bytes) throw Failure::badText();
    return std::move(*bytes);
}

Bytes random(std::size_t count) {
    return crypto::randomBytes(count);
}

Bytes derive(ByteView inputKey, std::string_view label) {
    return crypto::hkdfSha256(inputKey, {}, crypto::view(label), 32);
}

AccountKeys deriveKeys(ByteView masterKey) {
    return AccountKeys{derive(masterKey, labels::deriveWrap), derive(masterKey, labels::deriveName),
                       derive(masterKey, labels::deriveNameIndex)};
}

std::string seal(ByteView key, ByteView plain, std::string_view label, NonceArg nonce) {
    // One buffer holds nonce, ciphertext and tag. A 32-byte key takes 12 + 32 + 16 = 60 bytes,
    // which encode to 80 characters.
    Bytes out(crypto::gcmNonceBytes + plain.size() + tag);
    if (nonce) {
        if (nonce->size() != crypto::gcmNonceBytes) {
            throw crypto::CryptoError(crypto::CryptoError::Case::parameterSize, "GCM nonce must be 12 bytes");
        }
        std::copy(nonce->begin(), nonce->end(), out.begin());
    } else {
        crypto::randomFill(std::span(out).first(crypto::gcmNonceBytes));
    }
    // The nonce is read from the front of the same buffer, so it has to be in place before this
    // call.
    crypto::aesGcmSealInto(key, ByteView(out).first(crypto::gcmNonceBytes), plain, crypto::view(label),
                           std::span(out).subspan(crypto::gcmNonceBytes));
    return b64(out);
}

Bytes open(ByteView key, std::string_view text, std::string_view label) {
    try {
        auto bytes = crypto::base64Decode(text);
        // Exactly 28 bytes is accepted: that is a sealed empty value.
        if (!bytes || bytes->size() < crypto::gcmNonceBytes + tag) throw Failure::wrongKey();
        const ByteView all(*bytes);
        return crypto::aesGcmOpen(key, all.first(crypto::gcmNonceBytes), all.subspan(crypto::gcmNonceBytes),
                                  crypto::view(label));
    } catch (const crypto::CryptoError&) {
        throw Failure::wrongKey();
    }
}

std::string lockName(const AccountKeys& keys, std::string_view name, NonceArg nonce) {
    const std::string normal = text::nfc(name);
    return seal(keys.name, crypto::view(normal), labels::sealName, nonce);
}

std::string unlockName(const AccountKeys& keys, std::string_view sealed) {
    Bytes bytes = open(keys.name, sealed, labels::sealName);
    std::string name(bytes.begin(), bytes.end());
    // The tag has already matched here, so badText means the sealed bytes were not UTF-8, not that
    // the key was wrong.
    if (!text::isValidUtf8(name)) throw Failure::badText();
    return name;
}

std::string foldName(std::string_view name) {
    // Composed, lower-cased, then composed again: a capital whose lower-case letter has a composed
    // form with the following mark (J + caron) only composes once lower-cased, and folding must
    // give the same text when applied again.
    std::string lowered = text::lowerCase(text::nfc(name));
    // Final sigma (U+03C2, CF 82) becomes sigma (U+03C3, CF 83), wherever it stands.
    for (std::size_t at = lowered.find("\xCF\x82"); at != std::string::npos;
         at = lowered.find("\xCF\x82", at + 2)) {
        // Both letters start with CF, so only the second byte changes, the length stays the same
        // and the search resumes after the pair.
        lowered[at + 1] = '\x83';
    }
    return text::nfc(lowered);
}

std::string nameHash(const AccountKeys& keys, std::string_view name) {
    // The hash drops case while lockName keeps it: "Ab" and "ab" share a hash, yet each unlocks as
    // it was written.
    const std::string folded = foldName(name);
    return crypto::hex(crypto::hmacSha256(keys.nameIndex, crypto::view(folded)));
}

}  // namespace zarvo::ZK
