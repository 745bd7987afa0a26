/*
 * Tests how file content is sealed in pieces, each growing by 16 bytes, and how file keys are
 * wrapped and previews sealed. Two helpers model the use: lockContent seals a whole content in
 * order, and openRange opens just the pieces that a plain range touches. Opening needs the same
 * key, nonce, index and last flag as sealing, so the failure tests change one of these, or the
 * sealed bytes, and check which error comes out.
 */
#include "ZKTestSupport.hpp"

#include <vector>

using namespace zktest;
namespace ZK = zarvo::ZK;
using Case = ZK::Failure::Case;
using CryptoCase = zarvo::crypto::CryptoError::Case;

namespace {

// A full piece is 1,048,576 plain bytes, as its locked size of 1,048,592 less 16 shows. The type
// is signed 64-bit so that offsets such as i * P can't overflow for the sizes used here.
constexpr std::int64_t P = ZK::piece;

// Locks a whole content the way an upload does, piece by piece.
Bytes lockContent(ByteView fk, ByteView nonce, ByteView plain) {
    const auto n = static_cast<std::int64_t>(plain.size());
    // The count is 1 even for empty content, so the loop still runs once and seals an empty last
    // piece of 16 bytes.
    const std::int64_t count = ZK::pieceCount(n);
    Bytes locked;
    locked.reserve(static_cast<std::size_t>(ZK::lockedSize(n)));
    for (std::int64_t i = 0; i < count; ++i) {
        const auto from = static_cast<std::size_t>(i * P);
        // Full pieces take P bytes and the last one takes the rest: for 3 * P + 1 bytes, piece 3
        // starts at 3 * P and has length 1.
        const auto len = std::min<std::size_t>(static_cast<std::size_t>(P), plain.size() - from);
        const Bytes sealed = ZK::lockPiece(fk, nonce, i, i == count - 1, plain.subspan(from, len));
        locked.insert(locked.end(), sealed.begin(), sealed.end());
    }
    return locked;
}

// Opens the plain range [a, b) touching only the pieces that cover it.
Bytes openRange(ByteView fk, ByteView nonce, ByteView locked, std::int64_t plainSize, std::int64_t a,
                std::int64_t b) {
    // Which piece is the last follows from the plain size the caller passes, not from the locked
    // bytes. The test with cut content relies on this to claim a shorter file.
    const std::int64_t last = ZK::pieceCount(plainSize) - 1;
    Bytes out;
    // An empty range opens no piece, so the round trip of size 0 ends here. The test for empty
    // content opens its piece directly.
    if (a >= b) return out;
    // The end is exclusive, hence b - 1: the range [P, 2 * P) needs piece 1 alone, while b / P
    // would also ask for piece 2.
    for (std::int64_t i = a / P; i <= (b - 1) / P; ++i) {
        const std::int64_t start = ZK::lockedOffset(i);
        const std::int64_t len =
            std::min<std::int64_t>(ZK::lockedPieceSize, static_cast<std::int64_t>(locked.size()) - start);
        const Bytes plain =
            ZK::unlockPiece(fk, nonce, i, i == last,
                            locked.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len)));
        // Both bounds are clipped to this piece and made relative to its start. For [P - 1, P +
        // 1), piece 0 gives its last byte and piece 1 its first.
        const std::int64_t from = std::max(a, i * P) - i * P;
        const std::int64_t to = std::min(b, (i + 1) * P) - i * P;
        out.insert(out.end(), plain.begin() + from, plain.begin() + to);
    }
    return out;
}

// The test framework builds a new fixture for each test, so every test gets its own random key and
// nonce.
class ZKContentTest : public ::testing::Test {
  protected:
    Bytes fk = ZK::random(32);
    Bytes nonce = ZK::random(8);
};

}  // namespace

TEST(ZKSizesTest, PieceCountsAndLockedSizes) {
    // Each piece adds 16 bytes, so 3 * P + 1 plain bytes make 4 pieces and 64 bytes more. Exactly
    // P bytes stay one piece with no empty one after it. A size of -1 still counts as one piece,
    // which gives 15.
    const struct {
        std::int64_t plain, pieces, locked;
    } cases[] = {
        {0, 1, 16},
        {1, 1, 17},
        {P - 1, 1, P + 15},
        {P, 1, 1048592},
        {P + 1, 2, 1048609},
        {3 * P, 3, 3145776},
        {3 * P + 1, 4, 3 * P + 1 + 64},
        {-1, 1, 15},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZK::pieceCount(c.plain), c.pieces) << c.plain;
        EXPECT_EQ(ZK::lockedSize(c.plain), c.locked) << c.plain;
    }
    EXPECT_EQ(ZK::lockedOffset(2), 2 * 1048592);
    // The expected count is written as (n - 1) / P + 1 because adding P - 1 to the largest value
    // first would overflow.
    EXPECT_EQ(ZK::pieceCount(std::numeric_limits<std::int64_t>::max()),
              (std::numeric_limits<std::int64_t>::max() - 1) / P + 1);
    // The true sum doesn't fit in 64 bits, so the size stops at the largest value instead of
    // wrapping to a negative one.
    EXPECT_EQ(ZK::lockedSize(std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
}

TEST(ZKSizesTest, PieceAssociatedData) {
    // The index fills four bytes with the highest first, and a fifth byte is 1 for the last piece.
    // Changing this layout would make content that is already sealed unreadable.
    EXPECT_EQ(ZK::pieceAssociatedData(0, true), (std::array<std::uint8_t, 5>{0, 0, 0, 0, 1}));
    EXPECT_EQ(ZK::pieceAssociatedData(0x01020304, false), (std::array<std::uint8_t, 5>{1, 2, 3, 4, 0}));
}

TEST_F(ZKContentTest, RoundTripsAtEverySizeBoundary) {
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{1}, P - 1, P, P + 1, 3 * P + 1}) {
        const Bytes plain = ZK::random(static_cast<std::size_t>(n));
        const Bytes locked = lockContent(fk, nonce, plain);
        ASSERT_EQ(static_cast<std::int64_t>(locked.size()), ZK::lockedSize(n)) << n;
        EXPECT_EQ(openRange(fk, nonce, locked, n, 0, n), plain) << n;
    }
}

TEST_F(ZKContentTest, AnyRangeOpensAlone) {
    const std::int64_t n = 3 * P + 1;
    const Bytes plain = ZK::random(static_cast<std::size_t>(n));
    const Bytes locked = lockContent(fk, nonce, plain);
    // The ranges cover single bytes, a step across a boundary, one exact piece and several pieces.
    // {2 * P - 5, 3 * P + 1} takes the end of piece 1, all of piece 2 and the single byte of piece
    // 3.
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {0, 1},         {P - 1, P + 1}, {P, 2 * P}, {2 * P - 5, 3 * P + 1}, {3 * P, 3 * P + 1},
        {12345, 12346}, {1, n},
    };
    for (auto [a, b] : ranges) {
        const Bytes expected(plain.begin() + a, plain.begin() + b);
        EXPECT_EQ(openRange(fk, nonce, locked, n, a, b), expected) << a << ".." << b;
    }
}

TEST_F(ZKContentTest, EmptyContentIsOneEmptyLastPiece) {
    const Bytes locked = lockContent(fk, nonce, {});
    ASSERT_EQ(locked.size(), 16u);
    EXPECT_EQ(locked, ZK::lockPiece(fk, nonce, 0, true, {}));
    EXPECT_TRUE(ZK::unlockPiece(fk, nonce, 0, true, locked).empty());
    // Fewer than 16 bytes can't hold a tag, so the length is reported. With all 16 bytes but the
    // wrong last flag, the failure is wrongKey instead.
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unlockPiece(fk, nonce, 0, true, ByteView(locked).first(15)); }),
                          Case::badLength));
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unlockPiece(fk, nonce, 0, true, {}); }), Case::badLength));
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unlockPiece(fk, nonce, 0, false, locked); }), Case::wrongKey));
}

TEST_F(ZKContentTest, SealingIsFixedByPosition) {
    const Bytes plain = ZK::random(1000);
    // No randomness goes into a piece: the same key, nonce, index, flag and plain bytes give the
    // same result, and a change of index or flag alone gives another.
    EXPECT_EQ(ZK::lockPiece(fk, nonce, 7, false, plain), ZK::lockPiece(fk, nonce, 7, false, plain));
    EXPECT_NE(ZK::lockPiece(fk, nonce, 7, false, plain), ZK::lockPiece(fk, nonce, 8, false, plain));
    EXPECT_NE(ZK::lockPiece(fk, nonce, 7, false, plain), ZK::lockPiece(fk, nonce, 7, true, plain));
    // The buffer has 16 spare bytes for the tag. The input is the front of the output, so this
    // checks that both directions work on overlapping memory.
    Bytes inPlace(plain.size() + 16);
    std::copy(plain.begin(), plain.end(), inPlace.begin());
    ZK::lockPieceInto(fk, nonce, 7, false, ByteView(inPlace).first(plain.size()), inPlace);
    EXPECT_EQ(inPlace, ZK::lockPiece(fk, nonce, 7, false, plain));
    ZK::unlockPieceInto(fk, nonce, 7, false, inPlace, std::span(inPlace).first(plain.size()));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin()));
}

TEST_F(ZKContentTest, DamagedMovedOrCutContentFailsWithWrongKey) {
    const std::int64_t n = 3 * P + 1;
    const Bytes plain = ZK::random(static_cast<std::size_t>(n));
    const Bytes locked = lockContent(fk, nonce, plain);
    // Finds a piece by its locked offset. The length is capped by what is left, so it also works
    // for the short last piece and for content with its end cut off.
    auto pieceOf = [&](const Bytes& content, std::int64_t i) {
        const auto start = static_cast<std::size_t>(ZK::lockedOffset(i));
        const auto len =
            std::min<std::size_t>(static_cast<std::size_t>(ZK::lockedPieceSize), content.size() - start);
        return Bytes(content.begin() + static_cast<std::ptrdiff_t>(start),
                     content.begin() + static_cast<std::ptrdiff_t>(start + len));
    };

    Bytes flipped = locked;
    // The flipped bit lies inside piece 1, so only that piece fails and piece 0 still opens to its
    // original bytes.
    flipped[static_cast<std::size_t>(ZK::lockedOffset(1)) + 500] ^= 0x04;
    EXPECT_TRUE(failsWith(outcomeOf([&] { openRange(fk, nonce, flipped, n, P, P + 1); }), Case::wrongKey));
    EXPECT_EQ(openRange(fk, nonce, flipped, n, 0, P), Bytes(plain.begin(), plain.begin() + P));

    // Pieces 0 and 1 swapped: neither opens at its new position.
    Bytes swapped;
    // Pieces 0 and 1 are both full, so the swap keeps all offsets right and only the index no
    // longer fits.
    for (std::int64_t i : {1, 0, 2, 3}) {
        const Bytes p = pieceOf(locked, i);
        swapped.insert(swapped.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(failsWith(outcomeOf([&] { openRange(fk, nonce, swapped, n, 0, 1); }), Case::wrongKey));
    EXPECT_TRUE(failsWith(outcomeOf([&] { openRange(fk, nonce, swapped, n, P, P + 1); }), Case::wrongKey));

    // Cut after a whole piece: the content does not open as a shorter file.
    const Bytes cut(locked.begin(), locked.begin() + ZK::lockedOffset(3));
    // The smaller plain size makes piece 2 count as the last, but it was sealed without the last
    // flag and so fails its check.
    EXPECT_TRUE(
        failsWith(outcomeOf([&] { openRange(fk, nonce, cut, 3 * P, 2 * P, 3 * P); }), Case::wrongKey));
    // A last piece (17 bytes) that lost its final bytes: 16 left is a piece that fails its check,
    // 15 left is shorter than a tag.
    const Bytes lostOne(locked.begin(), locked.end() - 1), lostTwo(locked.begin(), locked.end() - 2);
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unlockPiece(fk, nonce, 3, true, pieceOf(lostOne, 3)); }),
                          Case::wrongKey));
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unlockPiece(fk, nonce, 3, true, pieceOf(lostTwo, 3)); }),
                          Case::badLength));
    Bytes shortLast = pieceOf(locked, 2);
    // Three bytes fewer still leave far more than a tag, so the length passes and the check fails.
    shortLast.resize(shortLast.size() - 3);
    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::unlockPiece(fk, nonce, 2, false, shortLast); }), Case::wrongKey));

    const Bytes piece3 = pieceOf(locked, 3);
    // Wrong sizes and indexes out of range are also reported as wrongKey when opening, where
    // locking reports parameterSize for a bad nonce or index.
    const struct {
        const char* name;
        Bytes fk, nonce;
        std::int64_t index;
        bool last;
    } wrong[] = {
        {"wrong key", ZK::random(32), nonce, 3, true},
        {"other file nonce", fk, ZK::random(8), 3, true},
        {"piece 3 read as 2", fk, nonce, 2, true},
        {"last piece without the last flag", fk, nonce, 3, false},
        {"short file nonce", fk, Bytes(7), 3, true},
        {"short key", Bytes(16), nonce, 3, true},
        {"negative index", fk, nonce, -1, true},
        {"index past 2^32-1", fk, nonce, ZK::maxPieceIndex + 1, true},
    };
    for (const auto& w : wrong) {
        EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unlockPiece(w.fk, w.nonce, w.index, w.last, piece3); }),
                              Case::wrongKey))
            << w.name;
    }
    // Piece 3 has one plain byte, so this buffer is a single 0xAA. Ending at 0 shows that it was
    // cleared and not merely left alone.
    Bytes out(piece3.size() - 16, 0xAA);
    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::unlockPieceInto(fk, nonce, 2, true, piece3, out); }), Case::wrongKey));
    EXPECT_EQ(out, Bytes(out.size(), 0));  // never leaves unchecked plain bytes behind
}

TEST_F(ZKContentTest, LockingRefusesBadNoncesAndIndexes) {
    // A file nonce has 8 bytes, so 12 are refused here.
    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::lockPiece(fk, Bytes(12), 0, true, {}); }), CryptoCase::parameterSize));
    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::lockPiece(fk, nonce, -1, true, {}); }), CryptoCase::parameterSize));
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::lockPiece(fk, nonce, ZK::maxPieceIndex + 1, true, {}); }),
                          CryptoCase::parameterSize));
    // The highest index itself is allowed, and only one above it is refused.
    EXPECT_NO_THROW(ZK::lockPiece(fk, nonce, ZK::maxPieceIndex, true, {}));
}

TEST_F(ZKContentTest, FileKeyWrap) {
    const ZK::AccountKeys keys = ZK::deriveKeys(ZK::random(32));
    const std::string wrapped = ZK::wrapFileKey(keys, fk);
    EXPECT_EQ(wrapped.size(), 80u);
    // Wrapping the same key twice gives different text, so wraps can't be compared to find out
    // whether they hold the same key.
    EXPECT_NE(wrapped, ZK::wrapFileKey(keys, fk));
    EXPECT_EQ(ZK::unwrapFileKey(keys, wrapped), fk);
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unwrapFileKey(ZK::deriveKeys(ZK::random(32)), wrapped); }),
                          Case::wrongKey));
    // Sealed under the wrap key but for another purpose.
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unwrapFileKey(keys, ZK::seal(keys.wrap, fk, "check")); }),
                          Case::wrongKey));
}

TEST_F(ZKContentTest, Previews) {
    const Bytes jpeg = ZK::random(5000);
    const Bytes locked = ZK::lockPreview(fk, jpeg);
    // A locked preview is 28 bytes longer than its input. The random input also shows that the
    // bytes need not be an actual image.
    EXPECT_EQ(locked.size(), jpeg.size() + 28);
    EXPECT_NE(locked, ZK::lockPreview(fk, jpeg));
    EXPECT_EQ(ZK::unlockPreview(fk, locked), jpeg);
    // With a given 12-byte nonce the result is repeatable, unlike the calls above that pass none.
    EXPECT_EQ(ZK::lockPreview(fk, jpeg, counting(12)), ZK::lockPreview(fk, jpeg, counting(12)));
    EXPECT_TRUE(ZK::unlockPreview(fk, ZK::lockPreview(fk, {})).empty());

    // One byte less than the 28 that even an empty preview takes. Preview failures come out as
    // CryptoError cases, not as the wrongKey and badLength of pieces.
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unlockPreview(fk, Bytes(27)); }), CryptoCase::parameterSize));
    EXPECT_TRUE(failsWith(outcomeOf([&] { ZK::unlockPreview(ZK::random(32), locked); }),
                          CryptoCase::authenticationFailure));
    Bytes damaged = locked;
    damaged[100] ^= 1;
    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::unlockPreview(fk, damaged); }), CryptoCase::authenticationFailure));
    EXPECT_TRUE(
        failsWith(outcomeOf([&] { ZK::lockPreview(fk, jpeg, Bytes(11)); }), CryptoCase::parameterSize));
}
