#pragma once
// The volume's status task: a pass every 0.5 s while uploads wait or just finished, else every
// 2 s. Each pass takes in what the user chose in the container (upload pause and limit, keep
// list, error reports, cache limit, a request to clear the cache, the private-files marker, whose
// change nudges the privacy task), mends folders, takes out uploads the user stopped, and writes
// drive-status.json when its text or file changed. It runs on a lane of the process's executor
// from the volume's activation to its deactivation.

#include "Platform/Clock/Clock.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Foundation/Executor.hpp"
#include "ZarvoCore/Privacy/PrivacyProgress.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zarvo {

class ZarvoAPI;
class LockedRemote;

class StatusTask {
  public:
    struct Parts {
        std::shared_ptr<ZarvoDrive> drive;
        std::shared_ptr<ZarvoAPI> api;                             // none: no upload limit to set
        std::shared_ptr<LockedRemote> remote;                      // none: no private-files side
        std::function<std::optional<PrivacyProgress>()> progress;  // the sweep's, when there is one
        std::function<void()> nudgePrivacy;                        // the private-files marker changed
    };

    explicit StatusTask(Parts parts);
    ~StatusTask();  // stops
    StatusTask(const StatusTask&) = delete;
    StatusTask& operator=(const StatusTask&) = delete;

    // The pause after a pass that saw `status` (0.5 s while uploads are pending or one finished
    // less than 5 s before `now`, else 2 s).
    static std::chrono::milliseconds interval(const ZarvoDrive::Status& status, Date now);

    void start();
    // Ends the running pass's wait and joins it; from the task's own thread it returns at once.
    void stop();

  private:
    struct Memory;
    // Static over shared parts: the task may be destroyed from its own pass (the last hold on
    // the volume let go there), and the pass then ends on what it holds.
    static void run(const std::shared_ptr<const Parts>& parts, std::stop_token stop);
    static void pass(const Parts& parts, Memory& memory);

    std::shared_ptr<const Parts> parts_;
    std::mutex lock_;
    std::shared_ptr<Executor::Lane> lane_;  // under lock_
};

}  // namespace zarvo
