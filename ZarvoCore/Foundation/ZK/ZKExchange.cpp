/*
 * Passes keys between parties through device grants, the drop box and share links. Grants and
 * drops run a P-256 key agreement, derive a sealing key from the shared secret and send a public
 * key beside the sealed text, so the receiver can derive the same key from its own private key.
 * Share links need no key pair: the sealing key comes from the share key that the link carries.
 * Separate labels keep the derived keys and the sealed values of each use apart.
 */
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include "Platform/Json/Json.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"

#include <fmt/format.h>

namespace zarvo::ZK {
namespace {

using crypto::CryptoError;
using crypto::P256PrivateKey;

// Runs `f` with a key derived from a shared secret, wiping both afterwards.
template <typename F>
auto withDerivedKey(const P256PrivateKey& own, ByteView peerPublic, std::string_view label, F&& f) {
    // Both sides reach the same secret, each from its own private key and the other's public key.
    // The label must match too, or the derived keys differ.
    Bytes secret = own.sharedSecret(peerPublic);
    Bytes key = derive(secret, label);
    // The secret has no use once the key exists, so it is wiped before `f` runs and cannot be left
    // behind when `f` throws.
    crypto::cleanse(secret);
    try {
        // The result is held so that the key can be wiped before returning. `f` must therefore
        // return a value, and never a view into the key.
        auto result = f(ByteView(key));
        crypto::cleanse(key);
        return result;
    } catch (...) {
        crypto::cleanse(key);
        throw;
    }
}

Bytes shareLinkKey(ByteView shareKey) {
    return derive(shareKey, labels::deriveShare);
}

}  // namespace

DeviceGrant grantForDevice(ByteView masterKey, ByteView devicePublic, const P256PrivateKey& grantKey,
                           NonceArg nonce) {
    std::string wrap = withDerivedKey(grantKey, devicePublic, labels::deriveDevice, [&](ByteView key) {
        return seal(key, masterKey, labels::sealDevice, nonce);
    });
    // The public key has to travel with the wrap, since openGrant cannot derive the sealing key
    // without it.
    return DeviceGrant{std::move(wrap), b64(grantKey.publicX963())};
}

Bytes openGrant(const P256PrivateKey& askKey, std::string_view macPublic, std::string_view wrap) {
    const Bytes grantPublic = unb64(macPublic);
    // A wrap made for another computer's public key leads to a different derived key here, and so
    // ends as wrongKey.
    return withDerivedKey(askKey, grantPublic, labels::deriveDevice,
                          [&](ByteView key) { return open(key, wrap, labels::sealDevice); });
}

std::string matchCodeFromDigest(ByteView digest) {
    std::uint32_t v = 0;
    // Takes the first four bytes, high byte first: 00 0F 42 41 is 1000001, which leaves 1 and
    // shows as "000 001". A shorter digest uses the bytes it has, and an empty one gives "000
    // 000".
    for (std::size_t i = 0; i < 4 && i < digest.size(); ++i) v = (v << 8) | digest[i];
    // The zero padding keeps the text at six characters, which the split below relies on.
    const std::string six = fmt::format("{:06}", v % 1000000u);
    return six.substr(0, 3) + " " + six.substr(3);
}

std::string matchCode(ByteView publicKey) {
    return matchCodeFromDigest(crypto::sha256(publicKey));
}

DropSeal sealForDrop(ByteView dropPublic, ByteView fileKey, std::string_view name,
                     const P256PrivateKey& sender, NonceArg fileKeyNonce, NonceArg nameNonce) {
    const std::string normal = text::nfc(name);
    return withDerivedKey(sender, dropPublic, labels::deriveDrop, [&](ByteView key) {
        DropSeal out;
        out.sealPublic = b64(sender.publicX963());
        // One derived key seals both values, so their labels differ: a sealed name does not open
        // as a file key. Nonces passed in must differ from each other, because GCM loses its
        // protection when a nonce repeats under one key.
        out.fileKey = seal(key, fileKey, labels::sealDropFileKey, fileKeyNonce);
        out.name = seal(key, crypto::view(normal), labels::sealDropName, nameNonce);
        return out;
    });
}

std::string wrapDropPrivate(const AccountKeys& keys, const P256PrivateKey& dropKey, NonceArg nonce) {
    Bytes der = dropKey.pkcs8Der();
    // The DER is the private key in the clear, so it is wiped whether or not sealing succeeds.
    try {
        std::string wrap = seal(keys.wrap, der, labels::sealDropBox, nonce);
        crypto::cleanse(der);
        return wrap;
    } catch (...) {
        crypto::cleanse(der);
        throw;
    }
}

P256PrivateKey unwrapDropPrivate(const AccountKeys& keys, std::string_view dropPrivateWrap) {
    // This stays outside the try because a failed open throws before there is any DER to wipe.
    Bytes der = open(keys.wrap, dropPrivateWrap, labels::sealDropBox);
    try {
        P256PrivateKey key = P256PrivateKey::fromDer(der);
        crypto::cleanse(der);
        return key;
    } catch (...) {
        crypto::cleanse(der);
        throw;
    }
}

DroppedItem openDropAnyName(const AccountKeys& keys, std::string_view dropPrivateWrap,
                            std::string_view sealPublic, std::string_view fileKey, std::string_view name) {
    // The drop key is opened first, so the wrong account keys give wrongKey even when `sealPublic`
    // is undecodable too.
    const P256PrivateKey dropKey = unwrapDropPrivate(keys, dropPrivateWrap);
    const Bytes senderPublic = unb64(sealPublic);
    return withDerivedKey(dropKey, senderPublic, labels::deriveDrop, [&](ByteView key) {
        DroppedItem item;
        // With the name opened first, one that fails its check throws before the file key has been
        // decrypted.
        const Bytes nameBytes = open(key, name, labels::sealDropName);
        item.name.assign(nameBytes.begin(), nameBytes.end());
        item.fileKey = open(key, fileKey, labels::sealDropFileKey);
        return item;
    });
}

DroppedItem openDrop(const AccountKeys& keys, std::string_view dropPrivateWrap, std::string_view sealPublic,
                     std::string_view fileKey, std::string_view name) {
    DroppedItem item = openDropAnyName(keys, dropPrivateWrap, sealPublic, fileKey, name);
    if (!text::isValidUtf8(item.name)) {
        // The item is given up here, so its key is wiped before the throw.
        crypto::cleanse(item.fileKey);
        throw CryptoError(CryptoError::Case::authenticationFailure, "dropped name is not UTF-8");
    }
    return item;
}

std::string jsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        // Where char is signed, byte C3 would be -61 and fall below 0x20, so UTF-8 text would be
        // escaped as if it were controls.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // Bytes of multi-byte UTF-8 sequences are all 0x80 or more and pass unchanged.
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

Bytes sharePayload(ByteView fileKey, std::string_view name) {
    // Writing the text directly fixes the field order and spacing, so the same key and name give
    // the same bytes.
    const std::string payload =
        "{\"fk\":" + jsonString(b64(fileKey)) + ",\"name\":" + jsonString(text::nfc(name)) + "}";
    return Bytes(payload.begin(), payload.end());
}

Share makeShare(const AccountKeys& keys, ByteView fileKey, std::string_view name, ByteView key,
                NonceArg keyNonce, NonceArg wrapNonce) {
    Share share;
    share.sk = b64(key);
    // This copy lets the account recover the share key later; rewrapShare depends on it.
    share.keyWrap = seal(keys.wrap, key, labels::sealShareKey, keyNonce);
    Bytes linkKey = shareLinkKey(key);
    Bytes payload = sharePayload(fileKey, name);
    try {
        share.wrap = seal(linkKey, payload, labels::sealShare, wrapNonce);
    } catch (...) {
        crypto::cleanse(linkKey);
        crypto::cleanse(payload);
        throw;
    }
    crypto::cleanse(linkKey);
    crypto::cleanse(payload);
    return share;
}

Bytes shareKey(const AccountKeys& keys, std::string_view keyWrap) {
    return open(keys.wrap, keyWrap, labels::sealShareKey);
}

std::string rewrapShare(const AccountKeys& keys, std::string_view keyWrap, ByteView fileKey,
                        std::string_view name) {
    // The recovered share key gives the same link key that makeShare used, so the `sk` in an
    // existing link also opens the new wrap.
    Bytes sk = shareKey(keys, keyWrap);
    Bytes linkKey = shareLinkKey(sk);
    crypto::cleanse(sk);
    Bytes payload = sharePayload(fileKey, name);
    // No nonce is passed, so a fresh one is drawn. That matters because this link key has sealed a
    // payload before.
    std::string wrap = seal(linkKey, payload, labels::sealShare);
    crypto::cleanse(linkKey);
    crypto::cleanse(payload);
    return wrap;
}

SharedFile openShare(std::string_view sk, std::string_view wrap) {
    Bytes key = unb64(sk);
    // A decodable but wrong `sk` still derives a key, so the mistake shows only when open throws
    // wrongKey.
    Bytes linkKey = shareLinkKey(key);
    crypto::cleanse(key);
    Bytes payload;
    try {
        payload = open(linkKey, wrap, labels::sealShare);
    } catch (...) {
        crypto::cleanse(linkKey);
        throw;
    }
    crypto::cleanse(linkKey);

    const std::string payloadText(payload.begin(), payload.end());
    crypto::cleanse(payload);
    const json::Json doc = json::parse(payloadText);  // a syntax error is the parser's own error
    if (!doc.is_object())
        throw CryptoError(CryptoError::Case::authenticationFailure, "share payload is not an object");
    // All values are checked, not just the two used: a payload with an extra "v":2 is refused as a
    // whole. The string reads below rely on this.
    for (const auto& [k, v] : doc.items()) {
        if (!v.is_string()) {
            throw CryptoError(CryptoError::Case::authenticationFailure,
                              "share payload holds a value that is not text");
        }
    }
    // The lookups below read a const document, which cannot add a missing key, so both must be
    // known to exist first.
    if (!doc.contains("fk") || !doc.contains("name")) {
        throw CryptoError(CryptoError::Case::authenticationFailure, "share payload lacks fk or name");
    }
    SharedFile file;
    file.fileKey = unb64(doc["fk"].get_ref<const std::string&>());
    file.name = doc["name"].get<std::string>();
    return file;
}

}  // namespace zarvo::ZK
