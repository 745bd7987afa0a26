#pragma once
// What the file-manager extension knows and does, kept in the per-user agent so that no session
// token or key lives in the file manager: the upload badges from drive-status.json, the context
// menu from the file list (kept loaded, following its journal), the keep list, and the three
// service actions. The extension module asks over the agent's socket and only draws.
//
// Items are found by their exact name (NFC): an action never falls back to a sibling whose
// name differs only in case.
//
// Threads: badges, menus and the keep action are quick and serialised by one lock; the service
// actions hold it only to look items up, never while they wait on the service.

#include "ZarvoCore/Status/DriveStatusFile.hpp"
#include "ZarvoFinder/FinderSync/FinderService.hpp"
#include "ZarvoFinder/Logic/Badges.hpp"
#include "ZarvoFinder/Logic/FinderMenu.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zarvo {

class DriveTree;

// One item the file manager's menu is about.
struct FinderItem {
    std::filesystem::path path;
    bool isFolder = false;
};

// What an action leaves for the user: text for the clipboard (with a sound) and alert lines.
struct FinderOutcome {
    std::optional<std::string> clipboard;
    std::vector<std::string> problems;

    bool operator==(const FinderOutcome&) const = default;
};

class FinderSync {
  public:
    struct Options {
        std::filesystem::path mountPoint;
        std::filesystem::path statusFile;
        std::filesystem::path treeFile;
        std::filesystem::path keepListFile;
        std::function<bool()> isMounted;
    };
    // The container's files, the drive's mount point and its mount check.
    static Options standardOptions();
    // Whether a FUSE volume is mounted right at the point (cheap enough for every tick).
    static bool volumeMountedAt(const std::filesystem::path& point);

    FinderSync(Options options, std::shared_ptr<FinderService> service);
    ~FinderSync();

    // ---- badges ----
    struct BadgeState {
        std::int64_t generation = 0;  // moves whenever the map changes
        std::int64_t watches = 0;     // moves when the drive came back: every badge is to be sent again
        finder::BadgeMap badges;
    };
    // The one-second tick: notices the drive coming back, then rereads the status file.
    void tick();
    // Rereads drive-status.json; true when the badges changed. A missing or undecodable file
    // changes nothing.
    bool refreshBadges();
    BadgeState badgeState() const;
    const std::filesystem::path& mountPoint() const { return options_.mountPoint; }

    // ---- menus and the keep list ----
    // No menu for anything outside the drive; `target` is the folder a background menu is about.
    std::vector<finder::MenuItem> menu(finder::MenuKind kind, const std::vector<FinderItem>& selection,
                                       const std::optional<std::filesystem::path>& target = std::nullopt);
    // The path is the drive's root or inside it.
    bool onDrive(const std::filesystem::path& path) const;
    bool isRoot(const std::filesystem::path& path) const;
    FinderOutcome toggleKeep(const std::vector<FinderItem>& selection);

    // ---- service actions ----
    FinderOutcome share(const std::vector<FinderItem>& selection, std::stop_token stop = {});
    FinderOutcome stopSharing(const std::vector<FinderItem>& selection, std::stop_token stop = {});
    // The folder is the one selected folder, else `target` (the folder the menu is about); never
    // the drive's root.
    FinderOutcome requestFiles(const std::vector<FinderItem>& selection,
                               const std::optional<std::filesystem::path>& target, std::stop_token stop = {});

    // ---- the selection rules ----
    std::optional<std::filesystem::path> selectedFolder(const std::vector<FinderItem>& selection) const;
    // The selected paths less the drive's root.
    std::vector<std::filesystem::path> itemURLs(const std::vector<FinderItem>& selection) const;
    struct Found {
        std::optional<std::string> remoteID;
        bool isFolder = false;
    };
    // The item at a path inside the drive (the root included), matched name by name exactly;
    // none outside the drive or when no item has exactly that path.
    std::optional<Found> lookUp(const std::filesystem::path& path);

    // ---- texts ----
    static std::string stillUploadingLine(const std::string& name);
    static std::string unlockLine(const std::string& name);
    static std::string shareFailureLine(const std::string& name, const std::string& description);
    static std::string stopFailureLine(const std::string& name, const std::string& description);
    static std::string requestFailureLine(const std::string& name, const std::string& description);
    // Requests go into a folder of the drive; the service has none for its root.
    static constexpr const char* rootRequestText = "Choose a folder inside Tandry to request files into.";
    static constexpr const char* notUploadedFolderText =
        "The folder isn’t on Tandry yet. Try again in a moment.";

  private:
    // Each path's server id (none when not found exactly or not uploaded), under treeLock_.
    std::vector<std::optional<std::string>> remoteIDsLocked(const std::vector<std::filesystem::path>& paths);
    std::optional<Found> lookUpLocked(const std::filesystem::path& path);
    DriveTree& treeLocked();

    Options options_;
    std::shared_ptr<FinderService> service_;

    std::mutex readLock_;  // the status file's reader
    std::optional<drivestatus::Reader> statusReader_;
    mutable std::mutex lock_;  // badges
    finder::BadgeMap badges_;
    std::int64_t generation_ = 0;
    std::int64_t watches_ = 0;
    bool rereadStatus_ = false;
    bool driveWasMounted_ = false;

    std::mutex treeLock_;  // the loaded file list
    std::unique_ptr<DriveTree> tree_;
};

}  // namespace zarvo
