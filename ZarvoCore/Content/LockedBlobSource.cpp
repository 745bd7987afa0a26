/*
 * Presents a plain source as its sealed bytes, where every piece is followed by a 16 byte tag and
 * all offsets given to read are sealed offsets. A read finds the pieces it touches, and each comes
 * from a short list of recent ones or is read from the plain source and sealed. The range methods
 * translate between the two layouts, rounding outward for bytes that are needed and inward for
 * bytes that are finished. One mutex guards the recent pieces, and it is not held while reading or
 * sealing.
 */
#include "ZarvoCore/Content/LockedBlobSource.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Transfers/FileBlobSource.hpp"

#include <algorithm>
#include <stdexcept>

namespace zarvo {

namespace {

// Rounds up without computing a + b - 1, which could overflow.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
    return a <= 0 ? 0 : (a - 1) / b + 1;
}

std::int64_t sealedSizeOf(std::int64_t plainSize) {
    // An empty source still has one piece, made of the tag alone.
    if (plainSize <= 0) return 16;
    // For example, 1,048,577 plain bytes make two pieces, so the sealed size is 1,048,577 + 32 =
    // 1,048,609.
    return plainSize + 16 * ceilDiv(plainSize, LockedBlobSource::plainPiece);
}

}  // namespace

// Members are initialised in the order the class declares them, so both sizes are read before
// plain is moved from. Declaring plain_ ahead of them would break this.
LockedBlobSource::LockedBlobSource(std::shared_ptr<BlobSource> plain, FileSecrets secrets)
    : size_(sealedSizeOf(plain->size())),
      plainSize_(plain->size()),
      secrets_(std::move(secrets)),
      plain_(std::move(plain)) {
    plain_->willSeal();
}

LockedBlobSource::LockedBlobSource(const std::filesystem::path& file, FileSecrets secrets)
    : LockedBlobSource(std::make_shared<FileBlobSource>(file), std::move(secrets)) {}

std::int64_t LockedBlobSource::lastIndex() const {
    return plainSize_ <= 0 ? 0 : ceilDiv(plainSize_, plainPiece) - 1;
}

std::shared_ptr<const std::string> LockedBlobSource::sealedPieceAt(std::int64_t n) {
    {
        std::lock_guard guard(lock_);
        for (const auto& [index, piece] : recent_)
            if (index == n) return piece;
    }
    if (n < 0 || n > ZK::maxPieceIndex) throw DriveError(DriveError::Case::ioFailed);
    const std::int64_t plainStart = n * plainPiece;
    // Full pieces give plainPiece, the last one what is left, and an empty source 0.
    const std::int64_t want = std::max<std::int64_t>(0, std::min(plainSize_ - plainStart, plainPiece));
    std::string buffer = plain_->read(plainStart, want);
    // A short read means the source no longer matches the size taken at construction, and sealing
    // it would shift every later offset.
    if (static_cast<std::int64_t>(buffer.size()) != want) throw DriveError(DriveError::Case::ioFailed);
    // Sealed in place: the plain bytes' own buffer grows by the tag.
    buffer.resize(buffer.size() + 16);
    auto* data = reinterpret_cast<std::uint8_t*>(buffer.data());
    ZK::lockPieceInto(secrets_.key, secrets_.nonce, n, n == lastIndex(),
                      {data, static_cast<std::size_t>(want)}, {data, buffer.size()});
    auto sealed = std::make_shared<const std::string>(std::move(buffer));
    std::lock_guard guard(lock_);
    // Another thread may have sealed the same piece while the lock was free. Its copy is used, so
    // the list holds no piece twice.
    for (const auto& [index, piece] : recent_)
        if (index == n) return piece;
    // The oldest insertion goes, as a hit doesn't move a piece back. Readers still holding the
    // dropped piece keep it alive through their shared pointer.
    if (recent_.size() >= cachedPieces) recent_.erase(recent_.begin());
    recent_.emplace_back(n, sealed);
    return sealed;
}

std::string LockedBlobSource::read(std::int64_t offset, std::int64_t length) {
    if (offset < 0 || length < 0) throw std::invalid_argument("negative offset or length");
    // Comparing with size_ - offset avoids overflow in offset + length. An offset past the end
    // gives an end before it, and so an empty result.
    const std::int64_t end = length > size_ - offset ? size_ : offset + length;
    std::string out;
    if (end > offset) out.reserve(static_cast<std::size_t>(end - offset));
    while (offset < end) {
        const std::int64_t n = offset / sealedPiece;
        const auto piece = sealedPieceAt(n);
        // Sealed offset 1,048,600 falls in piece 1 at i = 8, because piece 0 takes up 1,048,592
        // bytes.
        const std::int64_t i = offset - n * sealedPiece;
        const std::int64_t stop =
            std::min<std::int64_t>(i + end - offset, static_cast<std::int64_t>(piece->size()));
        // Without progress the loop would never end.
        if (stop <= i) throw DriveError(DriveError::Case::ioFailed);
        out.append(*piece, static_cast<std::size_t>(i), static_cast<std::size_t>(stop - i));
        offset += stop - i;
    }
    return out;
}

// Rounds outward, since sealing one byte takes its whole plain piece. Sealed bytes 1,048,590 to
// 1,048,600 touch pieces 0 and 1, so the result is 0 to 2,097,152, cut to the plain size.
ByteRange LockedBlobSource::plainRange(std::int64_t offset, std::int64_t length) const {
    const std::int64_t end = length > size_ - offset ? size_ : offset + length;
    return ByteRange{std::min(offset / sealedPiece * plainPiece, plainSize_),
                     std::min(ceilDiv(end, sealedPiece) * plainPiece, plainSize_)};
}

void LockedBlobSource::waitReadable(std::int64_t offset, std::int64_t length, std::stop_token stop) {
    const ByteRange plain = plainRange(offset, length);
    plain_->waitReadable(plain.lower, plain.count(), std::move(stop));
}

std::vector<ByteRange> LockedBlobSource::changedSinceRead() {
    auto changed = plain_->changedSinceRead();
    if (changed.empty()) return {};
    {
        std::lock_guard guard(lock_);
        // Kept pieces were sealed from the old content, so a later read must seal them again.
        recent_.clear();
    }
    std::vector<ByteRange> out;
    out.reserve(changed.size());
    for (const auto& r : changed) {
        out.push_back({std::min(r.lower / plainPiece * sealedPiece, size_),
                       std::min(ceilDiv(r.upper, plainPiece) * sealedPiece, size_)});
    }
    return out;
}

// Rounds inward: a piece with even one sealed byte outside the range doesn't count.
ByteRange LockedBlobSource::plainBytesCovered(ByteRange sealed) const {
    const std::int64_t start = std::min(ceilDiv(sealed.lower, sealedPiece) * plainPiece, plainSize_);
    // The last piece may be short, so division would miss it. A range that reaches the sealed end
    // counts all pieces instead.
    const std::int64_t pieces = sealed.upper < size_
                                    ? sealed.upper / sealedPiece
                                    : (plainSize_ <= 0 ? 1 : ceilDiv(plainSize_, plainPiece));
    const std::int64_t stop = std::min(pieces * plainPiece, plainSize_);
    // A range inside one piece, such as 10 to 20, gives start 1,048,576 and stop 0. Raising stop
    // to start makes that an empty range.
    return ByteRange{start, std::max(start, stop)};
}

LockedBlobSource::PlainProgress::PlainProgress(std::shared_ptr<LockedBlobSource> source,
                                               std::function<void(ByteRange)> report)
    : source_(std::move(source)), report_(std::move(report)) {}

// Merging comes before translating because two reports may each hold half of a piece and complete
// it only together.
void LockedBlobSource::PlainProgress::sealedDone(ByteRange sealed) {
    std::vector<ByteRange> merged;
    {
        std::lock_guard guard(lock_);
        done_.push_back(sealed);
        std::sort(done_.begin(), done_.end(),
                  [](const ByteRange& a, const ByteRange& b) { return a.lower < b.lower; });
        for (const auto& r : done_) {
            // Touching ranges join too, not just overlapping ones.
            if (!merged.empty() && r.lower <= merged.back().upper) {
                merged.back().upper = std::max(merged.back().upper, r.upper);
            } else {
                merged.push_back(r);
            }
        }
        done_ = merged;
    }
    // The callback runs on a local copy without the lock, so it may take its time or report again,
    // and calls from several threads may overlap.
    for (const auto& r : merged) {
        const ByteRange plain = source_->plainBytesCovered(r);
        if (!plain.isEmpty()) report_(plain);
    }
}

}  // namespace zarvo
