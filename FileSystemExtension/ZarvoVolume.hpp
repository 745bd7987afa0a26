#pragma once
// The one volume "Tandry": every operation of the mounted drive, answered through the drive
// engine. Operations that only read the file list answer on the host's thread; the others run
// on the volume's own worker threads (reads on threads of their own), so that no thread of the
// host waits on the network.
// Activation starts the engine and the status task; deactivation flushes for at most 3 s and
// stops them, and the privacy task when the drive has its private-files side.

#include "FileSystemExtension/OpenRemovedFiles.hpp"
#include "FileSystemExtension/ZarvoFSItem.hpp"
#include "Platform/FileSystem/FileSystem.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/Foundation/Executor.hpp"
#include "ZarvoCore/Privacy/PrivacyProgress.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zarvo {

class ZarvoAPI;
class LockedRemote;
class PoliteUploads;
struct PoliteUploadsOptions;
class PrivacyTask;
class StatusTask;

class ZarvoVolume final : public filesystem::Volume, public std::enable_shared_from_this<ZarvoVolume> {
  public:
    struct Owner {
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        bool operator==(const Owner&) const = default;
    };

    static constexpr const char* volumeName = "Tandry";
    static constexpr const char* typeName = "ZarvoFS";
    static constexpr std::uint64_t maxFileSize = 5'497'558'138'880ULL;

    // The private-files side: the encrypting remote, the sweep's published progress and a run of
    // the sweep toward a target (one at a time; only the privacy task runs it).
    struct Privacy {
        std::shared_ptr<LockedRemote> remote;
        std::function<std::optional<PrivacyProgress>()> progress;
        std::function<PrivacyProgress(PrivateFiles, std::stop_token)> sweep;
    };

    // `polite` keeps uploads from crowding out the network: started at activation after the
    // engine, stopped at deactivation before it.
    ZarvoVolume(std::shared_ptr<ZarvoDrive> drive, std::shared_ptr<ZarvoAPI> api, Owner owner,
                Privacy privacy = {}, std::shared_ptr<PoliteUploads> polite = nullptr);
    ~ZarvoVolume() override;

    // The polite-uploads controller over the engine and the client's pacer: it probes the host
    // of the client's base URL (`fallbackHost` when that has none) and adds its speed reports to
    // the report queue in `reports`.
    static std::shared_ptr<PoliteUploads> politeUploads(std::shared_ptr<ZarvoDrive> drive, ZarvoAPI& api,
                                                        std::filesystem::path reports,
                                                        const std::string& fallbackHost,
                                                        PoliteUploadsOptions options);

    // Names that can't be made directly in the root.
    static const std::set<std::string, std::less<>>& reservedRootNames();

    const Owner& owner() const { return owner_; }
    ZarvoDrive& drive() { return *drive_; }

    // The item object of a node: the same object until the kernel forgets it.
    ZarvoFSItem item(std::uint64_t nodeID);
    std::size_t itemCount();

    // The attributes the volume reports for a node.
    filesystem::ItemAttributes attributes(const DriveNode& node) const;
    // The error an engine failure answers (io when nothing more precise fits).
    static filesystem::Error posixError(const std::exception_ptr& error);
    // Logs the failure and hands it to the error reporter with the free space of this computer.
    void reportFailure(const std::exception_ptr& error, const std::string& operation);
    // " (mac free <bucket>[, could clear <bucket>])" for the given byte counts.
    static std::string freeSpaceContext(std::int64_t free, std::int64_t clearable);

    // Tells the kernel to drop what it cached of items the service changed. Only queues.
    void forgetCached(const ZarvoDrive::ServerChanges& changes);

    bool privacyNudge();
    void setPrivacyNudge(bool value);
    // Reads and clears the nudge.
    bool takePrivacyNudge();

    // ---- filesystem::Volume ----
    void activate(filesystem::Reply<filesystem::ItemID> reply) override;
    void deactivate(filesystem::Reply<filesystem::Done> reply) override;
    void setNotifier(std::shared_ptr<filesystem::Notifier> notifier) override;

    filesystem::Result<filesystem::Item> lookup(filesystem::ItemID folder, std::string_view name) override;
    filesystem::Result<filesystem::ItemAttributes> attributes(filesystem::ItemID item) override;
    void setAttributes(filesystem::ItemID item, filesystem::AttributeChanges changes,
                       filesystem::Reply<filesystem::ItemAttributes> reply) override;
    filesystem::Result<std::vector<filesystem::DirectoryEntry>> enumerate(filesystem::ItemID folder) override;
    void create(filesystem::ItemID folder, std::string name, filesystem::ItemType type,
                filesystem::Reply<filesystem::Item> reply) override;
    filesystem::Result<filesystem::Item> createSymbolicLink(filesystem::ItemID folder, std::string_view name,
                                                            std::string_view target) override;
    filesystem::Result<filesystem::Item> createLink(filesystem::ItemID item, filesystem::ItemID folder,
                                                    std::string_view name) override;
    void readSymbolicLink(filesystem::ItemID item, filesystem::Reply<std::string> reply) override;
    void rename(filesystem::ItemID item, filesystem::ItemID toFolder, std::string newName,
                std::optional<filesystem::ItemID> over, filesystem::Reply<std::string> reply) override;
    void remove(filesystem::ItemID item, filesystem::ItemID folder, std::string name,
                filesystem::Reply<filesystem::Done> reply) override;
    void reclaim(filesystem::ItemID item) override;

    filesystem::Result<filesystem::Done> open(filesystem::ItemID item, unsigned modes) override;
    void close(filesystem::ItemID item, unsigned keeping, filesystem::Reply<filesystem::Done> reply) override;
    void handleOpened(filesystem::ItemID item) override;
    void handleReleased(filesystem::ItemID item) override;
    void read(filesystem::ItemID item, std::int64_t offset, std::size_t length, std::stop_token stop,
              filesystem::Reply<std::string> reply) override;
    void write(filesystem::ItemID item, std::int64_t offset, std::string data,
               filesystem::Reply<std::size_t> reply) override;
    void preallocate(filesystem::ItemID item, std::int64_t offset, std::int64_t length,
                     filesystem::Reply<filesystem::Done> reply) override;

    void getXattr(filesystem::ItemID item, std::string name, filesystem::Reply<std::string> reply) override;
    void setXattr(filesystem::ItemID item, std::string name, std::optional<std::string> value,
                  filesystem::XattrPolicy policy, filesystem::Reply<filesystem::Done> reply) override;
    void listXattrs(filesystem::ItemID item, filesystem::Reply<std::vector<std::string>> reply) override;

    filesystem::Result<filesystem::VolumeStatistics> statistics() override;
    void synchronize(filesystem::Reply<filesystem::Done> reply) override;

    // How long a read may wait for the service before it answers ENETUNREACH.
    std::chrono::milliseconds readTimeLimit{60'000};

  private:
    class Deadlines;

    void task(std::function<void()> job);
    void startStatusTask();
    void stopStatusTask();
    void startPrivacyTask();
    void stopPrivacyTask();
    template <typename T>
    void answer(const char* operation, filesystem::ItemID id, const filesystem::Reply<T>& reply,
                const std::function<T()>& work);
    void logFailure(const char* operation, filesystem::ItemID id, filesystem::Error error,
                    const std::exception_ptr& cause);
    // A folder whose entries changed here: its modify time moves as on a local disk.
    void touch(filesystem::ItemID folder);
    // Keeps the contents of an open file that the drive is about to let go; none when not open.
    std::shared_ptr<OpenRemovedFiles::File> keepIfOpen(filesystem::ItemID id);
    std::shared_ptr<OpenRemovedFiles::File> keepContents(filesystem::ItemID id,
                                                         const std::optional<std::filesystem::path>& staged,
                                                         std::int64_t size);

    log::Logger& log_;
    std::mutex failureLogLock_;
    std::chrono::steady_clock::time_point failureWindow_{};
    int failuresLogged_ = 0;
    std::uint64_t failuresNotLogged_ = 0;
    std::shared_ptr<ZarvoDrive> drive_;
    std::shared_ptr<ZarvoAPI> api_;
    Owner owner_;
    Privacy privacy_;
    std::shared_ptr<PoliteUploads> polite_;
    OpenRemovedFiles removedOpen_;
    mutable std::mutex touchedLock_;
    std::map<std::uint64_t, std::int64_t> touched_;  // folder -> milliseconds since 1970

    std::mutex itemsLock_;
    // Held by value: one per item the kernel knows, which after a listing is every item shown.
    std::unordered_map<std::uint64_t, ZarvoFSItem> items_;

    std::mutex nudgeLock_;
    bool privacyNudge_ = false;
    std::shared_ptr<PrivacyTask> privacyRunner_;  // under nudgeLock_

    std::mutex notifierLock_;
    std::shared_ptr<filesystem::Notifier> notifier_;

    // Lanes of the process's executor: operations that may wait, and reads apart from them so
    // that a stalled service can't take the threads metadata needs. Both finish at stop: every
    // queued operation is answered before the engine goes.
    std::shared_ptr<Executor::Lane> workers_;
    std::shared_ptr<Executor::Lane> readers_;
    std::unique_ptr<Deadlines> deadlines_;
    std::mutex statusLock_;
    std::unique_ptr<StatusTask> statusTask_;       // under statusLock_
    std::shared_ptr<Executor::Lane> privacyTask_;  // under statusLock_
};

}  // namespace zarvo
