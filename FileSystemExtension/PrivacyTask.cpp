/*
 * Brings the volume in line with the account's private-files setting, one pass at a time. run
 * alternates pass, which does the work and answers a wait, with wait, which sleeps until that time
 * is up, a nudge comes or stop is requested. period_ carries the growing pause from pass to pass,
 * and a nudge sets it back; wake_, under wakeLock_, lets nudged end a sleep from another thread.
 */
#include "FileSystemExtension/PrivacyTask.hpp"

#include <algorithm>
#include <exception>

namespace zarvo {

PrivacyTask::PrivacyTask(Calls calls, Clock& clock)
    : calls_(std::move(calls)), clock_(clock), log_(log::logger("ZarvoVolume")) {}

// Settled means that the remote locks writes exactly when the target is on. Settled but unfinished
// sweeps that change nothing back off: waits of 60, 120, 240, 480, 960 and then 1800 s, where
// doubling would give 1920. Progress or an unsettled remote starts again at 60.
PrivacyTask::Next PrivacyTask::choose(const PrivacyProgress& progress, bool locksWrites, Seconds period) {
    bool settled = locksWrites == (progress.target == PrivateFiles::on);
    if (progress.finished && settled) return {settledWait, shortWait};
    if (progress.changed > 0) return {shortWait, shortWait};
    if (settled) return {period, std::min(period * 2, longestPeriod)};
    return {shortWait, shortWait};
}

PrivacyTask::Seconds PrivacyTask::pass(std::stop_token stop) {
    auto failed = [&](const std::exception& e) {
        log_.info("private files: {}", e.what());
        return shortWait;
    };
    auto before = calls_.marker();
    Account account;
    try {
        account = calls_.me(stop);
    } catch (const std::exception& e) {
        return failed(e);
    }
    if (!account.privateFiles) return shortWait;
    auto state = *account.privateFiles;

    // A marker changed meanwhile is the application's newer word: it wins for this pass.
    if (calls_.marker() == before) calls_.setMarker(state);
    // Read again because it may hold the application's newer value instead of `state`.
    auto marker = calls_.marker();
    calls_.holdLocksOn(marker == PrivateFiles::on);

    if (!calls_.hasKeys()) {
        // Without keys the sweep says so in its progress when items need them.
        try {
            // If this fails the remote still has no keys, so the next pass tries again.
            calls_.setKeys(calls_.unlock(account.id, stop));
        } catch (const std::exception&) {
        }
    }

    PrivacyProgress progress(state);
    try {
        calls_.remoteAccount(stop);
        progress = calls_.sweep(state, stop);
    } catch (const std::exception& e) {
        return failed(e);
    }
    auto next = choose(progress, calls_.locksWrites(), period_);
    period_ = next.period;
    return next.wait;
}

bool PrivacyTask::wait(Seconds wait, std::stop_token stop) {
    auto deadline = clock_.continuousNow() + wait;
    while (!stop.stop_requested() && clock_.continuousNow() < deadline) {
        // Made anew each turn, since a stop_source that was asked to stop cannot be reset.
        auto wake = std::make_shared<std::stop_source>();
        if (calls_.nudgesWake) {
            // Set before the flag is read: a nudge after that read ends this sleep.
            std::lock_guard guard(wakeLock_);
            wake_ = wake;
        }
        if (calls_.takeNudge()) {
            period_ = shortWait;
            return true;
        }
        auto left = deadline - clock_.continuousNow();
        if (calls_.nudgesWake) {
            // Passes an outer stop on to this sleep; if stop was requested already, the callback
            // runs at once.
            std::stop_callback forward(stop, [wake] { wake->request_stop(); });
            clock_.sleepFor(left, wake->get_token());
        } else {
            // With 2.5 s left this sleeps 1, 1 and 0.5 s, looking at the flag in between.
            clock_.sleepFor(std::min<Clock::Duration>(step, left), stop);
        }
    }
    std::lock_guard guard(wakeLock_);
    wake_.reset();
    return false;
}

// Set the flag before calling this: the woken wait looks at it and sleeps on if it is clear.
void PrivacyTask::nudged() {
    std::lock_guard guard(wakeLock_);
    if (wake_) wake_->request_stop();
}

void PrivacyTask::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        auto next = pass(stop);
        if (stop.stop_requested()) return;
        wait(next, stop);
    }
}

}  // namespace zarvo
