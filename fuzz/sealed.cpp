// The sealed formats of private files and the readers of keys, as they meet text and bytes from
// the service, a share link or the user: every reader answers or fails with its documented
// error (the scheme's Failure, the crypto layer's CryptoError, a JSON error for share payloads).
// The first byte picks the reader; the rest is its input.

#include "FuzzSupport.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"
#include "ZarvoCore/Foundation/ZK/WireSecrets.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

using namespace zarvo;

namespace {

const ZK::Bytes& masterKey() {
    static const ZK::Bytes key(32, 7);
    return key;
}

const ZK::AccountKeys& keys() {
    static const ZK::AccountKeys k = ZK::deriveKeys(masterKey());
    return k;
}

const crypto::P256PrivateKey& deviceKey() {
    static const crypto::P256PrivateKey k = crypto::P256PrivateKey::generate();
    return k;
}

// The second half of the input after a NUL, for readers of two texts.
std::pair<std::string_view, std::string_view> split(std::string_view s) {
    const auto at = s.find('\0');
    if (at == std::string_view::npos) return {s, {}};
    return {s.substr(0, at), s.substr(at + 1)};
}

void read(std::uint8_t which, std::string_view in) {
    const ZK::ByteView bytes(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
    const ZK::Bytes fileKey(32, 3);
    const ZK::Bytes fileNonce(8, 4);
    switch (which % 16) {
        case 0:
            (void)ZK::unb64(in);
            break;
        case 1:
            (void)ZK::unlockName(keys(), in);
            break;
        case 2:
            (void)ZK::unwrapFileKey(keys(), in);
            break;
        case 3:
            (void)ZK::unlockPiece(fileKey, fileNonce, in.size() % 3, in.size() % 2 == 0, bytes);
            break;
        case 4:
            (void)ZK::unlockPreview(fileKey, bytes);
            break;
        case 5:
            if (auto key = ZK::recoveryFromText(in)) (void)ZK::unwrapWithRecovery(*key, "x");
            break;
        case 6: {
            const auto [recovery, wrap] = split(in);
            (void)ZK::unwrapWithRecovery(ZK::Bytes(32, 9), recovery.empty() ? wrap : recovery);
            break;
        }
        case 7:
            (void)ZK::verifyKeyCheck(keys(), in);
            break;
        case 8: {
            const auto [macPublic, wrap] = split(in);
            (void)ZK::openGrant(deviceKey(), macPublic, wrap);
            break;
        }
        case 9: {
            const auto [sealPublic, rest] = split(in);
            const auto [fileKeyText, name] = split(rest);
            static const std::string dropWrap = ZK::wrapDropPrivate(keys(), deviceKey());
            (void)ZK::openDrop(keys(), dropWrap, sealPublic, fileKeyText, name);
            break;
        }
        case 10:
            (void)ZK::unwrapDropPrivate(keys(), in);
            break;
        case 11:
            (void)ZK::shareKey(keys(), in);
            break;
        case 12: {
            const auto [sk, wrap] = split(in);
            (void)ZK::openShare(sk, wrap);
            break;
        }
        case 13:
            (void)fromBase64Standard(in);
            break;
        case 14:
            (void)FileSecrets::fromJson(json::parse(in));
            break;
        case 15: {
            const auto [key, nonce] = split(in);
            (void)WireSecrets::fromFields(std::string(key), std::string(nonce), 1).open(keys());
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    try {
        read(data[0], fuzz::text(data + 1, size - 1));
    } catch (const ZK::Failure&) {
    } catch (const crypto::CryptoError&) {
    } catch (const json::JsonError&) {
    }
    return 0;
}
