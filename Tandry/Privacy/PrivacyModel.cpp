/*
 * Runs the private-files screens: each user operation goes through run(), which holds `busy` while
 * calls to the flow, the key manager or the service work off the main thread and come back as a
 * new step, an error text or a changed account. update() has to come first, since it builds the
 * key manager and the flow that set-up and unlocking need; without them those operations just call
 * `done`. An unlock, typed here or granted by another device, ends in continueAfterUnlock(), which
 * resumes what `afterUnlock_` remembers. `holding` marks a step an operation put up, so that
 * update() doesn't replace it.
 */
#include "Tandry/Privacy/PrivacyModel.hpp"

#include "Platform/Clock/Clock.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

namespace zarvo {
namespace {

using namespace std::chrono_literals;

log::Logger& privacyLog() {
    return log::logger("Privacy");
}

// The error as type E, when it is one.
template <class E>
std::optional<E> caught(const std::exception_ptr& error) {
    // std::rethrow_exception needs a non-null pointer, so the case of no error is answered first.
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        // Returned by value, as the exception object may not outlive this handler. A class derived
        // from E matches too and comes back as a plain E; anything else falls to the catch-all and
        // gives nullopt.
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// The empty answer, for no error or one of another type, equals none of the cases, so a caller's
// comparisons all fail and the error takes the general path.
std::optional<KeyManager::Problem::Case> problem(const std::exception_ptr& error) {
    if (auto p = caught<KeyManager::Problem>(error)) return p->which();
    return std::nullopt;
}

}  // namespace

// `error` must not be null. Something thrown that isn't a std::exception has no text of its own
// and gets the fixed sentence.
std::string privacyErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The operation couldn\u2019t be completed.";
    }
}

std::shared_ptr<PrivacyModel> PrivacyModel::make(MainExecutor& executor, std::shared_ptr<ZarvoAPI> api,
                                                 Options options) {
    // The constructor is private, so std::make_shared can't be used. The model has to live in a
    // shared_ptr, because run(), offMain() and the ask's callback rely on weak_from_this().
    return std::shared_ptr<PrivacyModel>(new PrivacyModel(executor, std::move(api), std::move(options)));
}

PrivacyModel::PrivacyModel(MainExecutor& executor, std::shared_ptr<ZarvoAPI> api, Options options)
    : executor_(executor), api_(std::move(api)), options_(std::move(options)) {
    // Filled in here so that update() can hand both stores to the key manager without a null
    // check.
    if (!options_.localKeys) options_.localKeys = std::make_shared<MemorySecretStore>();
    if (!options_.syncedKeys) options_.syncedKeys = std::make_shared<MemorySecretStore>();
}

// With no `savedKeys` installed every account reads as not confirmed, and turnBackOn() then goes
// through the flow's start() instead of switching on directly.
bool PrivacyModel::savedKeyDefault(const std::string& accountID) const {
    return options_.savedKeys && options_.savedKeys->recoverySaved(accountID);
}

void PrivacyModel::record(const char* message) {
    if (!options_.report) return;
    options_.report(DiagnosticReport(DiagnosticReport::Kind::error, DiagnosticReport::Source::app, message,
                                     std::nullopt, Clock::system().now()));
}

void PrivacyModel::setStep(PrivacyStep value) {
    // Step changes in this class go through here and not straight to step.set(), which would leave
    // the device ask running after the unlock step, or not start it on entering.
    if (step.set(std::move(value))) stepChanged();
}

void PrivacyModel::clearLostKeyAnswer(StartFresh::Case shown) {
    // Clears only the answer the view was showing; if a later check has put another case there
    // meanwhile, that one stays.
    if (lostKeyAnswer.get() == shown) lostKeyAnswer.set(std::nullopt);
}

// ---- The operation frame ----

void PrivacyModel::run(std::function<void(Finish)> work, Done done) {
    // A second operation is dropped, not queued. Its `done` still runs so that the caller isn't
    // left waiting, which means `done` says "over" and not "succeeded".
    if (busy.get()) {
        if (done) done();
        return;
    }
    busy.set(true);
    error.set(std::nullopt);
    // Finish is copied into several callbacks; the shared flag lets only the first call through,
    // so `busy` falls once and `done` runs once.
    auto finished = std::make_shared<bool>(false);
    std::weak_ptr<PrivacyModel> weak = weak_from_this();
    work([weak, finished, done](std::exception_ptr failure) {
        if (*finished) return;
        *finished = true;
        // The frame holds the model weakly, so pending work doesn't keep it alive. If it is gone
        // when Finish is called, only `done` is left to run.
        if (auto self = weak.lock()) {
            if (failure) {
                const std::string text = privacyErrorText(failure);
                privacyLog().error("private files: {}", text);
                self->error.set(text);
            }
            // Falls after the error is set and before `done` runs, so `done` sees the final state
            // and may start the next operation itself.
            self->busy.set(false);
        }
        if (done) done();
    });
}

void PrivacyModel::stepChanged() {
    if (step.get().kind == PrivacyStep::Kind::unlock) {
        // An ask already running is kept and not started over. Without a key manager there is
        // nothing to ask with.
        if (ask.get() || !keys_) return;
        const std::string label =
            options_.deviceLabel.empty() ? std::string("Computer") : options_.deviceLabel;
        auto request = DeviceAsk::make(std::make_shared<KeyManagerDeviceKeys>(keys_), api_, executor_, label,
                                       options_.askInterval);
        // The model owns the request through `ask`, so a strong pointer in the request's callback
        // would keep both alive for good.
        std::weak_ptr<PrivacyModel> weak = weak_from_this();
        request->onUnlocked = [weak] {
            if (auto self = weak.lock()) self->letIn();
        };
        // Set before start(), so that a step change during the start finds the ask and can stop
        // it.
        ask.set(request);
        request->start();
        return;
    }
    if (auto running = ask.get()) {
        running->stop();
        ask.set(nullptr);
    }
    showsKeyField.set(false);
}

// Ends a set-up or unlock: the hold goes, and leaving the unlock step stops its ask through
// stepChanged(). The flag is read again because the flow marks a confirmed key straight in
// `savedKeys`, which `recoverySaved` doesn't notice by itself.
void PrivacyModel::finishFlow() {
    holding.set(false);
    setStep(PrivacyStep::none());
    if (account_) recoverySaved.set(savedKeyDefault(account_->id));
}

// ---- Account updates ----

void PrivacyModel::reset() {
    setStep(PrivacyStep::none());
    busy.set(false);
    error.set(std::nullopt);
    recoverySaved.set(false);
    holding.set(false);
    dismissed.set(std::nullopt);
    lostKeyAnswer.set(std::nullopt);
    afterUnlock_.reset();
    // Covers an ask still set when the step above did not change, since stepChanged() did not run
    // then.
    if (auto running = ask.get()) {
        running->stop();
        ask.set(nullptr);
    }
    showsKeyField.set(false);
    // Without a key manager the next update() builds a new one, even for the same account. Work
    // still off the main thread holds its own copies of these pointers, so they stay valid for it.
    keys_.reset();
    flow_.reset();
    account_.reset();
    SharedContainer::setPrivateFiles(std::nullopt);
}

void PrivacyModel::update(const Account& account, Done done) {
    const bool otherUser = account_ && account_->id != account.id;
    // Nothing of the former user may carry over: not the hold, the step put off, the operation
    // waiting for an unlock or the error. Leaving the step also stops an ask that works with the
    // former user's keys.
    if (otherUser) {
        holding.set(false);
        dismissed.set(std::nullopt);
        afterUnlock_.reset();
        setStep(PrivacyStep::none());
        error.set(std::nullopt);
    }
    // Kept across updates of the same account, so a running ask and the operations go on sharing
    // one key manager.
    if (!keys_ || !account_ || otherUser)
        keys_ = std::make_shared<KeyManager>(account.id, api_, options_.localKeys, options_.syncedKeys);
    account_ = account;
    recoverySaved.set(savedKeyDefault(account.id));
    // Asked once, here on the main thread; the flow works off it and gets the plain value instead
    // of the owner's callback.
    const bool locked = lockedItemsLeft();
    auto saved = options_.savedKeys;
    const std::string id = account.id;
    // Built anew on each update, as it takes the account record and the locked-items answer of
    // this moment. Its callbacks capture copies and not `this`, because running work can keep a
    // flow alive longer than the model.
    flow_ = std::make_shared<PrivacyFlow>(
        account, keys_, api_, [saved, id] { return saved && saved->recoverySaved(id); },
        [saved, id] {
            if (saved) saved->setRecoverySaved(id, true);
        },
        [locked] { return locked; });
    // An operation is working or has its own step on screen, so the check is left out; account,
    // keys and flow are already the new ones.
    if (holding.get() || busy.get()) {
        if (done) done();
        return;
    }
    auto flow = flow_;
    offMain([flow] { return flow->step(); },
            [this, done](std::optional<PrivacyStep> answer, std::exception_ptr failure) {
                // A failed check is only logged and leaves the step as it is. `holding` and `busy`
                // are tested again because an operation may have begun while the check ran, and
                // its step wins.
                if (!answer) {
                    privacyLog().error("private files: can't check the step: {}", privacyErrorText(failure));
                } else if (!holding.get() && !busy.get()) {
                    // Only the very step that was put off stays hidden. If the intro was put off,
                    // a check answering the same intro shows nothing, while one answering unlock
                    // shows at once and ends the putting-off.
                    if (dismissed.get() && *dismissed.get() == *answer) {
                        // The step stays put off.
                    } else {
                        dismissed.set(std::nullopt);
                        setStep(std::move(*answer));
                    }
                }
                if (done) done();
            });
}

// ---- Set-up operations ----

void PrivacyModel::resumeDismissedStep() {
    if (!dismissed.get()) return;
    setStep(*dismissed.get());
    dismissed.set(std::nullopt);
}

void PrivacyModel::notNow(Done done) {
    error.set(std::nullopt);
    // Otherwise an unlock done later would resume the operation the user has just walked away
    // from.
    afterUnlock_.reset();
    if (holding.get()) {
        // Has to fall before update(), which skips its check while a step is held. The held step
        // isn't remembered in `dismissed`; the check decides what shows next.
        holding.set(false);
        setStep(PrivacyStep::none());
        if (account_) {
            update(*account_, done);
            return;
        }
    } else {
        dismissed.set(step.get());
        setStep(PrivacyStep::none());
    }
    if (done) done();
}

void PrivacyModel::turnOn(Done done) {
    if (!flow_) {
        if (done) done();
        return;
    }
    // The work gets its own copy, as update() or reset() may replace `flow_` while it runs.
    auto flow = flow_;
    run(
        [this, flow](Finish finish) {
            offMain([flow] { return flow->start(); },
                    [this, finish](std::optional<PrivacyStep> answer, std::exception_ptr failure) {
                        if (!answer) return finish(failure);
                        setStep(std::move(*answer));
                        holding.set(true);
                        // Setting up may need this computer unlocked first; the note makes
                        // continueAfterUnlock() switch private files on afterwards.
                        if (step.get().kind == PrivacyStep::Kind::unlock) afterUnlock_ = AfterUnlock::turnOn;
                        finish(nullptr);
                    });
        },
        std::move(done));
}

// The key text travels inside the step, so showKeyAgain() can go back to the same key. A call
// during another step is ignored.
void PrivacyModel::keySaved() {
    if (step.get().kind != PrivacyStep::Kind::saveKey) return;
    error.set(std::nullopt);
    setStep(PrivacyStep::typeBack(step.get().text));
}

void PrivacyModel::showKeyAgain() {
    if (step.get().kind != PrivacyStep::Kind::typeBack) return;
    error.set(std::nullopt);
    setStep(PrivacyStep::saveKey(step.get().text));
}

void PrivacyModel::confirmKey(std::string typed, Done done) {
    if (!flow_ || step.get().kind != PrivacyStep::Kind::typeBack) {
        if (done) done();
        return;
    }
    auto flow = flow_;
    // Copied now, so the typed text is compared with the key the user saw even if the step changes
    // during the work.
    const std::string shown = step.get().text;
    run(
        [this, flow, typed = std::move(typed), shown](Finish finish) {
            offMain([flow, typed, shown] { return flow->confirmSaved(typed, shown); },
                    [this, finish](std::optional<Account> account, std::exception_ptr failure) {
                        if (!account) {
                            // A mistyped key is an ordinary answer: it gets its own text and ends
                            // without a failure, so nothing is logged and the step stays for
                            // another try.
                            if (caught<PrivacyFlow::NotTheKey>(failure)) {
                                error.set(std::string(notTheKeyText));
                                return finish(nullptr);
                            }
                            return finish(failure);
                        }
                        finishFlow();
                        accountChanged(*account);
                        finish(nullptr);
                    });
        },
        std::move(done));
}

// Needs neither keys nor flow, hence no guard. The new record goes to the owner through
// accountChanged(); `account_` itself changes only in update() and reset().
void PrivacyModel::turnOff(Done done) {
    auto api = api_;
    run(
        [this, api](Finish finish) {
            offMain([api] { return api->setPrivateFiles(PrivateFiles::off, {}); },
                    [this, finish](std::optional<Account> account, std::exception_ptr failure) {
                        if (!account) return finish(failure);
                        accountChanged(*account);
                        finish(nullptr);
                    });
        },
        std::move(done));
}

// Tries the keys of this computer first. If they open, a confirmed recovery key leads straight to
// switching on and an unconfirmed one to the flow's start(). If they aren't here the unlock step
// comes up with turnOn remembered, and with no keys the intro does.
void PrivacyModel::turnBackOn(Done done) {
    if (!keys_ || !flow_ || !account_) {
        if (done) done();
        return;
    }
    auto keys = keys_;
    auto flow = flow_;
    auto api = api_;
    const std::string id = account_->id;
    run(
        [this, keys, flow, api, id](Finish finish) {
            offMain(
                [keys] {
                    // Reports failure by throwing; the `true` only gives offMain() a value, so an
                    // empty optional below means it threw.
                    keys->unlock();
                    return true;
                },
                [this, flow, api, id, finish](std::optional<bool> unlockedHere, std::exception_ptr failure) {
                    if (!unlockedHere) {
                        const auto which = problem(failure);
                        if (which == KeyManager::Problem::Case::notOnThisMac) {
                            setStep(PrivacyStep::unlock());
                            holding.set(true);
                            afterUnlock_ = AfterUnlock::turnOn;
                            return finish(nullptr);
                        }
                        if (which == KeyManager::Problem::Case::noKeys) {
                            setStep(PrivacyStep::intro(false));
                            holding.set(true);
                            return finish(nullptr);
                        }
                        return finish(failure);
                    }
                    // The second call starts inside the same frame: `finish` is handed on, so
                    // `busy` holds until that call has ended too.
                    if (savedKeyDefault(id)) {
                        offMain([api] { return api->setPrivateFiles(PrivateFiles::on, {}); },
                                [this, finish](std::optional<Account> account, std::exception_ptr failure) {
                                    if (!account) return finish(failure);
                                    accountChanged(*account);
                                    finish(nullptr);
                                });
                        return;
                    }
                    offMain([flow] { return flow->start(); },
                            [this, finish](std::optional<PrivacyStep> answer, std::exception_ptr failure) {
                                if (!answer) return finish(failure);
                                setStep(std::move(*answer));
                                holding.set(true);
                                finish(nullptr);
                            });
                });
        },
        std::move(done));
}

void PrivacyModel::newRecoveryKey(Done done) {
    if (!keys_ || !account_) {
        if (done) done();
        return;
    }
    auto keys = keys_;
    const std::string id = account_->id;
    run(
        [this, keys, id](Finish finish) {
            offMain([keys] { return keys->newRecoveryKey(); },
                    [this, id, finish](std::optional<std::string> text, std::exception_ptr failure) {
                        if (!text) {
                            // The keys are needed to make a new recovery key. After the unlock,
                            // continueAfterUnlock() sees newKey and makes the same call again.
                            if (problem(failure) == KeyManager::Problem::Case::notOnThisMac) {
                                setStep(PrivacyStep::unlock());
                                afterUnlock_ = AfterUnlock::newKey;
                                holding.set(true);
                                return finish(nullptr);
                            }
                            return finish(failure);
                        }
                        // The confirmation belonged to the former key. It is dropped before the
                        // new one shows, so leaving without typing it back keeps the account
                        // unconfirmed.
                        if (options_.savedKeys) options_.savedKeys->setRecoverySaved(id, false);
                        recoverySaved.set(false);
                        setStep(PrivacyStep::saveKey(std::move(*text)));
                        holding.set(true);
                        finish(nullptr);
                    });
        },
        std::move(done));
}

// ---- Unlocking this computer ----

void PrivacyModel::unlock(std::string typed, Done done) {
    if (!flow_) {
        if (done) done();
        return;
    }
    auto flow = flow_;
    run(
        [this, flow, typed = std::move(typed)](Finish finish) {
            offMain(
                [flow, typed] {
                    flow->unlock(typed);
                    return true;
                },
                [this, finish](std::optional<bool> ok, std::exception_ptr failure) {
                    if (!ok) {
                        // A wrong or malformed key ends without a failure and leaves the unlock
                        // step alone, so the user can type again and the ask to other devices goes
                        // on.
                        const auto which = problem(failure);
                        if (which == KeyManager::Problem::Case::wrongKey) {
                            error.set(std::string(wrongKeyText));
                            return finish(nullptr);
                        }
                        if (which == KeyManager::Problem::Case::badRecoveryText) {
                            error.set(std::string(badRecoveryText));
                            return finish(nullptr);
                        }
                        return finish(failure);
                    }
                    // `finish` moves on with the continuation, so unlocking and whatever follows
                    // count as one operation.
                    continueAfterUnlock(finish);
                });
        },
        std::move(done));
}

void PrivacyModel::letIn() {
    record(letInReport);
    // Waits for a running operation (an unlock typed at the same moment) to end first: the frame
    // would refuse the continuation meanwhile.
    std::weak_ptr<PrivacyModel> weak = weak_from_this();
    // The closure has to schedule itself again, so it holds the shared function it is stored in.
    // That cycle must be broken on both ways out, or it would never be freed. If an operation
    // stays busy for 250 ms, the tries come at about 0, 100, 200 and 300 ms, and the last one goes
    // through.
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [weak, attempt, &executor = executor_] {
        auto self = weak.lock();
        if (!self) {
            *attempt = nullptr;
            return;
        }
        if (self->busy.get()) {
            executor.after(100ms, *attempt);
            return;
        }
        auto last = std::move(*attempt);  // ends the cycle of the closure holding itself
        // Nothing else on the main thread can come between the `busy` test and this call, so run()
        // accepts the work.
        self->run(
            [weak](Finish finish) {
                if (auto model = weak.lock()) model->continueAfterUnlock(finish);
            },
            {});
    };
    executor_.post(*attempt);
}

void PrivacyModel::continueAfterUnlock(Finish finish) {
    if (!flow_) return finish(nullptr);
    // Taken and cleared at once, so it resumes one time at most. If a typed unlock and a let-in
    // both succeed, the first carries on the operation and the second only asks the flow for the
    // step.
    const auto pending = afterUnlock_;
    afterUnlock_.reset();
    finishFlow();
    // The owner's `unlocked` callback gets the end of the frame as its `done`, so `busy` lasts
    // until the owner has finished its part.
    auto thenUnlocked = [this, finish] { unlocked([finish] { finish(nullptr); }); };
    if (pending == AfterUnlock::turnOn) {
        auto api = api_;
        offMain([api] { return api->setPrivateFiles(PrivateFiles::on, {}); },
                [this, finish, thenUnlocked](std::optional<Account> account, std::exception_ptr failure) {
                    if (!account) return finish(failure);
                    accountChanged(*account);
                    setStep(PrivacyStep::none());
                    thenUnlocked();
                });
        return;
    }
    if (pending == AfterUnlock::newKey) {
        if (!keys_ || !account_) return thenUnlocked();
        auto keys = keys_;
        const std::string id = account_->id;
        offMain(
            [keys] { return keys->newRecoveryKey(); },
            [this, id, finish, thenUnlocked](std::optional<std::string> text, std::exception_ptr failure) {
                if (!text) return finish(failure);
                // As in newRecoveryKey(), the new key counts as unconfirmed until it is typed
                // back.
                if (options_.savedKeys) options_.savedKeys->setRecoverySaved(id, false);
                recoverySaved.set(false);
                setStep(PrivacyStep::saveKey(std::move(*text)));
                holding.set(true);
                thenUnlocked();
            });
        return;
    }
    auto flow = flow_;
    // No operation was waiting, so the flow says what comes next. A failed check shows no step and
    // no error, as the unlock itself worked.
    offMain([flow] { return flow->step(); },
            [this, thenUnlocked](std::optional<PrivacyStep> answer, std::exception_ptr) {
                setStep(answer ? std::move(*answer) : PrivacyStep::none());
                thenUnlocked();
            });
}

// ---- Lost key and starting fresh ----

void PrivacyModel::checkLostKey(Done done) {
    auto api = api_;
    run(
        [this, api](Finish finish) {
            offMain([api] { return api->canStartFresh({}); },
                    [this, api, finish](std::optional<StartFresh> answer, std::exception_ptr failure) {
                        if (!answer) return finish(failure);
                        // Any case but noKeys is left in `lostKeyAnswer` for the view. With noKeys
                        // the flow ends here and the account is read again, so the owner gets its
                        // present record.
                        if (answer->which() != StartFresh::Case::noKeys) {
                            lostKeyAnswer.set(answer->which());
                            return finish(nullptr);
                        }
                        finishFlow();
                        offMain([api] { return api->me({}); },
                                [this, finish](std::optional<Account> account, std::exception_ptr failure) {
                                    if (!account) return finish(failure);
                                    accountChanged(*account);
                                    unlocked([finish] { finish(nullptr); });
                                });
                    });
        },
        std::move(done));
}

void PrivacyModel::startFresh(bool anyway, Done done) {
    if (!account_) {
        if (done) done();
        return;
    }
    lostKeyAnswer.set(std::nullopt);
    // Fixed at the start, so the flag cleared later belongs to the account the user chose to start
    // fresh.
    const std::string kept = account_->id;
    auto api = api_;
    run(
        [this, api, anyway, kept](Finish finish) {
            // Shared by the two ways to succeed: the service returns the account, or it refuses
            // with noKeys and the account is read separately.
            auto startedFresh = [this, anyway, kept, finish](const Account& account) {
                // Before finishFlow(), which reads this flag again into `recoverySaved`.
                if (options_.savedKeys) options_.savedKeys->setRecoverySaved(kept, false);
                afterUnlock_.reset();
                dismissed.set(std::nullopt);
                finishFlow();
                accountChanged(account);
                record(anyway ? startedFreshAnywayReport : startedFreshReport);
                unlocked([finish] { finish(nullptr); });
            };
            offMain([api, anyway] { return api->startFresh(anyway, {}); },
                    [this, api, finish, startedFresh](std::optional<Account> account,
                                                      std::exception_ptr failure) {
                        if (account) return startedFresh(*account);
                        // A refusal arrives as a thrown StartFresh; other errors end the operation
                        // as failures.
                        auto refusal = caught<StartFresh>(failure);
                        if (!refusal) return finish(failure);
                        if (refusal->which() != StartFresh::Case::noKeys) {
                            lostKeyAnswer.set(refusal->which());
                            return finish(nullptr);
                        }
                        // noKeys counts as done already: only the account record is missing, so it
                        // is fetched and handled like a fresh start.
                        offMain([api] { return api->me({}); },
                                [finish, startedFresh](std::optional<Account> account,
                                                       std::exception_ptr failure) {
                                    if (!account) return finish(failure);
                                    startedFresh(*account);
                                });
                    });
        },
        std::move(done));
}

}  // namespace zarvo
