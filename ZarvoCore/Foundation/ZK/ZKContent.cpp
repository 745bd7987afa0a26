/*
 * Seals and opens file contents piece by piece, and seals the file key and the preview. Each
 * piece's nonce and associated data come from its index, so a piece moved to another position or
 * opened with the other last flag fails its check. The calls that return bytes size a buffer and
 * hand over to the Into forms. Previews use a key derived from the file key, which keeps their
 * nonces apart from those of the pieces.
 */
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"

#include <limits>

namespace zarvo::ZK {
namespace {

using crypto::CryptoError;

// The index fills bytes 8 to 11, high byte first: 258 gives 00 00 01 02. The copy has no bound of
// its own, so callers must first check that the file nonce is 8 bytes; a longer one would run past
// the array or be overwritten by the index.
std::array<std::uint8_t, 12> pieceNonce(ByteView fileNonce, std::uint32_t index) {
    std::array<std::uint8_t, 12> nonce{};
    std::copy(fileNonce.begin(), fileNonce.end(), nonce.begin());
    nonce[8] = static_cast<std::uint8_t>(index >> 24);
    nonce[9] = static_cast<std::uint8_t>(index >> 16);
    nonce[10] = static_cast<std::uint8_t>(index >> 8);
    nonce[11] = static_cast<std::uint8_t>(index);
    return nonce;
}

bool validIndex(std::int64_t index) {
    // Only 4 bytes of the nonce hold the index. Without this limit 2^32 would narrow to 0 and
    // reuse the first piece's nonce under the same key.
    return index >= 0 && index <= maxPieceIndex;
}

}  // namespace

std::int64_t pieceCount(std::int64_t plainSize) {
    if (plainSize <= 0) return 1;
    // Rounds up without first adding the piece size, which could overflow: 1048576 gives 1 and
    // 1048577 gives 2.
    return (plainSize - 1) / piece + 1;
}

std::int64_t lockedSize(std::int64_t plainSize) {
    // An empty content still has one piece, so it locks to 16 bytes; 1048577 bytes make two pieces
    // and lock to 1048609.
    const std::int64_t count = pieceCount(plainSize);
    const std::int64_t size = plainSize < 0 ? 0 : plainSize;
    // Saturates rather than overflowing for sizes no content reaches.
    if (size > std::numeric_limits<std::int64_t>::max() - count * static_cast<std::int64_t>(tag)) {
        // The test subtracts from the maximum because adding first could itself overflow.
        return std::numeric_limits<std::int64_t>::max();
    }
    return plainSize + count * static_cast<std::int64_t>(tag);
}

// With the flag bound in, content cut short at a piece boundary shows up: its new final piece was
// sealed with 0 and fails when opened as the last.
std::array<std::uint8_t, 5> pieceAssociatedData(std::uint32_t index, bool last) {
    return {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
            static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(last ? 1 : 0)};
}

void lockPieceInto(ByteView fileKey, ByteView fileNonce, std::int64_t index, bool last, ByteView plain,
                   std::span<std::uint8_t> out) {
    if (fileNonce.size() != fileNonceBytes) {
        throw CryptoError(CryptoError::Case::parameterSize, "file nonce must be 8 bytes");
    }
    if (!validIndex(index)) throw CryptoError(CryptoError::Case::parameterSize, "piece index out of range");
    const auto i = static_cast<std::uint32_t>(index);
    const auto nonce = pieceNonce(fileNonce, i);
    const auto ad = pieceAssociatedData(i, last);
    crypto::aesGcmSealInto(fileKey, nonce, plain, ad, out);
}

Bytes lockPiece(ByteView fileKey, ByteView fileNonce, std::int64_t index, bool last, ByteView plain) {
    Bytes out(plain.size() + tag);
    lockPieceInto(fileKey, fileNonce, index, last, plain, out);
    return out;
}

void unlockPieceInto(ByteView fileKey, ByteView fileNonce, std::int64_t index, bool last, ByteView sealed,
                     std::span<std::uint8_t> out) {
    if (sealed.size() < tag) throw Failure::badLength();
    if (out.size() != sealed.size() - tag) {
        throw CryptoError(CryptoError::Case::parameterSize, "output must be the plain size of the piece");
    }
    if (fileNonce.size() != fileNonceBytes || !validIndex(index)) {
        // The two size checks above throw with the buffer untouched; from here on a failure wipes
        // it. No piece can have been sealed with such a nonce or index, so the answer is wrongKey.
        crypto::cleanse(out);
        throw Failure::wrongKey();
    }
    const auto i = static_cast<std::uint32_t>(index);
    const auto nonce = pieceNonce(fileNonce, i);
    const auto ad = pieceAssociatedData(i, last);
    try {
        crypto::aesGcmOpenInto(fileKey, nonce, sealed, ad, out);
    } catch (const CryptoError&) {
        // When `out` is the input itself, this also destroys the ciphertext, so a caller cannot
        // try another key on that buffer.
        crypto::cleanse(out);
        throw Failure::wrongKey();
    }
}

Bytes unlockPiece(ByteView fileKey, ByteView fileNonce, std::int64_t index, bool last, ByteView sealed) {
    // Checked before the subtraction, which is unsigned and would wrap to a huge size for fewer
    // than 16 bytes.
    if (sealed.size() < tag) throw Failure::badLength();
    Bytes out(sealed.size() - tag);
    unlockPieceInto(fileKey, fileNonce, index, last, sealed, out);
    return out;
}

std::string wrapFileKey(const AccountKeys& keys, ByteView fileKey, NonceArg nonce) {
    return seal(keys.wrap, fileKey, labels::sealFileKey, nonce);
}

Bytes unwrapFileKey(const AccountKeys& keys, std::string_view sealed) {
    return open(keys.wrap, sealed, labels::sealFileKey);
}

Bytes lockPreview(ByteView fileKey, ByteView jpeg, NonceArg nonce) {
    Bytes out(crypto::gcmNonceBytes + jpeg.size() + tag);
    if (nonce) {
        if (nonce->size() != crypto::gcmNonceBytes) {
            throw CryptoError(CryptoError::Case::parameterSize, "GCM nonce must be 12 bytes");
        }
        std::copy(nonce->begin(), nonce->end(), out.begin());
    } else {
        crypto::randomFill(std::span(out).first(crypto::gcmNonceBytes));
    }
    Bytes key = derive(fileKey, labels::derivePreview);
    crypto::aesGcmSealInto(key, ByteView(out).first(crypto::gcmNonceBytes), jpeg,
                           crypto::view(labels::sealPreview), std::span(out).subspan(crypto::gcmNonceBytes));
    crypto::cleanse(key);
    return out;
}

Bytes unlockPreview(ByteView fileKey, ByteView locked) {
    if (locked.size() < crypto::gcmNonceBytes + tag) {
        throw CryptoError(CryptoError::Case::parameterSize, "sealed preview is too short");
    }
    Bytes key = derive(fileKey, labels::derivePreview);
    try {
        Bytes out =
            crypto::aesGcmOpen(key, locked.first(crypto::gcmNonceBytes),
                               locked.subspan(crypto::gcmNonceBytes), crypto::view(labels::sealPreview));
        crypto::cleanse(key);
        return out;
    } catch (...) {
        // The error passes on unchanged, unlike in open; the catch is here only to wipe the
        // derived key.
        crypto::cleanse(key);
        throw;
    }
}

}  // namespace zarvo::ZK
