// Stopped uploads waiting in Downloads: their size kept current, the ones the drive already holds
// deleted, and the rest put back into the drive one at a time on request, each watched until the
// drive reports it uploaded.

#include "Tandry/AppModel/AppModel.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "ZarvoCore/Transfers/StoppedLeftovers.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"

#include <future>

namespace zarvo {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Shared by the callbacks of one put-back run. The list is fixed when the run starts, and `next`
// is both the index of the item in hand and the number already dealt with, failures included.
struct AppModel::PutBackRun {
    std::vector<StoppedLeftovers::Leftover> leftovers;
    std::size_t next = 0;
    int failures = 0;
};

// The drive's status rules; whether the file is there is for the caller to check off the main
// thread.
bool AppModel::isInCloud(const std::string& path, Date since) const {
    // Each unmet condition answers false, so doubt counts as not uploaded. Being absent from the
    // pending list means something only if the status was written after `since`; an older one may
    // predate the file. Callers that pass `Date::min()` waive that age test but still need a
    // status.
    if (driveStatus.get().kind != DriveStatus::Kind::mounted) return false;
    if (StoppedUploads::load().paths.count(path)) return false;
    if (!statusReader_ || !statusReader_->last()) return false;
    const auto written = statusReader_->lastWritten();
    if (!written || !(*written > since)) return false;
    const auto& status = *statusReader_->last();
    if (status.pendingUploads > 999) return false;
    for (const auto& p : status.pendingPaths)
        if (p == path) return false;
    return true;
}

void AppModel::checkLeftovers(Done done) {
    auto finish = [done] {
        if (done) done();
    };
    if (puttingBack.get() || scanningLeftovers_ || driveStatus.get().kind != DriveStatus::Kind::mounted)
        return finish();
    // Noted at the start rather than the end, so the periodic check in `afterStatusRead` measures
    // its interval from here even if the scan fails.
    lastLeftoverCheck_ = clock_.continuousNow();
    offMain([folder = leftoversFolder()] { return StoppedLeftovers::scan(folder); },
            [this, finish](std::optional<std::vector<StoppedLeftovers::Leftover>> found, std::exception_ptr) {
                if (!found) return finish();
                // `isInCloud` reads the model's state and so runs here, between the two worker
                // steps. The second worker gets only the resulting set of paths and needs nothing
                // from the model.
                std::set<std::string> inCloud;
                for (const auto& l : *found)
                    if (isInCloud(l.path, Date::min())) inCloud.insert(l.path);
                offMain(
                    [leftovers = std::move(*found), inCloud, root = driveRoot(), folder = leftoversFolder()] {
                        std::vector<StoppedLeftovers::Leftover> left;
                        for (const auto& l : leftovers) {
                            // Deleted only when the drive holds the same bytes.
                            if (!StoppedLeftovers::removeIfAlreadyIn(
                                    l, root, [&](const std::string& p) { return inCloud.count(p) > 0; }))
                                left.push_back(l);
                        }
                        StoppedLeftovers::removeEmptyFolders(folder);
                        return StoppedLeftovers::totalBytes(left);
                    },
                    [this, finish](std::optional<std::int64_t> total, std::exception_ptr) {
                        if (total) leftoverBytes.set(*total);
                        finish();
                    });
            });
}

void AppModel::putBackLeftovers(Done done) {
    auto finish = [done] {
        if (done) done();
    };
    if (puttingBack.get() || scanningLeftovers_ || driveStatus.get().kind != DriveStatus::Kind::mounted)
        return finish();
    // Single flight from here on, while the folder is scanned.
    scanningLeftovers_ = true;
    // The flag raised above covers the scan, and `puttingBack` takes over in the same callback
    // that lowers it, so no second run or leftovers check can slip in between.
    offMain([folder = leftoversFolder()] { return StoppedLeftovers::scan(folder); },
            [this, finish](std::optional<std::vector<StoppedLeftovers::Leftover>> found, std::exception_ptr) {
                scanningLeftovers_ = false;
                if (!found || found->empty()) {
                    leftoverBytes.set(0);
                    return finish();
                }
                auto run = std::make_shared<PutBackRun>();
                run->leftovers = std::move(*found);
                puttingBack.set(PutBack{0, static_cast<int>(run->leftovers.size())});
                putBackNext(run, finish);
            });
}

// Handles one item and calls itself from the completion callback, so the items go strictly one
// after another. For three leftovers the progress runs 0, 1, 2, 3 of 3, and the call that finds
// `next` at 3 cleans up and ends the run.
void AppModel::putBackNext(std::shared_ptr<PutBackRun> run, Done done) {
    const int total = static_cast<int>(run->leftovers.size());
    if (run->next >= run->leftovers.size()) {
        offMain(
            [folder = leftoversFolder()] {
                StoppedLeftovers::removeEmptyFolders(folder);
                return true;
            },
            [this, run, done](std::optional<bool>, std::exception_ptr) {
                puttingBack.set(std::nullopt);
                showAddMessage(run->failures == 0 ? backText : notBackText, 8s);
                if (done) done();
            });
        return;
    }
    const auto leftover = run->leftovers[run->next];
    // Taken before the copy starts, so that a status written earlier can't vouch for the file that
    // is about to be put back.
    const Date since = clock_.now();
    const bool alreadyIn = isInCloud(leftover.path, Date::min());
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto mailbox = mailbox_;
    // Asked on the worker, answered on the main thread; a model that is gone answers with a
    // broken promise, which ends the wait.
    StoppedLeftovers::IsUploaded isUploaded = [weak, mailbox, since, root = driveRoot()](
                                                  const std::string& path, std::stop_token) {
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        // The worker blocks on the future until the main thread has run this, so `isUploaded` must
        // never be called on the main thread: it would wait for itself.
        mailbox->post([weak, answer = std::move(answer), path, since]() mutable {
            auto self = weak.lock();
            if (!self) return;
            try {
                // `isInCloud` would merely answer false for a stopped path, and the wait would go
                // on. Throwing passes through the future to the worker and ends the wait for this
                // item.
                if (StoppedUploads::load().paths.count(path)) throw CancellationError();  // stopped again
                if (self->driveStatus.get().kind != DriveStatus::Kind::mounted) throw CancellationError();
                // The extra second asks for a status clearly later than the start: for a start at
                // 10:00:00, one written at 10:00:01 is still refused and one written at 10:00:02
                // will do.
                answer->set_value(self->isInCloud(path, since + 1s));
            } catch (...) {
                answer->set_exception(std::current_exception());
            }
        });
        if (!future.get()) return false;
        // The drive's word isn't enough; the file must also be there. That look happens here, on
        // the worker, because it touches the volume.
        std::error_code ec;
        return fs::exists(root / path, ec);
    };
    offMain(
        [leftover, alreadyIn, isUploaded, root = driveRoot(), device = options_.deviceName,
         poll = options_.putBackPoll, folder = leftoversFolder()] {
            // Empty means success, `-` means the item was cancelled or the model went away, and
            // other text is an error to report. The callback counts the last two as failures but
            // reports only the real error text.
            std::string failure;
            try {
                StoppedLeftovers::putBack(
                    leftover, root, device.empty() ? std::string("Computer") : device,
                    [alreadyIn, &root](const std::string& p) {
                        std::error_code ec;
                        return alreadyIn && fs::exists(root / p, ec);
                    },
                    isUploaded, poll);
            } catch (const CancellationError&) {
                failure = "-";
            } catch (const std::future_error&) {
                failure = "-";
            } catch (const std::exception& e) {
                failure = std::string("put back stopped upload: ") + e.what();
            }
            // The folder is scanned again after each item, failed ones included, so the size shown
            // follows what is really left on disk.
            return std::pair<std::string, std::int64_t>(
                failure, StoppedLeftovers::totalBytes(StoppedLeftovers::scan(folder)));
        },
        [this, run, total, done](std::optional<std::pair<std::string, std::int64_t>> outcome,
                                 std::exception_ptr) {
            if (!outcome || !outcome->first.empty()) {
                ++run->failures;
                if (outcome && outcome->first != "-") report(outcome->first);
            }
            ++run->next;
            puttingBack.set(PutBack{static_cast<int>(run->next), total});
            if (outcome) leftoverBytes.set(outcome->second);
            putBackNext(run, done);
        });
}

}  // namespace zarvo
