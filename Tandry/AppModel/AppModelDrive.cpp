// The drive's side of the model: its status from the container, sign-out and the local reset,
// and keeping it connected.

#include "Tandry/AppModel/AppModel.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/FileList/KeepList.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"

#include <sys/stat.h>
#include <time.h>
#include <thread>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

log::Logger& driveLog() {
    return log::logger("Drive");
}

// Seconds and nanoseconds are summed before the cast, so the fraction survives as far as Date can
// hold it. fileClockNow converts the same way, which lets confirmStopped compare the two directly.
Date modified(const files::FileStatus& status) {
    return Date(std::chrono::duration_cast<Date::duration>(
        std::chrono::seconds(status.modifiedSeconds) + std::chrono::nanoseconds(status.modifiedNanoseconds)));
}

}  // namespace

// Now as the kernel stamps file changes (its coarse clock), so that a file written after this
// moment never reads as older than it.
Date AppModel::fileClockNow() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(t.tv_sec) +
                                                           std::chrono::nanoseconds(t.tv_nsec)));
}

namespace {

// Rethrowing is the only way to reach the message inside an exception_ptr. The pointer must not be
// null, so call this only where the off-main result came back empty.
std::string what(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// ---- Status ----

std::int64_t AppModel::pendingStops(Date now) const {
    // Counts only stops more than 10 seconds old: at 100 s, one made at 85 s counts and one made
    // at 90 s does not. signOut therefore checks for younger stops separately.
    std::int64_t count = 0;
    for (const auto& [path, at] : StoppedUploads::load().paths) {
        if (at < now - 10s) ++count;
    }
    return count;
}

// The follow-up step runs even when the file was unchanged or absent.
void AppModel::readStatus() {
    readStatusFile();
    afterStatusRead();
}

void AppModel::readStatusFile() {
    // One metadata read when the drive has not rewritten the file.
    if (!statusReader_) statusReader_.emplace(options_.statusFile);
    if (auto decoded = statusReader_->readIfChanged()) {
        ++statusDecodes_;
        // Stops the drive has not finished yet still count as uploads in progress.
        if (decoded->pendingUploads == 0) decoded->pendingUploads = pendingStops(clock_.now());
        sync.set(std::move(*decoded));
        // Marks sync as holding what this reader decoded. The unchanged-file path below relies on
        // it, and whoever makes the reader forget clears it too.
        syncFromDecoded_ = true;
        return;
    }
    // An unchanged file can still mean a changed count, because stops age. With 0 uploads in the
    // file and one stop 5 seconds old the count is 0; six seconds later it is 1 and sync has to
    // follow.
    const auto& last = statusReader_->last();
    if (!last) return;
    std::int64_t pending = last->pendingUploads;
    if (pending == 0) pending = pendingStops(clock_.now());
    // Nothing new: no copy of the whole status either.
    if (syncFromDecoded_ && sync.get().pendingUploads == pending) return;
    drivestatus::Status status = *last;
    status.pendingUploads = pending;
    sync.set(std::move(status));
    syncFromDecoded_ = true;
}

// ---- Sign-out ----

void AppModel::signOut(Done done) {
    // A second call during a running sign-out completes at once; it does not wait for the first or
    // learn its outcome.
    if (signingOut_) {
        if (done) done();
        return;
    }
    readStatus();
    const auto& s = sync.get();
    std::optional<std::string> refusal;
    // The first reason that applies is the one shown. A stop made 3 seconds ago is not yet in
    // pendingUploads, so it falls through to the check of the stopped paths and still blocks the
    // sign-out.
    if (s.pendingUploads != 0) {
        refusal = stillUploadingText(s.pendingUploads);
    } else if (!StoppedUploads::load().paths.empty()) {
        refusal = stillMovingText;
    } else if (s.pendingChanges != 0) {
        refusal = stillSavingText;
    }
    if (refusal) {
        errorMessage.set(std::move(refusal));
        if (done) done();
        return;
    }
    // From here each way out must clear both flags. Those that keep the account must also bring
    // the loops back, either directly or through refuseAfterStop.
    signingOut_ = true;
    isBusy.set(true);
    stopLoops();
    Drive& drive = drive_;
    const auto limit = options_.unmountLimit;
    // Taken before the unmount begins, so a status written at any point during it counts as new.
    const Date started = fileClockNow();
    offMain(
        [&drive, limit] {
            drive.unmount(limit);
            return true;
        },
        [this, done, started](std::optional<bool> ok, std::exception_ptr error) {
            // An empty result means the unmount threw. Nothing local has been removed yet, so the
            // session simply goes on.
            if (!ok) {
                errorMessage.set(what(error));
                signingOut_ = false;
                isBusy.set(false);
                startLoops();
                if (done) done();
                return;
            }
            driveStatus.set(DriveStatus{});
            // What the drive said before it stopped may be seconds old: only the status it wrote
            // once stopped decides whether its folder may go.
            confirmStopped(started, [this, done](std::optional<drivestatus::Status> status) {
                // The same checks in the same order, but on the count exactly as the drive wrote
                // it, without aged stops added. A leftover stop of any age thus gives the moving
                // text here, not the uploading one.
                std::optional<std::string> refusal;
                if (!status) {
                    refusal = unconfirmedText;
                } else if (status->pendingUploads != 0) {
                    refusal = stillUploadingText(status->pendingUploads);
                } else if (!StoppedUploads::load().paths.empty()) {
                    refusal = stillMovingText;
                } else if (status->pendingChanges != 0) {
                    refusal = stillSavingText;
                }
                if (refusal) {
                    signingOut_ = false;
                    isBusy.set(false);
                    refuseAfterStop(*refusal);
                    if (done) done();
                    return;
                }
                Service& service = service_;
                offMain(
                    [&service] {
                        service.logout();
                        return true;
                    },
                    [this, done](std::optional<bool>, std::exception_ptr) {
                        // Runs whether or not logout threw: a failed call to the service does not
                        // keep the account's data on this machine.
                        resetLocalState();
                        signingOut_ = false;
                        isBusy.set(false);
                        if (done) done();
                    });
            });
        });
}

// Polls off the main thread until the drive is down and its status file is new enough, then hands
// that status to the callback. It passes nullopt if time runs out, the read yields nothing or the
// work throws, so the callback must treat nullopt as unconfirmed.
void AppModel::confirmStopped(Date unmountStarted,
                              std::function<void(std::optional<drivestatus::Status>)> then) {
    Drive& drive = drive_;
    Clock& clock = clock_;
    const auto file = options_.statusFile;
    const auto wait = options_.stoppedStatusWait;
    const auto poll = options_.stoppedStatusPoll;
    offMain(
        [&drive, &clock, file, wait, poll, unmountStarted] {
            const auto deadline = std::chrono::steady_clock::now() + wait;
            for (;;) {
                // The process is checked before the file, so a status written while the drive was
                // still running is not taken as its last word.
                if (!drive.driveRunning()) {
                    auto stat = files::tryFileStatus(file);
                    // Equality passes because the coarse clock can give the start and a later
                    // write the same stamp.
                    if (stat && modified(*stat) >= unmountStarted) return drivestatus::read(file);
                }
                // Tested after the attempt, so even a wait of zero gets one look. The steady clock
                // keeps the limit unaffected by changes to the system time.
                if (std::chrono::steady_clock::now() >= deadline) return std::optional<drivestatus::Status>();
                std::this_thread::sleep_for(poll);
            }
            (void)clock;
        },
        [then](std::optional<std::optional<drivestatus::Status>> status, std::exception_ptr) {
            // The outer optional says whether the work finished, the inner one whether it found a
            // status; both empty cases become nullopt.
            then(status ? *status : std::nullopt);
        });
}

// Undoes a stop that had already succeeded: the drive is unmounted by now, so a signed-in user
// needs it connected again as well as the message.
void AppModel::refuseAfterStop(std::string message) {
    errorMessage.set(std::move(message));
    // Without forgetting, readStatus could treat the file as already seen and leave sync as it was
    // before the stop.
    if (statusReader_) statusReader_->forget();
    syncFromDecoded_ = false;
    readStatus();
    if (phase.get() == Phase::signedIn) {
        connect();
        startLoops();
    }
}

void AppModel::resetLocalState() {
    writeToken([](TokenStore& tokens) { tokens.clear(); });
    const fs::path drive = SharedContainer::driveDirectory();
    const fs::path aside = SharedContainer::newSignedOutDirectory();
    // Paths are captured by value because the job may outlive this call. Renaming first frees the
    // drive's folder name quickly, while deleting a large tree can take long.
    executor_.background([drive, aside] {
        std::error_code ec;
        if (!fs::exists(drive, ec)) return;
        fs::rename(drive, aside, ec);
        // The path is chosen from the rename's result before remove_all reuses ec: the set-aside
        // folder if the move worked, otherwise the original in place.
        fs::remove_all(ec ? drive : aside, ec);
    });
    files::removeIfPresent(options_.statusFile);
    SharedContainer::setLastUserID(std::nullopt);
    KeepList{}.save();
    StoppedUploads{}.save();
    ejectedByUser_ = false;
    mountedSince_.reset();
    lastOutdatedTry_.reset();
    if (statusReader_) statusReader_->forget();
    syncFromDecoded_ = false;
    devices_->use(nullptr);
    if (privacy_) privacy_->reset();
    account.set(std::nullopt);
    webUploads.set({});
    sync.set(drivestatus::Status{});
    // What this account dropped and stopped goes with it.
    ++stopGeneration_;
    stopNotice.set(std::nullopt);
    ++addMessageGeneration_;
    addMessage.set(std::nullopt);
    arriving.set({});
    droppedOriginals.set({});
    uploadStatus.set(drivestatus::Status{});
    uploads.set(UploadBatch{});
    driveProblem.set(std::nullopt);
    driveStatus.set(DriveStatus{});
    // Set last, so whatever reacts to the signed-out phase finds the state above already cleared.
    // The folder removal may still be running.
    phase.set(Phase::signedOut);
}

// ---- Connection ----

void AppModel::connect(Done done) {
    // Calls made during a mount join it: three calls in a row cause one mount and three
    // completions.
    if (done) connectWaiters_.push_back(std::move(done));
    if (connecting_) return;
    connecting_ = true;
    mount([this] {
        connecting_ = false;
        // The list is moved out, with connecting_ already false, before any waiter runs. A waiter
        // may then call connect again and start a new mount without disturbing this loop.
        auto waiters = std::move(connectWaiters_);
        connectWaiters_.clear();
        for (auto& w : waiters) w();
    });
}

void AppModel::connectIfReady(Done done) {
    // Private files stay away until the recovery key is given (or the user put that off).
    const auto& current = account.get();
    if (privacy_ && current && current->privateFiles == PrivateFiles::on) {
        const auto& dismissed = privacy_->dismissed.get();
        const bool putOff = dismissed && dismissed->kind == PrivacyStep::Kind::unlock;
        // A dismissed unlock step holds the drive back just like one still showing; putting it off
        // is not consent to connect without the key.
        if (privacy_->step.get().kind == PrivacyStep::Kind::unlock || putOff) {
            if (driveStatus.get().kind == DriveStatus::Kind::unmounted)
                report(std::string("connect: waits for the recovery key") +
                       (putOff ? " (put off with Not Now)" : ""));
            // Completion here does not mean connected; callers have to look at driveStatus for
            // that.
            if (done) done();
            return;
        }
    }
    connect(std::move(done));
}

// Checks the setup first and attempts a mount only if the drive is plainly unmounted. Unlike
// connect, it needs a non-empty done and must call it on each path, or connecting_ would stay true
// and block later connects.
void AppModel::mount(Done done) {
    offMain([this] { return drive_.checkSetup(); },
            [this, done](std::optional<DriveStatus> result, std::exception_ptr error) {
                DriveStatus s = result ? *result : DriveStatus{DriveStatus::Kind::failed, what(error)};
                const auto now = clock_.continuousNow();
                if (s.kind == DriveStatus::Kind::mounted) {
                    driveProblem.set(std::nullopt);
                    // Kept if already set, so repeated checks do not restart the age that the
                    // eject and outdated-version rules measure.
                    if (!mountedSince_) mountedSince_ = now;
                    ejectedByUser_ = false;
                    if (driveStatus.set(s)) afterMount();
                    done();
                    return;
                }
                if (s.kind == DriveStatus::Kind::needsMacUpdate) {
                    if (driveStatus.get().kind != DriveStatus::Kind::needsMacUpdate)
                        report("mount: needs a newer system");
                    mountedSince_.reset();
                    driveStatus.set(s);
                    done();
                    return;
                }
                // Must be read before the reset below. With no known mount time it is true, so a
                // drive never seen mounted is not mistaken for an ejected one.
                const bool recentlyMounted = !mountedSince_ || now - *mountedSince_ < 10s;
                mountedSince_.reset();
                // Asked on every pass that gets this far, not inside the condition, where
                // short-circuiting would sometimes skip the call.
                const bool ejectRequested = ejectWatcher_.wasEjectRequested(now);
                // A drive mounted 4 seconds ago is mounted again even if an eject was requested;
                // one mounted 45 seconds ago with a request is left ejected. Once ejectedByUser_
                // is set it suffices by itself on later checks, until a mounted result or the
                // local reset clears it.
                if (s.kind == DriveStatus::Kind::unmounted &&
                    (ejectedByUser_ || (!recentlyMounted && ejectRequested))) {
                    ejectedByUser_ = true;
                    driveStatus.set(DriveStatus{DriveStatus::Kind::ejected, {}});
                    done();
                    return;
                }
                if (s.kind != DriveStatus::Kind::unmounted) {
                    driveStatus.set(s);
                    done();
                    return;
                }
                // A restart notice stays up during the new attempt and is replaced only by that
                // attempt's outcome.
                if (driveStatus.get().kind != DriveStatus::Kind::needsRestart) driveStatus.set(DriveStatus{});
                mountAttempt(done);
            });
}

void AppModel::mountAttempt(Done done) {
    offMain(
        [this] {
            drive_.mount();
            return true;
        },
        [this, done](std::optional<bool> ok, std::exception_ptr error) {
            if (ok) {
                // Overwritten unconditionally, unlike in mount, because this is a new mount and
                // its age starts now.
                mountedSince_ = clock_.continuousNow();
                driveProblem.set(std::nullopt);
                if (driveStatus.set(DriveStatus{DriveStatus::Kind::mounted, {}})) afterMount();
                done();
                return;
            }
            try {
                std::rethrow_exception(error);
            } catch (const DriveSetupError& e) {
                // The status carries a general text; the detailed message goes to the log, the
                // report and the explanation in driveProblem.
                driveStatus.set(e.needsRestart ? DriveStatus{DriveStatus::Kind::needsRestart, {}}
                                               : DriveStatus{DriveStatus::Kind::failed, mountFailedText});
                std::string message = "mount: ";
                message += e.unreachable ? "helper unreachable" : e.timedOut ? "timed out" : "mount failed";
                if (e.needsRestart) message += " (needs a restart)";
                driveLog().error("{}: {}", message, e.message);
                report(message, e.message);
                const auto fuse =
                    options_.fuseCheck ? options_.fuseCheck() : DriveController::FuseCheck::here();
                driveProblem.set(DriveController::explainFailure(e.message, fuse));
            } catch (const std::exception& e) {
                driveStatus.set(DriveStatus{DriveStatus::Kind::failed, e.what()});
                report(std::string("mount: ") + e.what());
            } catch (...) {
                driveStatus.set(DriveStatus{DriveStatus::Kind::failed, mountFailedText});
            }
            // Reached after each kind of failure, so the result is told through driveStatus, not
            // through done.
            done();
        });
}

// Reconnects a mounted drive whose version differs from the app's, but only when it is idle. Each
// early return still completes the caller.
void AppModel::checkOutdatedDrive(Done done) {
    auto finish = [done] {
        if (done) done();
    };
    const auto now = clock_.continuousNow();
    if (driveStatus.get().kind != DriveStatus::Kind::mounted) return finish();
    if (!mountedSince_ || now - *mountedSince_ < 60s) return finish();
    const auto& s = sync.get();
    // A status without a version counts as outdated.
    if (s.driveVersion && *s.driveVersion == options_.appVersion) return finish();
    if (s.pendingUploads != 0 || s.pendingChanges != 0) return finish();
    // Nothing in flight: no run of uploads still showing, and no stop whose undo may still come
    // (an unmount now would take the drive away under it).
    const auto& batch = uploads.get();
    if (batch.status.pendingUploads > 0 || batch.showsDone || stopNotice.get()) return finish();
    // Stamped before the work, so failed tries count too: after one at 1000 s, a call at 1200 s is
    // skipped and one at 1300 s may go ahead.
    if (lastOutdatedTry_ && now - *lastOutdatedTry_ < 300s) return finish();
    lastOutdatedTry_ = now;
    driveLog().info("the drive runs another version; connecting it again");
    Drive& drive = drive_;
    const auto limit = options_.unmountLimit;
    offMain(
        [&drive, limit] {
            drive.unmount(limit);
            return true;
        },
        [this, finish](std::optional<bool> ok, std::exception_ptr) {
            // If the unmount failed, driveStatus is left at mounted and the next try waits out the
            // interval.
            if (!ok) return finish();
            driveStatus.set(DriveStatus{});
            (void)ejectWatcher_.wasEjectRequested(clock_.continuousNow());
            offMain(
                [this] {
                    drive_.endStaleExtensionProcesses();
                    return true;
                },
                [this, finish](std::optional<bool>, std::exception_ptr) {
                    // With no mount time, mount treats the drive as recently mounted, so this
                    // deliberate unmount is not taken for a user's eject. Passing finish on delays
                    // completion until the new connection attempt ends.
                    mountedSince_.reset();
                    connect(finish);
                });
        });
}

}  // namespace zarvo
