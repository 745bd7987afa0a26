#pragma once
// Keeps the drive's uploads from crowding out everything else on the network: watches the
// network path (and tells the engine whether it is metered), measures round trips to the API
// host while uploads run (once a minute while idle, sleeping between while the drive can wake it), lets the
// upload governor turn them and the measured throughput into an automatic rate on the pacer, and hands speed
// reports of large upload sessions to a callback.

#include "Platform/Clock/Clock.hpp"
#include "Platform/Network/Network.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"
#include "ZarvoCore/Transfers/UploadPacer.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {

// The last network seen, to tell a change from a repeat.
struct NetworkChanges {
    struct Network {
        bool satisfied = false;
        std::vector<std::string> interfaces;  // "name:kind", such as "eth0:wiredEthernet"
        bool expensive = false;
        bool constrained = false;
        bool operator==(const Network&) const = default;
    };
    std::optional<Network> last;

    // Records the network; true when it differs from the last one (the first always does).
    bool changed(const Network& network);
};

struct PoliteUploadsOptions {
    Clock* clock = nullptr;  // the system clock when none
    // The path monitor; the system's when none.
    std::function<std::unique_ptr<network::PathMonitor>()> makeMonitor;
    // The round-trip probe; roundTrip when none.
    std::function<double(const std::string& host, std::stop_token stop)> probe;
    // Called at the end of every pass of the loop, before its pause: for tests.
    std::function<void()> passDone;
};

class PoliteUploads {
  public:
    // What polite uploads need of the drive engine.
    class Drive {
      public:
        virtual ~Drive() = default;
        virtual void setNetwork(bool constrained, bool expensive) = 0;
        virtual void setUploadsGentle(bool gentle) = 0;
        // Uploads in progress now.
        virtual int uploadsInProgress() const = 0;
        // The network path is another one than before.
        virtual void networkChanged() {}
        // Has `call` called whenever uploads begin after none ran (an empty one ends that);
        // false when the drive can't tell, and the loop then looks every second instead.
        virtual bool setOnUploadsBegin(std::function<void()> call) {
            (void)call;
            return false;
        }
    };

    using Options = PoliteUploadsOptions;

    static constexpr int probePort = 443;
    static constexpr std::chrono::seconds probeLimit{5};
    static constexpr double failedRoundTrip = 5.0;
    static constexpr std::chrono::seconds idleProbeInterval{60};
    static constexpr std::chrono::seconds activePause{2};
    static constexpr std::chrono::seconds quietPause{1};
    static constexpr double leastSampleSeconds = 0.1;

    using Report = std::function<void(const DiagnosticReport&)>;

    PoliteUploads(std::shared_ptr<Drive> drive, UploadPacer& pacer, std::string host, Report report,
                  Options options = {});
    ~PoliteUploads();
    PoliteUploads(const PoliteUploads&) = delete;
    PoliteUploads& operator=(const PoliteUploads&) = delete;

    // Starts the path monitor and the loop (once).
    void start();
    // Stops both and waits for the loop to end.
    void stop();

    // One probe: seconds until a TCP connection to host:443 was ready, 5.0 when it failed or took
    // longer than 5 s.
    static double roundTrip(const std::string& host, std::stop_token stop = {});

    std::string networkKind() const;
    int networkChanges() const;

  private:
    void pathChanged(const network::Path& path);
    void loop(std::stop_token stop);
    void idleCheck(struct LoopState& state);
    // Ends the loop's pause early, when the drive tells of uploads (or the network changed).
    void wake();
    void pause(Clock::Duration duration, std::stop_token stop);

    std::shared_ptr<Drive> drive_;
    UploadPacer& pacer_;
    std::string host_;
    Report report_;
    Options options_;
    Clock& clock_;

    std::mutex tasksLock_;
    std::jthread task_;
    std::unique_ptr<network::PathMonitor> monitor_;
    mutable std::mutex changesLock_;
    int networkChanges_ = 0;
    std::mutex lastNetworkLock_;
    NetworkChanges lastNetwork_;
    mutable std::mutex kindLock_;
    std::string networkKind_ = "other";
    // Set in start: with it, a quiet loop sleeps until its next probe is due or a wake comes.
    bool drivesWake_ = false;
    std::mutex wakeLock_;
    bool woken_ = false;
    std::shared_ptr<std::stop_source> pauseWake_;
};

}  // namespace zarvo
