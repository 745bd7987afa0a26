/*
 * Signs the user in and, while signed in, polls to keep the account, the drive's connection and
 * the shown status current. A stored token found at start, or a browser sign-in that ends well,
 * leads to a refresh and then to the loop. A refresh asks for the account and the web uploads,
 * connects the drive, reads its status and checks for an outdated drive, each step started by the
 * end of the one before. Callbacks compare loopGeneration_ or signInAttempt_ with the number they
 * captured, and do nothing when it is old. Switching accounts first unmounts the old drive and
 * confirms that nothing waits in it.
 */
#include "Tandry/AppModel/AppModel.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/FileList/KeepList.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ReportQueue.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace zarvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Counted in bytes, since firstCharacters cuts by bytes.
constexpr std::size_t reportDetailsLimit = 6000;

log::Logger& appLog() {
    return log::logger("App");
}

// Rethrows to get at the message, so `error` must not be null: rethrowing a null exception_ptr is
// undefined.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Cuts to at most `count` bytes without splitting a UTF-8 character: it steps back while the first
// byte left out is a continuation byte (10xxxxxx). For "aé" (61 c3 a9) and a count of 2, a9 is
// such a byte, so the count drops to 1 and the result is "a".
std::string firstCharacters(const std::string& text, std::size_t count) {
    if (text.size() <= count) return text;
    while (count > 0 && (static_cast<unsigned char>(text[count]) & 0xc0) == 0x80) --count;
    return text.substr(0, count);
}

}  // namespace

std::string AppModel::stillUploadingText(std::int64_t count) {
    const std::string files = count == 1 ? std::string("1 file") : std::to_string(count) + " files";
    return "Tandry is still uploading " + files + ". Please wait until it\u2019s done, then sign out.";
}

std::shared_ptr<AppModel> AppModel::make(MainExecutor& executor, Service& service, Drive& drive, Shell& shell,
                                         Options options) {
    // The constructor is private, so make_shared can't reach it. makePrivacy() follows as a second
    // step because weak_from_this() stays empty until a shared_ptr owns the model, and offMain
    // depends on it.
    auto model = std::shared_ptr<AppModel>(new AppModel(executor, service, drive, shell, std::move(options)));
    model->makePrivacy();
    return model;
}

// clock_ is chosen from options_, as the parameter has been moved from by then. This relies on
// options_ being declared before clock_ in the class.
AppModel::AppModel(MainExecutor& executor, Service& service, Drive& drive, Shell& shell, Options options)
    : executor_(executor),
      service_(service),
      drive_(drive),
      shell_(shell),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : Clock::system()),
      devices_(DeviceRequests::make(executor)) {
    // The empty deleter makes this a borrowed pointer: the shared store is a singleton that the
    // model must not delete. The default file manager below is held the same way.
    if (!options_.tokens)
        options_.tokens = std::shared_ptr<TokenStore>(&TokenStore::shared(), [](TokenStore*) {});
    if (options_.statusFile.empty()) options_.statusFile = SharedContainer::statusFile();
    if (options_.appVersion.empty()) options_.appVersion = DiagnosticReport::programVersion();
    if (!options_.fileManager)
        options_.fileManager =
            std::shared_ptr<AddToZarvo::FileManager>(&AddToZarvo::defaultFileManager(), [](auto*) {});
    uploadsPausedUntil.set(UploadSettings::load().pausedUntil);
    openMailbox();
}

AppModel::~AppModel() {
    // Closed first, so that threads which outlive the model can no longer post to it.
    closeMailbox();
    if (folderRefresh_.joinable()) {
        // The stop request ends the thread's pause at once, but join() still waits for a
        // refreshFolders() call under way. After it, that thread no longer touches the drive.
        folderRefresh_.request_stop();
        folderRefresh_.join();
    }
}

void AppModel::report(std::string message, std::optional<std::string> details) {
    if (details) details = firstCharacters(*details, reportDetailsLimit);
    fileReport(DiagnosticReport(DiagnosticReport::Kind::error, DiagnosticReport::Source::app,
                                std::move(message), std::move(details), clock_.now()));
}

void AppModel::writeToken(std::function<void(TokenStore&)> write,
                          std::function<void(bool ok, std::exception_ptr error)> then) {
    // The job holds these shared pointers and not the model, so a write already queued still
    // reaches the store after the model is gone; only its `then` is dropped.
    auto writes = tokenWrites_;
    auto tokens = options_.tokens;
    auto mailbox = mailbox_;
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto job = [tokens, mailbox, weak, write = std::move(write), then = std::move(then)] {
        std::exception_ptr error;
        try {
            write(*tokens);
        } catch (...) {
            error = std::current_exception();
        }
        if (!then) return;
        mailbox->post([weak, then, error] {
            // The mailbox may accept the post just before the model goes, so the model is checked
            // again when the post runs.
            if (auto self = weak.lock()) then(error == nullptr, error);
        });
    };
    std::lock_guard g(writes->lock);
    writes->waiting.push_back(std::move(job));
    // The active runner will find the new job: it looks at the queue under this same lock before
    // it ends.
    if (writes->running) return;
    writes->running = true;
    // One runner at a time takes the writes in order.
    executor_.background([writes] {
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard g(writes->lock);
                if (writes->waiting.empty()) {
                    // Cleared under the lock that saw the queue empty. Were it cleared after
                    // unlocking, a job added in between would see a runner that is about to end
                    // and would stay in the queue.
                    writes->running = false;
                    return;
                }
                next = std::move(writes->waiting.front());
                writes->waiting.pop_front();
            }
            // Runs with the lock released, so the main thread can queue another write while a slow
            // keyring holds this one up.
            next();
        }
    });
}

void AppModel::fileReport(const DiagnosticReport& r) {
    if (!shell_.sendsErrorReports()) return;
    if (options_.report) {
        options_.report(r);
    } else {
        ErrorReporter::shared().report(r);
    }
}

bool AppModel::needsAttention() const {
    if (phase.get() == Phase::signedOut) return true;
    if (needsAppUpdate.get()) return true;
    switch (driveStatus.get().kind) {
        case DriveStatus::Kind::needsHelperApproval:
        case DriveStatus::Kind::needsExtension:
        case DriveStatus::Kind::needsMacUpdate:
            return true;
        default:
            break;
    }
    // A step the user dismissed still counts, so the app keeps asking for attention until privacy
    // setup is finished.
    if (phase.get() == Phase::signedIn && privacy_ &&
        (privacy_->step.get().kind != PrivacyStep::Kind::none || privacy_->dismissed.get()))
        return true;
    return false;
}

// ---- Start and loops ----

void AppModel::start(Done done) {
    // Reading the token can block on the keyring, so the phase stays `launching` until the answer
    // is back. A read that throws gives no value and ends in signedOut, like a missing token.
    auto tokens = options_.tokens;
    offMain(
        [tokens] {
            auto token = tokens->token();
            if (token) {
                // Only the open-ended pause ends with a new start; a timed one runs its course.
                auto settings = UploadSettings::load();
                if (settings.paused) {
                    settings.paused = false;
                    settings.save();
                }
            }
            return token.has_value();
        },
        [this, done](std::optional<bool> hasToken, std::exception_ptr) {
            if (hasToken.value_or(false)) {
                phase.set(Phase::signedIn);
                shell_.registerOpenAtLogin();
                refresh([this, done] {
                    // The refresh may itself have ended the session after a 401, so the phase is
                    // looked at again before the loops start.
                    if (phase.get() == Phase::signedIn) {
                        startLoops();
                        flushReports();
                    }
                    if (done) done();
                });
                return;
            }
            phase.set(Phase::signedOut);
            // A remembered user means that someone was signed in here before; a first start on
            // this computer gives no notice.
            if (SharedContainer::lastUserID()) shell_.notifySignedOut();
            if (done) done();
        });
}

void AppModel::startLoops() {
    startFolderRefresh();
    // The new number turns the timer of any earlier loop into a no-op, so calling this twice still
    // leaves one loop.
    ++loopGeneration_;
    loopRunning_ = true;
    const auto now = clock_.continuousNow();
    // Every period counts from now: the first account refresh of the loop comes after 30 s, not on
    // the first tick. Callers that need fresh data refresh before they start the loops.
    marks_ = Marks{now, now, now, now, now};
    scheduleTick(loopGeneration_);
}

void AppModel::stopLoops() {
    // The pending timer is not cancelled; it fires, finds an old number and does nothing. The
    // folder-refresh thread goes on until the model is destroyed.
    ++loopGeneration_;
    loopRunning_ = false;
}

void AppModel::startFolderRefresh() {
    // One thread serves every later loop, since stopLoops() leaves it running.
    if (folderRefresh_.joinable()) return;
    // Its own thread: it answers on the mounted volume, which may hang; it holds nothing of the
    // model.
    Drive& drive = drive_;
    const auto pause = options_.folderRefreshPause;
    folderRefresh_ = std::jthread([&drive, pause](std::stop_token stop) {
        std::mutex lock;
        std::condition_variable_any woken;
        while (!stop.stop_requested()) {
            try {
                drive.refreshFolders();
            } catch (const std::exception& e) {
                appLog().error("folder refresh failed: {}", e.what());
            }
            std::unique_lock hold(lock);
            // The predicate is never true, so a spurious wake-up can't shorten the pause, while a
            // stop request ends it at once.
            woken.wait_for(hold, stop, pause, [] { return false; });
        }
    });
}

void AppModel::scheduleTick(std::uint64_t generation) {
    // Decided anew for each tick, so a change of pace takes hold from the next one: an upload that
    // begins during a 3 s pause is noticed when that pause ends, and ticks then come every 500 ms.
    const bool busy = sync.get().pendingUploads > 0 || !webUploads.get().empty();
    const auto pause = busy ? std::chrono::milliseconds(500) : std::chrono::milliseconds(3000);
    std::weak_ptr<AppModel> weak = weak_from_this();
    executor_.after(pause, [weak, generation] {
        if (auto self = weak.lock()) self->tick(generation);
    });
}

void AppModel::tick(std::uint64_t generation) {
    if (generation != loopGeneration_ || !loopRunning_) return;
    ++ticks_;
    // Outside signedIn the loop idles but keeps its timer, so it picks up again when the phase
    // returns.
    if (phase.get() != Phase::signedIn) {
        scheduleTick(generation);
        return;
    }
    // The status comes from the container alone: it is read on every tick, and the next tick is
    // set now, so a service or a helper that hangs never holds the state shown.
    readStatus();
    scheduleTick(generation);
    // The rest waits on the service and the helper: one run at a time, the ticks meanwhile only read.
    if (tickWorkGeneration_ == generation) return;
    // Marks this loop's slow work as running until `later` clears it. Each path below must
    // therefore end in `later`, or no more work would start in this generation.
    tickWorkGeneration_ = generation;
    auto later = [this, generation] {
        // Work of an older loop must not clear the mark. If run 3 ends after a restart made loop
        // 4, the mark may belong to a run of 4, and clearing it would let a second one start
        // beside it.
        if (generation != loopGeneration_ || !loopRunning_) return;
        tickWorkGeneration_.reset();
        const auto now = clock_.continuousNow();
        // Polls only while the list has entries, to follow them to their end. An empty list is
        // filled by refresh(), so a new web upload first shows there.
        if (!webUploads.get().empty() && now - marks_.webUploads >= 2s) {
            marks_.webUploads = now;
            offMain([this] { return service_.webUploads(); },
                    [this](std::optional<std::vector<WebUpload>> list, std::exception_ptr) {
                        if (list) webUploads.set(std::move(*list));
                    });
        }
        if (now - marks_.devices >= 6s) {
            marks_.devices = now;
            devices_->check();
        }
        if (now - marks_.reports >= 300s) {
            marks_.reports = now;
            flushReports();
        }
    };
    auto rest = [this, generation, later] {
        if (generation != loopGeneration_ || !loopRunning_) return;
        const auto now = clock_.continuousNow();
        // The share links have a period of their own, 60 s. The mark is set before the work
        // starts, so the period runs from start to start.
        if (now - marks_.relock < 60s) return later();
        marks_.relock = now;
        refreshShareLinks(later);
    };
    const auto now = clock_.continuousNow();
    const auto kind = driveStatus.get().kind;
    // A refresh ends by connecting the drive itself, so the branch below covers only the runs
    // between refreshes. It leaves out an ejected drive, which this branch must not bring back.
    if (now - marks_.account >= 30s) {
        marks_.account = now;
        refresh(rest);
    } else if (kind != DriveStatus::Kind::mounted && kind != DriveStatus::Kind::ejected) {
        connectIfReady(rest);
    } else {
        rest();
    }
}

void AppModel::refreshShareLinks(Done done) {
    // The copy keeps the maker alive while the work runs on another thread, even if the model
    // drops its own. `done` is called on each path and without a null check: the tick passes one
    // and waits for it.
    auto maker = shareMaker_;
    if (!maker) return done();
    offMain([maker] { return maker->relockStale(); },
            [this, done](std::optional<int>, std::exception_ptr error) {
                if (error) appLog().info("share links: wrapping new contents again failed");
                // The keys may have left this computer meanwhile.
                auto maker = shareMaker_;
                if (!maker) return done();
                offMain([maker] { return maker->fillFolders(); },
                        [done](std::optional<int>, std::exception_ptr error) {
                            if (error) appLog().info("share links: filling shared folders failed");
                            done();
                        });
            });
}

void AppModel::quit(std::chrono::milliseconds limit, Done done) {
    // Both the end of the unmount and the timer call `finish`; the flag lets only the first
    // through. Both run on the main thread, so it needs no lock.
    auto finished = std::make_shared<bool>(false);
    auto finish = [finished, done] {
        if (*finished) return;
        *finished = true;
        if (done) done();
    };
    stopLoops();
    Drive& drive = drive_;
    // The unmount gets no longer than the quit: a call left running would outlive it.
    const auto unmountLimit = std::min(options_.unmountLimit, limit);
    offMain(
        [&drive, unmountLimit] {
            // With nothing mounted the quit ends right away instead of waiting for `limit`.
            if (!drive.isMounted()) return false;
            try {
                drive.unmount(unmountLimit);
            } catch (const std::exception& e) {
                appLog().error("quit: drive not disconnected: {}", e.what());
            }
            return true;
        },
        [finish](std::optional<bool>, std::exception_ptr) { finish(); });
    // This timer does not depend on the unmount or on the model, so `done` comes even if the
    // unmount hangs.
    executor_.after(limit, finish);
}

// ---- Reports ----

void AppModel::flushReports(Done done) {
    // Asked here because the shell belongs to the main thread; the work gets the answer as a plain
    // bool. With reports turned off, those still waiting are deleted, not kept.
    const bool send = shell_.sendsErrorReports();
    Service& service = service_;
    offMain(
        [send, &service] {
            ReportQueue queue(SharedContainer::reportsDirectory());
            if (send) {
                queue.flush(
                    [&service](const std::vector<DiagnosticReport>& batch) { service.sendReports(batch); });
            } else {
                queue.clear();
            }
            return true;
        },
        [done](std::optional<bool>, std::exception_ptr) {
            if (done) done();
        });
}

// ---- Account refresh and sign-in ----

void AppModel::refresh(Done done) {
    // Must be read before the request goes out: in the callback it could already hold a change
    // made meanwhile, and savePrivateFiles() would not get the value from before.
    const auto before = SharedContainer::privateFiles();
    offMain([this] { return service_.me(); },
            [this, before, done](std::optional<Account> answer, std::exception_ptr error) {
                if (!answer) {
                    refreshFailed(error, done);
                    return;
                }
                const auto privateFiles = answer->privateFiles;
                account.set(std::move(*answer));
                signOutGrace_.reachedAccount();
                needsAppUpdate.set(false);
                errorMessage.set(std::nullopt);
                SharedContainer::savePrivateFiles(privateFiles, before);
                auto uploads = [this, done] {
                    offMain([this] { return service_.webUploads(); },
                            [this, done](std::optional<std::vector<WebUpload>> list, std::exception_ptr) {
                                // A failed list keeps the one shown, and the refresh goes on
                                // either way.
                                if (list) webUploads.set(std::move(*list));
                                commonTail(done);
                            });
                };
                if (!privacy_) return uploads();
                // A copy, because the device approval runs later, when `account` may hold
                // something else.
                const Account refreshed = *account.get();
                privacy_->update(refreshed,
                                 [this, refreshed, uploads] { useDeviceApproval(refreshed, uploads); });
            });
}

void AppModel::refreshFailed(std::exception_ptr error, Done done) {
    // Stays empty for errors that are not an APIError, such as other exceptions from the call;
    // these take the last branch, which shows their text.
    std::optional<APIError::Case> kind;
    try {
        std::rethrow_exception(error);
    } catch (const APIError& e) {
        kind = e.kind();
    } catch (...) {
    }
    if (kind == APIError::Case::unauthorized) {
        // A 401 alone does not end the session: the grace decides from the time of this one
        // whether they have gone on long enough. It is then reset, so the next sign-in starts with
        // a fresh grace.
        if (signOutGrace_.unauthorized(clock_.continuousNow())) {
            signOutGrace_.reachedAccount();
            report("app: signed out after hours of 401");
            shell_.notifySignedOut();
            stopLoops();
            writeToken([](TokenStore& tokens) { tokens.clear(); });
            devices_->use(nullptr);
            if (privacy_) privacy_->reset();
            phase.set(Phase::signedOut);
            errorMessage.set(std::string(expiredText));
            if (done) done();
            return;
        }
        // Within the grace the token and the loops stay, so a later refresh can still succeed. The
        // drive is not connected on this path; only its status is read.
        errorMessage.set(std::string(graceText));
        readStatus();
        if (done) done();
        return;
    }
    if (kind == APIError::Case::updateRequired) {
        // Refreshes repeat every 30 s, so the flag limits this to one report until an answer from
        // the account clears it.
        if (!needsAppUpdate.get()) {
            report("app: needs app update");
            needsAppUpdate.set(true);
        }
    } else {
        errorMessage.set(errorText(error));
    }
    // Without an answer from the service the drive is still connected and its status read, as
    // after a refresh that worked.
    commonTail(done);
}

void AppModel::commonTail(Done done) {
    connectIfReady([this, done] {
        readStatus();
        checkOutdatedDrive(done);
    });
}

void AppModel::signInWithBrowser() {
    isBusy.set(true);
    errorMessage.set(std::nullopt);
    browserSignIn_ = std::make_unique<BrowserSignIn>(options_.webURL, options_.deviceName);
    // Example for the number: the first attempt is 1, a cancel makes it 2 and a new attempt 3.
    // When the first timer fires it still holds 1, so it leaves the new attempt alone.
    const auto attempt = ++signInAttempt_;
    shell_.openBrowser(browserSignIn_->page());
    std::weak_ptr<AppModel> weak = weak_from_this();
    executor_.after(options_.signInLimit, [weak, attempt] {
        auto self = weak.lock();
        if (self && self->signInAttempt_ == attempt && self->browserSignIn_) self->cancelSignIn();
    });
}

void AppModel::openURL(const std::string& url) {
    if (!browserSignIn_) {
        appLog().info("sign-in: a callback arrived while no sign-in runs");
        return;
    }
    std::string code;
    try {
        code = browserSignIn_->code(url);
    } catch (const std::exception& e) {
        endSignIn(e.what());
        return;
    }
    const auto attempt = signInAttempt_;
    // Copied out because a cancel may destroy browserSignIn_ while the call is running.
    const std::string verifier = browserSignIn_->verifier();
    const std::string device = browserSignIn_->deviceName();
    Service& service = service_;
    offMain(
        [&service, code, verifier, device] { return service.signInWithBrowserCode(code, verifier, device); },
        [this, attempt](std::optional<ZarvoAPI::SignIn> result, std::exception_ptr error) {
            if (attempt != signInAttempt_ || !browserSignIn_) return;  // cancelled meanwhile
            if (!result) {
                endSignIn(errorText(error));
                return;
            }
            signedIn(*result);
        });
}

void AppModel::signedIn(const ZarvoAPI::SignIn& result) {
    // The order matters: the old account's drive is dealt with first, then the token is stored,
    // and only then does the phase change. The attempt is checked after each wait, so a cancel
    // stops the steps that follow.
    const auto attempt = signInAttempt_;
    prepareForAccount(result.account, [this, attempt, result](bool ok) {
        if (attempt != signInAttempt_) return;
        if (!ok) {
            // No text is passed, so the reason that prepareForAccount() has already put in
            // errorMessage stays.
            endSignIn(std::nullopt);
            return;
        }
        writeToken([token = result.token](TokenStore& tokens) { tokens.save(token); },
                   [this, attempt, result](bool saved, std::exception_ptr error) {
                       if (attempt != signInAttempt_) return;
                       if (!saved) {
                           endSignIn(errorText(error));
                           return;
                       }
                       account.set(result.account);
                       phase.set(Phase::signedIn);
                       shell_.registerOpenAtLogin();
                       refresh([this] {
                           startLoops();
                           endSignIn(std::nullopt);
                       });
                   });
    });
}

void AppModel::endSignIn(std::optional<std::string> message) {
    if (message) errorMessage.set(std::move(message));
    isBusy.set(false);
    browserSignIn_.reset();
}

void AppModel::cancelSignIn() {
    if (!browserSignIn_) return;
    // Makes the callbacks still on their way drop their results. Any error message shown is left
    // as it is.
    ++signInAttempt_;
    browserSignIn_.reset();
    isBusy.set(false);
}

void AppModel::prepareForAccount(const Account& newAccount, std::function<void(bool)> then) {
    readStatus();
    // Stopped uploads count as waiting too: 2 pending and 1 stopped give 3. The counts come from
    // the status just reread.
    const auto waitingFiles = static_cast<int>(
        sync.get().pendingUploads + static_cast<std::int64_t>(StoppedUploads::load().paths.size()));
    const auto waitingChanges = static_cast<int>(sync.get().pendingChanges);
    const auto previous = SharedContainer::lastUserID();
    switch (AccountSwitch::decide(previous, newAccount.id, waitingFiles, waitingChanges)) {
        case AccountSwitch::Decision::sameAccount:
            then(true);
            return;
        case AccountSwitch::Decision::finishOldAccountFirst:
            errorMessage.set(AccountSwitch::finishFirstMessage(waitingFiles, waitingChanges));
            then(false);
            return;
        case AccountSwitch::Decision::clearOldDrive:
            break;
    }
    // A tick during the unmount could connect the drive again.
    stopLoops();
    Drive& drive = drive_;
    const auto limit = options_.unmountLimit;
    // Taken before the unmount begins, so that a status written earlier, while the drive still
    // ran, can't pass for its last one.
    const Date started = fileClockNow();
    offMain(
        [&drive, limit] {
            drive.unmount(limit);
            return true;
        },
        [this, then, id = newAccount.id, started](std::optional<bool> ok, std::exception_ptr error) {
            if (!ok) {
                errorMessage.set("Close any files open from Tandry, then sign in again. (" +
                                 errorText(error) + ")");
                // The old account stays signed in: its loops go on, or its status would freeze.
                if (phase.get() == Phase::signedIn) startLoops();
                then(false);
                return;
            }
            driveStatus.set(DriveStatus{});
            // The first counts were taken while the drive was running, and files may have changed
            // until it stopped. Its last status is therefore checked again before anything is
            // cleared.
            confirmStopped(started, [this, then, id](std::optional<drivestatus::Status> status) {
                std::optional<std::string> refusal;
                if (!status) {
                    // No status means that unsent files can't be ruled out, so the switch is
                    // refused.
                    refusal = unconfirmedText;
                } else {
                    const int files =
                        static_cast<int>(status->pendingUploads +
                                         static_cast<std::int64_t>(StoppedUploads::load().paths.size()));
                    const int changes = static_cast<int>(status->pendingChanges);
                    if (files > 0 || changes > 0) refusal = AccountSwitch::finishFirstMessage(files, changes);
                }
                if (refusal) {
                    refuseAfterStop(*refusal);
                    then(false);
                    return;
                }
                Drive& drive = drive_;
                offMain(
                    [&drive] {
                        drive.endStaleExtensionProcesses();
                        return true;
                    },
                    [this, then, id](std::optional<bool>, std::exception_ptr) {
                        // Reached only with a last status that shows no waiting files or changes.
                        // The new user's ID is recorded after the old state is cleared, and before
                        // `then` lets the token be saved.
                        resetLocalState();
                        SharedContainer::setLastUserID(id);
                        report("sign-in: another account, cleared the old drive");
                        then(true);
                    });
            });
        });
}

}  // namespace zarvo
