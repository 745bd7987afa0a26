/*
 * Runs one background loop that probes the round trip, feeds it with the pacer's byte count to the
 * governor, and sets the resulting rate on the pacer. The path monitor's callback works beside it:
 * it passes network facts to the drive and raises a change counter, which the loop compares with
 * the value it last saw to know when its measurements are stale. Pauses between passes can be cut
 * short by a wake from the drive or the monitor. Small separate locks guard what the callbacks and
 * the loop share.
 */
#include "ZarvoCore/Transfers/PoliteUploads.hpp"

#include "Platform/Log/Log.hpp"
#include "Platform/System/System.hpp"
#include "ZarvoCore/Transfers/UploadGovernor.hpp"
#include "ZarvoCore/Transfers/UploadSpeedMeter.hpp"

#include <algorithm>
#include <cmath>

namespace zarvo {

bool NetworkChanges::changed(const Network& network) {
    // Interfaces compare in list order, so the same ones reported in another order count as a
    // change.
    const bool differs = !last || !(*last == network);
    last = network;
    return differs;
}

// Lives on the loop's own stack and is touched by that thread alone, so it needs no lock. Times
// given to the governor and the meter are seconds since `start`.
struct LoopState {
    UploadGovernor governor;
    UploadSpeedMeter meter;
    int seenChanges = 0;
    Clock::ContinuousInstant start;
    std::optional<Clock::ContinuousInstant> lastProbe;
    std::optional<std::pair<Clock::ContinuousInstant, std::int64_t>> lastSample;
};

namespace {

double secondsBetween(Clock::ContinuousInstant from, Clock::ContinuousInstant to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

PoliteUploads::PoliteUploads(std::shared_ptr<Drive> drive, UploadPacer& pacer, std::string host,
                             Report report, Options options)
    : drive_(std::move(drive)),
      pacer_(pacer),
      host_(std::move(host)),
      report_(std::move(report)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : Clock::system()) {}

PoliteUploads::~PoliteUploads() {
    stop();
}

void PoliteUploads::start() {
    std::lock_guard guard(tasksLock_);
    if (task_.joinable()) return;
    // Set before the thread exists, because the loop reads the flag without a lock.
    drivesWake_ = drive_->setOnUploadsBegin([this] { wake(); });
    monitor_ = options_.makeMonitor ? options_.makeMonitor() : network::makePathMonitor();
    monitor_->start([this](const network::Path& path) { pathChanged(path); });
    task_ = std::jthread([this](std::stop_token stop) {
        system::setCurrentThreadName("PoliteUploads");
        system::lowerCurrentThreadPriority(5);
        loop(stop);
    });
}

void PoliteUploads::stop() {
    std::jthread task;
    std::unique_ptr<network::PathMonitor> monitor;
    {
        std::lock_guard guard(tasksLock_);
        // Moving both out under the lock leaves the members empty, so a repeated stop finds
        // nothing to join and a later start can run again. The waiting happens after the lock is
        // released.
        task = std::move(task_);
        monitor = std::move(monitor_);
    }
    if (task.joinable()) {
        task.request_stop();
        task.join();
    }
    if (monitor) monitor->cancel();
    // The drive outlives this object: it must not call it afterwards.
    if (drivesWake_) drive_->setOnUploadsBegin({});
}

void PoliteUploads::wake() {
    std::lock_guard guard(wakeLock_);
    // The flag keeps a wake that comes while the loop is busy with a pass; the stop request below
    // ends a sleep already under way.
    woken_ = true;
    if (pauseWake_) pauseWake_->request_stop();
}

void PoliteUploads::pause(Clock::Duration duration, std::stop_token stop) {
    // Without wakes from the drive the sleep runs its full length, and a network change is noticed
    // on the next pass.
    if (!drivesWake_) {
        clock_.sleepFor(duration, stop, Clock::Timeline::continuous);
        return;
    }
    auto wake = std::make_shared<std::stop_source>();
    {
        std::lock_guard guard(wakeLock_);
        // Checking the flag and publishing the stop source under one lock leaves no gap in which a
        // wake could be lost: it either sets the flag first or finds the source.
        if (std::exchange(woken_, false)) return;
        pauseWake_ = wake;
    }
    {
        // Joins the two reasons to wake into one token. If stop was requested already, the
        // callback runs at once and the sleep ends immediately.
        std::stop_callback forward(stop, [wake] { wake->request_stop(); });
        clock_.sleepFor(duration, wake->get_token(), Clock::Timeline::continuous);
    }
    std::lock_guard guard(wakeLock_);
    pauseWake_.reset();
    // A wake up to this point is answered by the pass that follows, so leaving the flag set would
    // only skip the next pause.
    woken_ = false;
}

std::string PoliteUploads::networkKind() const {
    std::lock_guard guard(kindLock_);
    return networkKind_;
}

int PoliteUploads::networkChanges() const {
    std::lock_guard guard(changesLock_);
    return networkChanges_;
}

void PoliteUploads::pathChanged(const network::Path& path) {
    // Passed on with every report, changed or not; the steps under `changed` run only when the
    // network differs.
    drive_->setNetwork(path.constrained, path.expensive);
    NetworkChanges::Network n;
    n.satisfied = path.satisfied;
    for (const auto& i : path.interfaces)
        n.interfaces.push_back(i.name + ":" + std::string(network::kindText(i.kind)));
    n.expensive = path.expensive;
    n.constrained = path.constrained;
    bool changed;
    {
        std::lock_guard guard(lastNetworkLock_);
        changed = lastNetwork_.changed(n);
    }
    if (changed) {
        {
            std::lock_guard guard(changesLock_);
            // Counted before the wake, so the woken loop finds the new number and starts afresh.
            ++networkChanges_;
        }
        drive_->networkChanged();
        wake();
    }
    std::string kind = "other";
    // The first match wins: a path using both wired and wifi counts as wired.
    if (path.uses(network::InterfaceKind::wiredEthernet))
        kind = "wired";
    else if (path.uses(network::InterfaceKind::wifi))
        kind = "wifi";
    else if (path.uses(network::InterfaceKind::cellular))
        kind = "cellular";
    std::lock_guard guard(kindLock_);
    networkKind_ = kind;
}

double PoliteUploads::roundTrip(const std::string& host, std::stop_token stop) {
    auto time = network::connectTime(host, probePort, probeLimit, std::move(stop));
    // A failed probe becomes 5.0 s, equal to the probe's time limit, so the governor gets a very
    // slow trip rather than no value.
    return time.value_or(failedRoundTrip);
}

void PoliteUploads::idleCheck(LoopState& state) {
    const double at = secondsBetween(state.start, clock_.continuousNow());
    const std::string kind = networkKind();
    const bool limited = pacer_.bytesPerSecond().has_value();
    // The meter decides when a session is over and worth reporting; until then it returns nothing.
    // It is timed in seconds since the loop's start, while the report carries the wall clock time.
    if (auto session = state.meter.idle(at, kind, limited)) {
        report_(session->report(clock_.now()));
        log::logger("PoliteUploads")
            .info("upload session {} bytes in {} s, peak {} B/s", session->bytes, session->seconds,
                  session->peakBytesPerSecond);
    }
}

void PoliteUploads::loop(std::stop_token stop) {
    LoopState state;
    {
        // The first pass looks at everything anyway.
        std::lock_guard guard(wakeLock_);
        woken_ = false;
    }
    state.seenChanges = networkChanges();
    state.start = clock_.continuousNow();
    auto& logger = log::logger("PoliteUploads");
    auto probe = [&](std::stop_token s) {
        return options_.probe ? options_.probe(host_, s) : roundTrip(host_, s);
    };
    auto pause = [&](Clock::Duration d) {
        if (options_.passDone) options_.passDone();
        this->pause(d, stop);
    };
    while (!stop.stop_requested()) {
        if (const int changes = networkChanges(); changes != state.seenChanges) {
            // Round trips and rates from the old network say nothing about the new one, so the
            // limit is lifted and measuring starts over. Clearing `lastProbe` makes this pass
            // probe even when idle. An upload session being metered is dropped without a report.
            state.governor = UploadGovernor{};
            state.meter = UploadSpeedMeter{};
            pacer_.setAutomaticBytesPerSecond(std::nullopt);
            state.lastProbe.reset();
            state.lastSample.reset();
            state.seenChanges = changes;
        }
        const int uploads = drive_->uploadsInProgress();
        if (uploads == 0 && state.lastProbe &&
            clock_.continuousNow() - *state.lastProbe < idleProbeInterval) {
            idleCheck(state);
            // Once a session has ended nothing is due before the next probe, unless uploads
            // begin, which the drive tells.
            const bool open = state.meter.first.has_value();
            // With the last probe 20 s ago, no open session and a drive that can wake the loop,
            // this sleeps 40 s; otherwise 1 s. `open` is read after idleCheck, which may just have
            // ended the session.
            pause(drivesWake_ && !open ? idleProbeInterval - (clock_.continuousNow() - *state.lastProbe)
                                       : Clock::Duration(quietPause));
            continue;
        }
        const double rtt = probe(stop);
        // The result of a probe interrupted by stop must not reach the governor.
        if (stop.stop_requested()) break;
        const auto now = clock_.continuousNow();
        state.lastProbe = now;
        const double at = secondsBetween(state.start, now);
        if (uploads > 0) {
            const std::int64_t taken = pacer_.bytesTaken();
            double throughput = 0;
            // The first pass of a run of uploads has no earlier sample and reports 0. Later,
            // 3,000,000 bytes taken over 2 s give 1,500,000 B/s. The time is measured, since the
            // probe adds to the pause, and the floor of 0.1 s keeps a tiny gap from inflating the
            // result.
            if (state.lastSample)
                throughput = static_cast<double>(taken - state.lastSample->second) /
                             std::max(leastSampleSeconds, secondsBetween(state.lastSample->first, now));
            state.lastSample = std::make_pair(now, taken);
            // Read before adjust changes it, so the log line below appears only when the limit
            // comes or goes.
            const bool hadRate = state.governor.rate().has_value();
            const auto rate = state.governor.adjust(rtt, std::max(0.0, throughput), at);
            if (rate)
                pacer_.setAutomaticBytesPerSecond(static_cast<std::int64_t>(std::floor(*rate)));
            else
                pacer_.setAutomaticBytesPerSecond(std::nullopt);
            drive_->setUploadsGentle(rate.has_value());
            state.meter.uploading(at, taken, rate.has_value());
            if (rate.has_value() != hadRate)
                logger.info("uploads {} (rtt {} s, base {} s)", rate ? "gentle" : "full speed", rtt,
                            state.governor.baseRTT().value_or(0));
            pause(activePause);
        } else {
            // Idle round trips are recorded without asking for a rate, as there are no uploads to
            // hold back.
            state.governor.record(rtt, at);
            // Otherwise the next uploads would have their first throughput averaged over the idle
            // time before them.
            state.lastSample.reset();
            drive_->setUploadsGentle(false);
            idleCheck(state);
            pause(quietPause);
        }
    }
}

}  // namespace zarvo
