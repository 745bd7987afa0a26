/*
 * Works out badges, menus and action results for paths on the mounted drive. Badges go from the
 * status file through refreshBadges() into a map with a generation counter, and badgeState()
 * copies both out. Menus and actions turn paths into server ids by walking the loaded tree under
 * treeLock_, which is released before a service call starts. Where readLock_ and lock_ are both
 * needed, readLock_ is taken first. A service call that fails becomes a line of text in the
 * outcome, so one bad item does not end the action for the others.
 */
#include "ZarvoFinder/FinderSync/FinderSync.hpp"

#include "Platform/Log/Log.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/FileList/KeepList.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Status/DriveStatusFile.hpp"
#include "ZarvoFinder/Logic/FinderPaths.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

namespace zarvo {

namespace {

log::Logger& logger() {
    return log::logger("Finder");
}

// The user's text of a failure.
std::string describeFailure(const std::exception_ptr& error) {
    // Rethrowing is the way to get at the type behind the pointer, which must not be null.
    // APIError is caught ahead of std::exception so that its own description is used and not
    // what().
    try {
        std::rethrow_exception(error);
    } catch (const APIError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Something went wrong.";
    }
}

// True for the two key problems that the user can solve by unlocking in the app. Other key
// problems, like the remaining failures, are worded by describeFailure().
bool isMissingKeys(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const KeyManager::Problem& p) {
        return p.which() == KeyManager::Problem::Case::noKeys ||
               p.which() == KeyManager::Problem::Case::notOnThisMac;
    } catch (...) {
        return false;
    }
}

}  // namespace

FinderSync::Options FinderSync::standardOptions() {
    Options o;
    o.mountPoint = MountHelper::mountPoint();
    o.statusFile = SharedContainer::statusFile();
    o.treeFile = SharedContainer::treeFile();
    o.keepListFile = SharedContainer::keepListFile();
    // A system call rather than a read of the mount table: the idle tick reads one file only.
    o.isMounted = [point = o.mountPoint] { return FinderSync::volumeMountedAt(point); };
    return o;
}

bool FinderSync::volumeMountedAt(const std::filesystem::path& point) {
    constexpr long fuseMagic = 0x65735546;
    struct statfs volume {};
    // A plain directory answers statfs too, with the type of the file system it lies on, so
    // success alone proves nothing. A failed call counts as not mounted.
    if (::statfs(point.c_str(), &volume) != 0 || static_cast<long>(volume.f_type) != fuseMagic) return false;
    // The point itself is the top of a mount: its device differs from its parent's.
    struct stat here {};
    // Without the device comparison a folder deeper inside a FUSE volume would pass as well, since
    // it reports the same type.
    struct stat above {};
    return ::stat(point.c_str(), &here) == 0 && ::stat(point.parent_path().c_str(), &above) == 0 &&
           here.st_dev != above.st_dev;
}

FinderSync::FinderSync(Options options, std::shared_ptr<FinderService> service)
    : options_(std::move(options)), service_(std::move(service)) {
    // Records the mount state of the moment, so that a drive already there is not taken for one
    // that came back at the first tick. Without an isMounted callback the drive counts as away.
    driveWasMounted_ = options_.isMounted && options_.isMounted();
    refreshBadges();
}

FinderSync::~FinderSync() = default;

// ---- badges ----

void FinderSync::tick() {
    // Asked before lock_ is taken, so that a slow answer from the file system does not hold up
    // badgeState().
    const bool mounted = options_.isMounted && options_.isMounted();
    {
        std::lock_guard guard(lock_);
        // Only the step from away to mounted counts. Ticks that see mounted, away, away, mounted
        // raise watches_ once, at the fourth. When the drive goes away the badges stay as they
        // are.
        if (mounted && !driveWasMounted_) {
            logger().info("drive connected again: watching it");
            // Sent again in full to the newly watched volume.
            badges_.clear();
            // Tells refreshBadges() below to read the file even if it has not changed. Without it
            // the map just cleared would stay empty until the next change of the file.
            rereadStatus_ = true;
            ++watches_;
            // Clearing counts as a change of its own: from generation 4 this gives 5, and the
            // refresh then gives 6 if it finds badges to fill in.
            ++generation_;
        }
        driveWasMounted_ = mounted;
    }
    refreshBadges();
}

bool FinderSync::refreshBadges() {
    std::optional<drivestatus::Status> read;
    {
        // The reader has its own lock, so the file is read without holding lock_ and badgeState()
        // can answer meanwhile.
        std::lock_guard guard(readLock_);
        if (!statusReader_) statusReader_.emplace(options_.statusFile);
        // After a new watch every badge is sent again, so the file is read whatever its stamp.
        bool again = false;
        {
            std::lock_guard badgesGuard(lock_);
            // Taken and reset in one step under lock_, so each request for a reread is used up by
            // a single refresh.
            again = std::exchange(rereadStatus_, false);
        }
        // Has to come before readIfChanged(), which would otherwise compare with what it remembers
        // and might report nothing new.
        if (again) statusReader_->forget();
        read = statusReader_->readIfChanged();
    }
    if (!read) return false;
    const auto& status = *read;
    std::vector<std::string> finished;
    finished.reserve(status.finished.size());
    for (const auto& f : status.finished) finished.push_back(f.file.path);
    auto next = finder::badgesOf(finished, status.pendingPaths);
    std::lock_guard guard(lock_);
    // The file can change without changing a badge. An equal map leaves generation_ alone, so
    // callers that compare generations have nothing to fetch.
    if (next == badges_) return false;
    badges_ = std::move(next);
    ++generation_;
    return true;
}

FinderSync::BadgeState FinderSync::badgeState() const {
    std::lock_guard guard(lock_);
    // Copied under one hold of the lock, so the two counters belong to the map they are returned
    // with.
    return {generation_, watches_, badges_};
}

// ---- the selection rules ----

std::optional<std::filesystem::path> FinderSync::selectedFolder(
    const std::vector<FinderItem>& selection) const {
    // Two selected folders give none, just like a single file or an empty selection.
    if (selection.size() != 1 || !selection.front().isFolder) return std::nullopt;
    return selection.front().path;
}

std::vector<std::filesystem::path> FinderSync::itemURLs(const std::vector<FinderItem>& selection) const {
    // The comparison is by path components and not by raw text. Order and duplicates of the
    // selection are kept in the result.
    const auto root = finder::components(options_.mountPoint);
    std::vector<std::filesystem::path> out;
    for (const auto& item : selection) {
        if (finder::components(item.path) == root) continue;
        out.push_back(item.path);
    }
    return out;
}

// The caller holds treeLock_ for as long as it uses the reference, because the next call may
// change the same tree while following the file.
DriveTree& FinderSync::treeLocked() {
    // Loaded once; after that only the lines the drive appended are read.
    if (!tree_)
        tree_ = std::make_unique<DriveTree>(options_.treeFile);
    else
        tree_->follow();
    return *tree_;
}

// Walks down from the root one name at a time, each step looking only among the children of the
// node before. An item two levels below the mount point takes two steps. The mount point itself
// leaves the names empty, so the root node is the answer. The caller holds treeLock_.
std::optional<FinderSync::Found> FinderSync::lookUpLocked(const std::filesystem::path& path) {
    std::vector<std::string> names;
    if (finder::components(path) != finder::components(options_.mountPoint)) {
        const auto drivePath = finder::drivePath(path, options_.mountPoint);
        // A path outside the drive is turned away here, before the tree is loaded or followed for
        // it.
        if (!drivePath) return std::nullopt;
        names = finder::splitDrivePath(*drivePath);
    }
    DriveTree& tree = treeLocked();
    auto node = tree.node(DriveNode::rootID);
    for (const auto& name : names) {
        if (!node) return std::nullopt;
        node = tree.lookup(name, node->id);
        // Only this very name: a sibling that differs in case is another item.
        if (!node || !sameText(node->name, name)) return std::nullopt;
    }
    // Only reached without a node when the path is the mount point and the tree has no root node.
    if (!node) return std::nullopt;
    // An item can be found and still have no server id. Callers must check remoteID as well as the
    // result itself.
    return Found{node->remoteID, node->isFolder};
}

// Takes the lock that lookUpLocked() expects. Code that already holds treeLock_ must call
// lookUpLocked() directly, as the mutex is not recursive and would block on itself.
std::optional<FinderSync::Found> FinderSync::lookUp(const std::filesystem::path& path) {
    std::lock_guard guard(treeLock_);
    return lookUpLocked(path);
}

// The results line up with the paths by index. An item that was not found and one without a server
// id look the same here.
std::vector<std::optional<std::string>> FinderSync::remoteIDsLocked(
    const std::vector<std::filesystem::path>& paths) {
    std::vector<std::optional<std::string>> out;
    out.reserve(paths.size());
    for (const auto& path : paths) {
        auto found = lookUpLocked(path);
        out.push_back(found ? found->remoteID : std::nullopt);
    }
    return out;
}

// ---- menus and the keep list ----

bool FinderSync::isRoot(const std::filesystem::path& path) const {
    return path.is_absolute() && finder::components(path) == finder::components(options_.mountPoint);
}

// Compares whole components, so with the drive at /mnt/drive the path /mnt/drive2/a is outside.
// The size test must come first, because std::equal reads as many parts as the root has.
bool FinderSync::onDrive(const std::filesystem::path& path) const {
    const auto root = finder::components(options_.mountPoint);
    const auto parts = finder::components(path);
    return path.is_absolute() && parts.size() >= root.size() &&
           std::equal(root.begin(), root.end(), parts.begin());
}

// Gathers the facts about the selection and leaves the choice of entries to finder::menuItems().
// An empty result means no menu.
std::vector<finder::MenuItem> FinderSync::menu(finder::MenuKind kind,
                                               const std::vector<FinderItem>& selection,
                                               const std::optional<std::filesystem::path>& target) {
    finder::MenuFacts facts;
    // The service takes file requests into folders, not into the drive's root: the root's
    // background has nothing to offer.
    if (kind == finder::MenuKind::container && !(target && onDrive(*target) && !isRoot(*target))) return {};
    if (kind == finder::MenuKind::items) {
        if (selection.empty()) return {};
        // One item outside the drive is enough to drop the menu for the whole selection.
        for (const auto& item : selection)
            if (!onDrive(item.path)) return {};
        const auto folder = selectedFolder(selection);
        facts.selectedFolder = folder && !isRoot(*folder);
        std::vector<std::filesystem::path> paths;
        for (const auto& item : selection) paths.push_back(item.path);
        std::vector<std::string> ids;
        {
            // Held for the lookups only; the keep list is read after it is released.
            std::lock_guard guard(treeLock_);
            for (auto& id : remoteIDsLocked(paths))
                if (id) ids.push_back(*id);
        }
        // With three items selected and one still without a server id this is 2, and allKept is
        // judged on those two alone.
        facts.remoteIDs = ids.size();
        // std::all_of is true for an empty range, so without this test a selection with no ids
        // could count as kept.
        if (!ids.empty()) {
            const KeepList kept = KeepList::load(options_.keepListFile);
            facts.allKept = !kept.ids.empty() &&
                            std::all_of(ids.begin(), ids.end(),
                                        [&](const std::string& id) { return kept.ids.count(id) > 0; });
        }
        facts.itemURLs = itemURLs(selection).size();
    }
    return finder::menuItems(kind, facts);
}

FinderOutcome FinderSync::toggleKeep(const std::vector<FinderItem>& selection) {
    FinderOutcome outcome;
    std::vector<std::string> ids;
    {
        std::lock_guard guard(treeLock_);
        for (const auto& item : selection) {
            const auto found = lookUpLocked(item.path);
            if (found && found->remoteID) {
                ids.push_back(*found->remoteID);
            } else if (finder::drivePath(item.path, options_.mountPoint)) {
                // Reached for an item inside the drive that has no server id or is not in the
                // list. One outside the drive is passed over without a line.
                outcome.problems.push_back(stillUploadingLine(finder::displayName(item.path)));
            }
        }
    }
    // With nothing to toggle the keep list file is neither read nor written.
    if (ids.empty()) return outcome;
    // Loaded anew for each toggle, so the change is made to what the file holds now.
    KeepList list = KeepList::load(options_.keepListFile);
    list.toggle(ids);
    list.save(options_.keepListFile);
    return outcome;
}

// ---- service actions ----

FinderOutcome FinderSync::share(const std::vector<FinderItem>& selection, std::stop_token stop) {
    FinderOutcome outcome;
    std::vector<std::string> links;
    std::optional<std::string> userID;
    std::exception_ptr accountFailure;
    try {
        // Asked once for the whole selection. If it fails the loop still runs, so items that are
        // not uploaded yet get their own line and not the account's failure.
        userID = service_->accountID(stop);
    } catch (...) {
        // Said for every item below, as the account call gave it: signed out, refused or offline.
        accountFailure = std::current_exception();
    }
    for (const auto& url : itemURLs(selection)) {
        const std::string name = finder::displayName(url);
        std::optional<std::string> id;
        {
            // The lock ends with this block, so menus can look items up while shareLink() waits on
            // the service.
            std::lock_guard guard(treeLock_);
            auto found = lookUpLocked(url);
            if (found) id = found->remoteID;
        }
        if (!id) {
            outcome.problems.push_back(stillUploadingLine(name));
            continue;
        }
        // Never null at the test below: without a user id it holds the account's failure, and with
        // one only a throw from shareLink() gets past the continue.
        std::exception_ptr failure = accountFailure;
        if (userID) {
            try {
                links.push_back(service_->shareLink(*userID, *id, stop).toString());
                continue;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (isMissingKeys(failure)) {
            outcome.problems.push_back(unlockLine(name));
        } else {
            const std::string text = describeFailure(failure);
            logger().error("share failed: {}", text);
            outcome.problems.push_back(shareFailureLine(name, text));
        }
    }
    // Links and problems can come together: three items of which one fails give two links, joined
    // by one newline, and one line. Without a link the clipboard text stays unset.
    if (!links.empty()) {
        std::string joined;
        for (const auto& link : links) joined += (joined.empty() ? "" : "\n") + link;
        outcome.clipboard = joined;
    }
    return outcome;
}

FinderOutcome FinderSync::stopSharing(const std::vector<FinderItem>& selection, std::stop_token stop) {
    FinderOutcome outcome;
    for (const auto& url : itemURLs(selection)) {
        const std::string name = finder::displayName(url);
        std::optional<std::string> id;
        {
            std::lock_guard guard(treeLock_);
            auto found = lookUpLocked(url);
            if (found) id = found->remoteID;
        }
        if (!id) {
            outcome.problems.push_back(stillUploadingLine(name));
            continue;
        }
        // Each item has its own try, so a failure does not keep the links after it from being
        // stopped. Success adds nothing to the outcome.
        try {
            service_->stopSharing(*id, stop);
        } catch (...) {
            // A link that still works must not look revoked.
            const std::string text = describeFailure(std::current_exception());
            logger().error("stop sharing failed: {}", text);
            outcome.problems.push_back(stopFailureLine(name, text));
        }
    }
    return outcome;
}

FinderOutcome FinderSync::requestFiles(const std::vector<FinderItem>& selection,
                                       const std::optional<std::filesystem::path>& target,
                                       std::stop_token stop) {
    FinderOutcome outcome;
    auto folder = selectedFolder(selection);
    // The selection goes first; the folder the menu is about is used only when there is no single
    // selected folder.
    if (!folder) folder = target;
    if (!folder) return outcome;
    std::optional<std::string> id;
    {
        std::lock_guard guard(treeLock_);
        auto found = lookUpLocked(*folder);
        if (found && found->isFolder) id = found->remoteID;
    }
    const std::string name =
        isRoot(*folder) ? std::string(DriveNode::rootName) : finder::displayName(*folder);
    // Tested before the id, so that the root gets the advice to choose a folder whether or not its
    // node has a server id.
    if (isRoot(*folder)) {
        outcome.problems.push_back(requestFailureLine(name, rootRequestText));
        return outcome;
    }
    if (!id) {
        outcome.problems.push_back(requestFailureLine(name, notUploadedFolderText));
        return outcome;
    }
    try {
        outcome.clipboard = service_->requestFiles(*id, stop).toString();
    } catch (...) {
        outcome.problems.push_back(requestFailureLine(name, describeFailure(std::current_exception())));
    }
    return outcome;
}

// ---- texts ----

std::string FinderSync::stillUploadingLine(const std::string& name) {
    // Shared by keep, share and stop sharing, and also used for an item the file list does not
    // know yet.
    return "“" + name + "” is still uploading. Try again in a moment.";
}

std::string FinderSync::unlockLine(const std::string& name) {
    return "Open Tandry and unlock your files on this computer to share “" + name + "”.";
}

std::string FinderSync::shareFailureLine(const std::string& name, const std::string& description) {
    return "Couldn’t share “" + name + "”: " + description;
}

std::string FinderSync::stopFailureLine(const std::string& name, const std::string& description) {
    return "Couldn’t stop sharing “" + name + "”: " + description;
}

std::string FinderSync::requestFailureLine(const std::string& name, const std::string& description) {
    // The description is one of the two fixed texts in the class or the wording of a failed
    // service call.
    return "Couldn’t create a file request for “" + name + "”: " + description;
}

}  // namespace zarvo
