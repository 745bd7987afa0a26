/*
 * Follows a run of uploads across successive status snapshots and derives its progress, time left
 * and closing done moment. update must see the snapshots in order, since it compares the previous
 * pending count and finished list with the new ones to find where a run starts and ends. The other
 * methods compute from the state it leaves behind.
 */
#include "Tandry/UploadBatch/UploadBatch.hpp"

#include "Tandry/UploadBatch/ByteProgressText.hpp"
#include "ZarvoCore/API/WebUpload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zarvo {

using namespace std::chrono_literals;

namespace {

std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Addition overflows only when both operands have the same sign, so the sign of b tells which
    // limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::string UploadBatch::key(const drivestatus::FinishedUpload& upload) {
    const double seconds = std::chrono::duration<double>(upload.at.time_since_epoch()).count();
    // fmt writes the shortest text that reads back to the same double.
    return upload.file.path + "|" + fmt::format("{}", seconds);
}

void UploadBatch::start(const std::vector<drivestatus::FinishedUpload>& finished, Date now) {
    // The start is set back a second so that an upload finished just before this update still
    // counts.
    startedAt = now - 1s;
    doneAt.reset();
    showsDone = false;
    doneCount = 0;
    doneBytes = 0;
    lastDone.reset();
    counted.clear();
    // Uploads already listed before the run are marked as counted, so the earlier start time
    // cannot bring them in.
    for (const auto& f : finished) counted.insert(key(f));
}

void UploadBatch::update(const drivestatus::Status& next, Date now) {
    const std::int64_t oldPending = status.pendingUploads;
    // The old list decides what a new run leaves uncounted.
    std::vector<drivestatus::FinishedUpload> oldFinished = std::move(status.finished);
    status = next;

    // A run begins when uploads are pending and none is active, or when the last one has ended,
    // even if its done moment still shows.
    if (status.pendingUploads >= 1 && (!startedAt || doneAt)) start(oldFinished, now);

    if (startedAt) {
        for (const auto& f : status.finished) {
            if (f.at < *startedAt) continue;
            // The finished list can repeat entries between snapshots; insert fails for a known
            // key, so each upload adds to the totals once.
            if (!counted.insert(key(f)).second) continue;
            ++doneCount;
            doneBytes = saturatingSum(doneBytes, f.file.size);
            if (!lastDone || f.at >= lastDone->at) lastDone = f;
        }
    }

    // The run ends when the pending count drops to zero. If nothing was counted, it is forgotten
    // without a done moment.
    if (status.pendingUploads == 0 && oldPending >= 1 && startedAt) {
        if (doneCount != 0) {
            doneAt = now;
        } else {
            startedAt.reset();
        }
    }

    // Worked out only here, so the done moment ends with the first update after it has passed.
    showsDone = doneAt && now < *doneAt + doneMoment;
}

std::int64_t UploadBatch::sent() const {
    return saturatingSum(doneBytes, status.currentSent);
}

std::int64_t UploadBatch::total() const {
    return saturatingSum(sent(), status.bytesLeft);
}

double UploadBatch::fraction() const {
    if (status.pendingUploads < 1) return showsDone ? 1 : 0;
    const auto all = total();
    if (all < 1) return 0;
    // With 10 bytes done, 2 sent of the current file and 8 left, this is 12 / 20 = 0.6.
    return std::min(static_cast<double>(sent()) / static_cast<double>(all), 1.0);
}

std::string UploadBatch::timeLeft(Date now) const {
    const auto sentBytes = sent();
    if (startedAt) {
        const double seconds = std::chrono::duration<double>(now - *startedAt).count();
        // The run's average is used once it has 10 seconds behind it: 10 MB sent in 20 s with 30
        // MB left gives 60 s. Until then the reported speed serves, if above 1024 bytes per
        // second. The check on sentBytes also prevents a division by zero.
        if (seconds >= 10 && sentBytes > 0)
            return UploadWords::timeLeft(static_cast<double>(status.bytesLeft) /
                                         (static_cast<double>(sentBytes) / seconds));
    }
    if (status.bytesPerSecond > 1024)
        return UploadWords::timeLeft(static_cast<double>(status.bytesLeft) / status.bytesPerSecond);
    return UploadWords::timeLeft(std::nullopt);
}

std::string UploadBatch::progressText(Date now) const {
    const std::string bytes = byteProgressText(sent(), total());
    if (status.offline) return "Offline \u00b7 " + bytes;
    return bytes + " \u00b7 " + timeLeft(now);
}

}  // namespace zarvo
