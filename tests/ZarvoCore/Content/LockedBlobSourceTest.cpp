/*
 * Checks a source that seals plain bytes piece by piece as they are read. The tests put it over an
 * in-memory source that counts its reads, can answer short and can report changes, then compare
 * sizes, sealed bytes and range mappings. Round trips are undone with ZK itself, one piece at a
 * time, so the sealed output is checked against the scheme and not against the class under test.
 */
#include "ZarvoCore/Content/LockedBlobSource.hpp"

#include "TestFolder.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

constexpr std::int64_t MiB = 1 << 20;
// Each full piece of 1,048,576 plain bytes grows by 16 when sealed, to 1,048,592. Sealed offsets
// in these tests are multiples of this, plain ones multiples of MiB.
constexpr std::int64_t sealedPiece = MiB + 16;

class MemorySource : public BlobSource {
  public:
    explicit MemorySource(std::string data) : data_(std::move(data)) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(data_.size()); }
    const std::filesystem::path& file() const override { return path_; }
    std::string read(std::int64_t offset, std::int64_t length) override {
        // Counted before the end check, so a read past the end counts too. Tests compare this
        // number to tell a cached piece from one read again.
        ++reads;
        if (offset >= size()) return {};
        auto n = std::min(length, size() - offset);
        // A read longer than shortBy loses that many bytes. One that is no longer comes back
        // whole, so the result never turns empty or negative here.
        if (shortBy > 0 && n > shortBy) n -= shortBy;
        return data_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
    }
    // Hands the list over and leaves it empty, so each change is reported once.
    std::vector<ByteRange> changedSinceRead() override { return std::exchange(changes, {}); }

    int reads = 0;
    std::int64_t shortBy = 0;
    std::vector<ByteRange> changes;

  private:
    std::string data_;
    std::filesystem::path path_ = "/plain";
};

std::string content(std::int64_t size) {
    std::string s(static_cast<std::size_t>(size), '\0');
    // 251 does not divide the piece size, so pieces differ: the second starts with 1,048,576 % 251
    // = 149, not 0. Swapped or repeated pieces would therefore show.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// Opens a whole sealed content piece by piece with the scheme itself.
std::string open(const std::string& sealed, std::int64_t plainSize, const FileSecrets& secrets) {
    const std::int64_t pieces = ZK::pieceCount(plainSize);
    std::string out;
    for (std::int64_t i = 0; i < pieces; ++i) {
        const auto from = static_cast<std::size_t>(i * sealedPiece);
        // substr stops at the end of the string, which gives the shorter last piece without a
        // special case.
        const std::string piece = sealed.substr(from, static_cast<std::size_t>(sealedPiece));
        auto plain = ZK::unlockPiece(secrets.key, secrets.nonce, i, i == pieces - 1, crypto::view(piece));
        out.append(plain.begin(), plain.end());
    }
    return out;
}

TEST(LockedBlobSourceTest, SealedSizesAndRoundTrips) {
    const FileSecrets secrets = FileSecrets::fresh();
    // The sizes sit at nothing, a single byte, both sides of a piece boundary, and a run of full
    // pieces with one byte left over.
    for (std::int64_t plainSize : {std::int64_t(0), std::int64_t(1), MiB - 1, MiB, MiB + 1, 3 * MiB + 1}) {
        SCOPED_TRACE(plainSize);
        auto plain = std::make_shared<MemorySource>(content(plainSize));
        LockedBlobSource locked(plain, secrets);
        EXPECT_EQ(locked.size(), ZK::lockedSize(plainSize));
        EXPECT_EQ(locked.plainSize(), plainSize);
        // Read in uneven steps, as an upload reads a piece in several ranges.
        std::string sealed;
        while (static_cast<std::int64_t>(sealed.size()) < locked.size()) {
            auto part = locked.read(static_cast<std::int64_t>(sealed.size()), 700'001);
            // An empty part would leave the loop's condition unchanged forever, so it has to end
            // the test.
            ASSERT_FALSE(part.empty());
            sealed += part;
        }
        EXPECT_EQ(static_cast<std::int64_t>(sealed.size()), locked.size());
        EXPECT_EQ(open(sealed, plainSize, secrets), content(plainSize));
        EXPECT_EQ(locked.read(locked.size(), 10), "");
    }
    // Every piece costs 16 bytes, and even empty content has one. MiB + 1 needs two pieces:
    // 1,048,577 + 32 = 1,048,609.
    EXPECT_EQ(LockedBlobSource(std::make_shared<MemorySource>(""), secrets).size(), 16);
    EXPECT_EQ(LockedBlobSource(std::make_shared<MemorySource>("x"), secrets).size(), 17);
    EXPECT_EQ(LockedBlobSource(std::make_shared<MemorySource>(content(MiB)), secrets).size(), 1'048'592);
    EXPECT_EQ(LockedBlobSource(std::make_shared<MemorySource>(content(MiB + 1)), secrets).size(), 1'048'609);
}

TEST(LockedBlobSourceTest, ARangeAcrossAPieceBoundaryJoinsTagAndNextPiece) {
    const FileSecrets secrets = FileSecrets::fresh();
    auto plain = std::make_shared<MemorySource>(content(2 * MiB));
    LockedBlobSource locked(plain, secrets);
    const std::string whole = locked.read(0, locked.size());
    // The first sealed piece ends at 1,048,592, so this range takes its last 2 bytes and the first
    // 8 of the next piece.
    const std::string part = locked.read(1'048'590, 10);
    EXPECT_EQ(part, whole.substr(1'048'590, 10));
    EXPECT_EQ(part.substr(0, 2), whole.substr(sealedPiece - 2, 2));
    EXPECT_EQ(part.substr(2), whole.substr(sealedPiece, 8));

    // Reads inside one piece seal it once.
    const int before = plain->reads;
    locked.read(sealedPiece + 10, 100);
    locked.read(sealedPiece + 200, 100);
    EXPECT_EQ(plain->reads, before);
}

TEST(LockedBlobSourceTest, AShortPlainReadFailsTheSealedRead) {
    auto plain = std::make_shared<MemorySource>(content(2 * MiB));
    // The first piece asks for a full MiB and gets one byte less. Sealing that would shift or lose
    // content unnoticed, so an error is expected.
    plain->shortBy = 1;
    LockedBlobSource locked(plain, FileSecrets::fresh());
    try {
        locked.read(0, 10);
        FAIL() << "no error";
    } catch (const DriveError& e) {
        EXPECT_EQ(e.kind(), DriveError::Case::ioFailed);
    }
}

TEST(LockedBlobSourceTest, RangeArithmetic) {
    auto plain = std::make_shared<MemorySource>(content(2 * MiB + 5));
    LockedBlobSource locked(plain, FileSecrets::fresh());
    struct Covered {
        ByteRange sealed;
        ByteRange plain;
    };
    // A sealed range covers plain bytes only in whole pieces. Ending at 1,048,591 misses the first
    // piece's last byte and covers nothing; starting at 1 loses the first piece and leaves the
    // second. The short last piece counts once the range reaches the sealed end.
    for (const auto& c :
         {Covered{{0, 1'048'591}, {0, 0}}, Covered{{0, 1'048'592}, {0, MiB}},
          Covered{{0, locked.size()}, {0, 2 * MiB + 5}}, Covered{{1, 2 * sealedPiece}, {MiB, 2 * MiB}}}) {
        EXPECT_EQ(locked.plainBytesCovered(c.sealed), c.plain) << c.sealed.lower << ".." << c.sealed.upper;
    }
    // The opposite mapping widens: one sealed byte needs its whole plain piece, and the last piece
    // is clipped to the 5 bytes that exist.
    EXPECT_EQ(locked.plainRange(1'048'592, 1), (ByteRange{MiB, 2 * MiB}));
    EXPECT_EQ(locked.plainRange(2 * sealedPiece, 100), (ByteRange{2 * MiB, 2 * MiB + 5}));

    plain->changes = {{100, 200}, {2 * MiB, 2 * MiB + 1}};
    // Brings the first piece into the cache, so that the reads counted below show whether the
    // change dropped it.
    locked.read(0, 10);
    const int before = plain->reads;
    // Each plain change grows to the sealed piece around it. Bytes 100 to 200 touch the first
    // piece, and the single byte at 2 MiB touches the short third one, which ends at the sealed
    // size.
    EXPECT_EQ(locked.changedSinceRead(),
              (std::vector<ByteRange>{{0, sealedPiece}, {2 * sealedPiece, locked.size()}}));
    locked.read(0, 10);
    EXPECT_EQ(plain->reads, before + 1);  // the cached piece was dropped
    EXPECT_TRUE(locked.changedSinceRead().empty());
}

TEST(LockedBlobSourceTest, ProgressReportsPlainBytesOfWholeSealedPieces) {
    auto locked = std::make_shared<LockedBlobSource>(std::make_shared<MemorySource>(content(3 * MiB)),
                                                     FileSecrets::fresh());
    std::vector<ByteRange> reports;
    LockedBlobSource::PlainProgress progress(locked, [&](ByteRange r) { reports.push_back(r); });
    progress.sealedDone({0, 1000});
    EXPECT_TRUE(reports.empty());
    // Joined with the 1000 bytes reported before, this completes the first piece. Neither part
    // covers it alone.
    progress.sealedDone({1000, sealedPiece});
    EXPECT_EQ(reports, (std::vector<ByteRange>{{0, MiB}}));
    reports.clear();
    progress.sealedDone({2 * sealedPiece, locked->size()});
    // Each call reports all that is covered so far, not just what is new. The second piece is
    // missing, so two separate ranges come back.
    EXPECT_EQ(reports, (std::vector<ByteRange>{{0, MiB}, {2 * MiB, 3 * MiB}}));
}

TEST(LockedBlobSourceTest, OverAFileSealsItsBytesAndAMissingFileFails) {
    testing::TestFolder folder;
    testing::writeFile(folder / "plain", content(MiB + 3));
    const FileSecrets secrets = FileSecrets::fresh();
    LockedBlobSource locked(folder / "plain", secrets);
    EXPECT_EQ(locked.file(), folder / "plain");
    EXPECT_EQ(open(locked.read(0, locked.size()), MiB + 3, secrets), content(MiB + 3));
    // The missing file is noticed on construction, before any read.
    EXPECT_THROW(LockedBlobSource(folder / "missing", secrets), std::system_error);
}

}  // namespace
}  // namespace zarvo
