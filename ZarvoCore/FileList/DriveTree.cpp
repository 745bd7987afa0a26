#include "ZarvoCore/FileList/DriveTree.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Dates.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Uuid/Uuid.hpp"
#include "ZarvoCore/FileList/StreamedFile.hpp"
#include "ZarvoCore/FileList/TreeCodec.hpp"
#include "ZarvoCore/FileList/TreeRules.hpp"
#include "ZarvoCore/FileList/TreeState.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <tuple>
#include <unordered_set>

namespace zarvo {

using filelist::CompactNode;
using filelist::noSlot;
using filelist::TreeState;

namespace {

log::Logger& logger() {
    return log::logger("Drive");
}

// Room kept beside the journal: a close answers only once its file's record is in the journal,
// so on a full disk the spare gives way to that append, a step at a time, as the status file's
// spare does for the status. It grows back only where the disk has room to spare, so that it
// never takes the last of it from the user.
constexpr off_t journalSpareBytes = 1 << 20;
constexpr off_t journalSpareStep = 64 << 10;
constexpr std::uint64_t journalSpareMargin = 64 << 20;

std::filesystem::path spareURL(const std::filesystem::path& journal) {
    return journal.string() + ".room";
}

void keepSpare(const std::filesystem::path& spare) {
    struct stat st {};
    if (::stat(spare.c_str(), &st) == 0 && st.st_size >= journalSpareBytes) return;
    struct statvfs disk {};
    if (::statvfs(spare.parent_path().c_str(), &disk) != 0 ||
        static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < journalSpareBytes + journalSpareMargin)
        return;
    const int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, files::privateFileMode);
    if (fd < 0) return;
    (void)::posix_fallocate(fd, 0, journalSpareBytes);
    ::close(fd);
}

// Frees a step of the spare; false when none is left.
bool takeFromSpare(const std::filesystem::path& spare) {
    struct stat st {};
    if (::stat(spare.c_str(), &st) != 0 || st.st_size <= 0) return false;
    if (st.st_size <= journalSpareStep) return ::unlink(spare.c_str()) == 0;
    return ::truncate(spare.c_str(), st.st_size - journalSpareStep) == 0;
}

// Applies one journal line to a loaded list whose child lists are built; false, with the list
// as it was, when the list would break its rules afterwards. `highest` is the highest id the list
// has held: ids are never handed out twice, so `nextID` stays above it.
// The queued deletes after a line, from the list before it.
void applyDeleteChanges(std::vector<PendingDelete>& list, filelist::JournalLine& line) {
    if (line.pendingDeletes) {
        list = std::move(*line.pendingDeletes);
        return;
    }
    if (!line.deletesDropped.empty()) {
        std::size_t dropped = 0;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (dropped < line.deletesDropped.size() && line.deletesDropped[dropped] == i) {
                ++dropped;
                continue;
            }
            if (kept != i) list[kept] = std::move(list[i]);
            ++kept;
        }
        list.resize(kept);
    }
    for (auto& entry : line.deletesAdded) list.push_back(std::move(entry));
}

// How the queued deletes changed since `saved` (what the files on disk hold): the positions
// dropped from it and the entries appended after them. When that says more than the list itself
// (entries changed in place, a list cleared), the line carries the list whole.
void describeDeleteChanges(const std::vector<PendingDelete>& saved, const std::vector<PendingDelete>& now,
                           filelist::JournalLine& line) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (kept < now.size() && saved[i] == now[kept])
            ++kept;
        else
            line.deletesDropped.push_back(i);
    }
    line.deletesAdded.assign(now.begin() + static_cast<std::ptrdiff_t>(kept), now.end());
    if (line.deletesDropped.size() + line.deletesAdded.size() > now.size()) {
        line.deletesDropped.clear();
        line.deletesAdded.clear();
        line.pendingDeletes = now;
    }
}

bool applyJournalLine(TreeState& s, filelist::JournalLine& line, NodeID& highest) {
    if (!line.pendingDeletes) {
        for (std::uint64_t at : line.deletesDropped) {
            if (at >= s.pendingDeletes.size()) return false;
        }
    }
    NodeID top = highest;
    for (const auto& node : line.upsert) {
        if (filelist::nodeProblem(filelist::NodeFields::of(node)) != nullptr) return false;
        top = std::max(top, node.id);
    }
    for (NodeID id : line.remove) {
        if (id == DriveNode::rootID) return false;
    }
    if (line.nextID <= top || line.nextID > filelist::highestNextID) return false;

    std::vector<std::pair<NodeID, std::optional<DriveNode>>> before;
    std::vector<NodeID> changed;
    for (const auto& node : line.upsert) {
        before.emplace_back(node.id, s.get(node.id));
        changed.push_back(node.id);
        s.set(node.id, &node);
    }
    for (NodeID id : line.remove) {
        before.emplace_back(id, s.get(id));
        s.set(id, nullptr);
    }
    if (filelist::changeProblem(s, changed) != nullptr) {
        for (auto it = before.rbegin(); it != before.rend(); ++it)
            s.set(it->first, it->second ? &*it->second : nullptr);
        return false;
    }
    s.nextID = line.nextID;
    s.seq = line.seq;
    s.synced = line.synced;
    applyDeleteChanges(s.pendingDeletes, line);
    s.pendingRemotesKnown = false;
    s.journalGen = line.g;
    highest = top;
    return true;
}

}  // namespace

DriveTree::DriveTree(std::optional<std::filesystem::path> file, Clock& clock)
    : file_(std::move(file)), clock_(clock), state_(std::make_unique<TreeState>()) {
    if (file_) load();
    ensureRoot();
}

void DriveTree::ensureRoot() {
    std::lock_guard guard(lock_);
    TreeState& s = *state_;
    // The root is always there, named as the volume.
    if (!s.store.contains(DriveNode::rootID)) {
        const DriveNode root = DriveNode::root(json::millisFromDate(clock_.now()));
        s.set(root.id, &root);
        s.setRemote(DriveNode::rootRemoteID, root.id);
    }
    auto root = *s.get(DriveNode::rootID);
    if (root.name != DriveNode::rootName) {
        root.name = DriveNode::rootName;
        s.set(root.id, &root);
        markChanged(s);
    }
    if (root.createdAt != DriveNode::rootCreatedAt) {
        root.createdAt = DriveNode::rootCreatedAt;
        s.set(root.id, &root);
    }
}

DriveTree::~DriveTree() {
    if (saver_.joinable()) {
        saver_.request_stop();
        { std::lock_guard guard(saverLock_); }
        saverWake_.notify_all();
        saver_.join();
    }
}

std::filesystem::path DriveTree::journalURL(const std::filesystem::path& snapshot) {
    std::filesystem::path p = snapshot;
    p.replace_extension("journal");
    return p;
}

// ---- loading ----

void DriveTree::load() {
    const auto journalPath = journalURL(*file_);
    // The journal first: a whole save by the writer between the two reads then gives an old
    // journal with a newer snapshot, whose old lines the generations skip.
    // The writer cuts a torn tail off the journal in place, so the journal is read, never
    // mapped; the snapshot is only ever replaced whole.
    // Marked before reading: a file replaced meanwhile is read again by the next follow().
    const FileMark journalMark = markOf(journalPath);
    filelist::PaddedText journal;
    const bool haveJournal = journal.readFile(journalPath.string(), filelist::PaddedText::Mapping::never);
    const FileMark snapshotMark = markOf(*file_);
    filelist::PaddedText snapshotText;
    const bool haveSnapshotFile =
        snapshotText.readFile(file_->string(), filelist::PaddedText::Mapping::allowed);
    std::error_code ec;
    const bool snapshotExists = haveSnapshotFile || std::filesystem::exists(*file_, ec);

    std::lock_guard guard(lock_);
    TreeState& s = *state_;
    snapshotMark_ = snapshotMark;
    journalMark_ = journalMark;
    if (!haveSnapshotFile) {
        // Missing: the first save is whole anyway. Present but unreadable: replace it.
        if (snapshotExists) {
            s.forceWhole = true;
            markChanged(s);
        }
        return;
    }

    filelist::SnapshotHeader header;
    const char* broken = nullptr;
    try {
        filelist::DecodedNodes decoded;
        header = filelist::decodeSnapshotParallel(snapshotText, decoded);
        s.store.adoptAll(std::move(decoded.nodes), std::move(decoded.texts), decoded.ranges, decoded.arenaOf);
        s.rebuildChildren();
        s.rebuildWork();
        broken = filelist::listProblem(s, header.nextID);
    } catch (const std::exception& e) {
        logger().error("The file list's snapshot does not decode ({}); starting empty", e.what());
        broken = "";
    }
    if (broken != nullptr) {
        // A list that breaks its own rules is as damaged as one that does not decode.
        if (*broken != '\0') logger().error("The file list's snapshot holds {}; starting empty", broken);
        s.reset();
        s.forceWhole = true;
        markChanged(s);
        return;
    }
    s.snapshotBytes = snapshotText.size();
    snapshotText = filelist::PaddedText();  // give the memory back before building indexes

    s.nextID = header.nextID;
    s.seq = header.seq;
    s.synced = header.synced;
    s.pendingDeletes = std::move(header.pendingDeletes);
    s.pendingRemotesKnown = false;
    s.journalGen = header.journalGen;

    if (haveJournal) {
        NodeID highest = 0;
        s.store.forEach([&](std::uint32_t, const CompactNode& n) { highest = std::max(highest, n.id); });
        const std::string_view text = journal.text();
        std::size_t pos = 0;
        std::int64_t lines = 0;
        std::uint64_t goodEnd = 0;
        bool needsNewline = false;
        while (pos < text.size()) {
            const std::size_t end = std::min(text.find('\n', pos), text.size());
            const std::string_view piece = text.substr(pos, end - pos);
            const std::size_t next = end < text.size() ? end + 1 : end;
            if (piece.empty()) {
                pos = next;
                continue;
            }
            filelist::JournalLine line;
            try {
                line = filelist::decodeJournalLine(piece);
            } catch (const std::exception&) {
                // A torn or damaged line ends the reading; the writer cuts it off before it
                // appends again, so later lines are never hidden behind it.
                break;
            }
            if (line.g > s.journalGen && !applyJournalLine(s, line, highest)) {
                logger().error("A file-list journal line breaks the list's rules; later lines are ignored");
                break;
            }
            ++lines;
            goodEnd = next;
            needsNewline = end == text.size();
            pos = next;
        }
        s.journalLines = lines;
        s.journalBytes = goodEnd;
        s.journalNeedsNewline = needsNewline;
    }

    const auto duplicates = s.rebuildRemotes();
    s.touched.clear();
    s.savedDeletes = s.pendingDeletes;

    // Duplicate repair: one node per service id, keeping dirty ones.
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> groups;
    if (!duplicates.empty()) {
        std::unordered_set<std::string_view> wanted;
        for (auto slot : duplicates) wanted.insert(*s.store.remoteID(s.store.at(slot)));
        s.store.forEach([&](std::uint32_t slot, const CompactNode& n) {
            if (n.id == DriveNode::rootID) return;
            auto r = s.store.remoteID(n);
            if (r && wanted.count(*r)) groups[*r].push_back(slot);
        });
    }
    for (auto& [remote, slots] : groups) {
        const std::string remoteID(remote);
        std::vector<DriveNode> nodes;
        for (auto slot : slots) nodes.push_back(s.store.materialize(s.store.at(slot)));
        const DriveNode* keeper = nullptr;
        for (const auto& n : nodes) {
            if (n.dirty) {
                keeper = &n;
                break;
            }
        }
        if (keeper == nullptr) {
            keeper = &*std::min_element(nodes.begin(), nodes.end(),
                                        [](const DriveNode& a, const DriveNode& b) { return a.id < b.id; });
        }
        const NodeID keeperID = keeper->id;
        s.setRemote(remoteID, keeperID);
        for (const auto& n : nodes) {
            if (n.id == keeperID || n.dirty) continue;
            std::vector<NodeID> moved;
            if (const auto* list = s.childList(n.id)) {
                for (auto slot : list->slots) moved.push_back(s.store.at(slot).id);
            }
            for (NodeID childID : moved) {
                auto child = s.get(childID);
                if (!child) continue;
                // A file holds nothing: the children wait for their folder's next record.
                child->parentID = keeper->isFolder ? keeperID : DriveNode::orphanParentID;
                s.set(childID, &*child);
            }
            s.set(n.id, nullptr);
        }
        markChanged(s);
    }
}

// ---- reading ----

std::int64_t DriveTree::seq() const {
    std::lock_guard guard(lock_);
    return state_->seq;
}

bool DriveTree::hasSynced() const {
    std::lock_guard guard(lock_);
    return state_->synced;
}

std::int64_t DriveTree::journalGen() const {
    std::lock_guard guard(lock_);
    return state_->journalGen;
}

std::int64_t DriveTree::journalLines() const {
    std::lock_guard guard(lock_);
    return state_->journalLines;
}

std::optional<DriveNode> DriveTree::node(NodeID id) const {
    std::lock_guard guard(lock_);
    return state_->get(id);
}

std::optional<DriveNode> DriveTree::nodeWithRemoteID(std::string_view remoteID) const {
    std::lock_guard guard(lock_);
    const auto slot = state_->slotOfRemote(remoteID);
    if (slot == noSlot) return std::nullopt;
    return state_->store.materialize(state_->store.at(slot));
}

std::optional<DriveNode> DriveTree::lookup(std::string_view name, NodeID folder) const {
    std::lock_guard guard(lock_);
    const auto slot = state_->findChild(name, folder);
    if (slot == noSlot) return std::nullopt;
    return state_->store.materialize(state_->store.at(slot));
}

std::optional<DriveNode> DriveTree::nodeAtPath(const std::vector<std::string>& components) const {
    auto current = node(DriveNode::rootID);
    for (const auto& component : components) {
        if (component.empty()) continue;
        if (!current) return std::nullopt;
        current = lookup(component, current->id);
    }
    return current;
}

std::vector<DriveNode> DriveTree::children(NodeID folder) const {
    std::vector<DriveNode> out;
    std::lock_guard guard(lock_);
    const TreeState& s = *state_;
    const auto* list = s.childList(folder);
    if (list == nullptr) return out;
    struct Key {
        std::string name;
        NodeID id;
        std::uint32_t slot;
    };
    std::vector<Key> keys;
    keys.reserve(list->slots.size());
    for (auto slot : list->slots) {
        const auto& n = s.store.at(slot);
        keys.push_back({filelist::composed(s.store.name(n)), n.id, slot});
    }
    // UTF-8 byte order is Unicode scalar order.
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
    out.reserve(keys.size());
    for (const auto& k : keys) out.push_back(s.store.materialize(s.store.at(k.slot)));
    return out;
}

std::vector<std::string> DriveTree::folderPath(NodeID id) const {
    std::vector<std::string> names;
    std::lock_guard guard(lock_);
    const TreeState& s = *state_;
    const CompactNode* n = s.node(id);
    if (n == nullptr) return names;
    NodeID current = n->parentID;
    // Bounded: parent links that loop give up instead of walking forever.
    for (std::size_t steps = 0; current != DriveNode::rootID; ++steps) {
        if (steps > s.store.count()) return {};
        const CompactNode* folder = s.node(current);
        if (folder == nullptr) break;
        names.emplace_back(s.store.name(*folder));
        current = folder->parentID;
    }
    std::reverse(names.begin(), names.end());
    return names;
}

std::map<NodeID, DriveNode> DriveTree::snapshot() const {
    std::map<NodeID, DriveNode> out;
    std::lock_guard guard(lock_);
    state_->store.forEach(
        [&](std::uint32_t, const CompactNode& n) { out.emplace(n.id, state_->store.materialize(n)); });
    return out;
}

std::vector<DriveNode> DriveTree::filesNamed(const std::function<bool(std::string_view)>& test,
                                             std::size_t limit) const {
    std::vector<DriveNode> out;
    if (limit == 0) return out;
    std::lock_guard guard(lock_);
    const auto& store = state_->store;
    std::vector<std::pair<NodeID, std::uint32_t>> found;
    store.forEach([&](std::uint32_t slot, const CompactNode& n) {
        if (!n.isFolder() && test(store.view().name(n))) found.emplace_back(n.id, slot);
    });
    std::sort(found.begin(), found.end());
    if (found.size() > limit) found.resize(limit);
    out.reserve(found.size());
    for (const auto& [id, slot] : found) out.push_back(store.materialize(store.view().nodes[slot]));
    return out;
}

std::vector<DriveNode> DriveTree::newestFiles(std::size_t limit) const {
    std::vector<DriveNode> out;
    if (limit == 0) return out;
    // The `limit` newest so far, the oldest of them on top, so the pass holds no more than that.
    using Entry = std::tuple<std::int64_t, NodeID, std::uint32_t>;  // modified, id, slot
    auto newer = [](const Entry& a, const Entry& b) {
        const auto& [aAt, aID, aSlot] = a;
        const auto& [bAt, bID, bSlot] = b;
        return aAt != bAt ? aAt > bAt : aID < bID;
    };
    std::vector<Entry> kept;
    std::lock_guard guard(lock_);
    const auto& store = state_->store;
    store.forEach([&](std::uint32_t slot, const CompactNode& n) {
        if (n.isFolder() || n.remoteID.isNone() || n.contentVersion < 1 || n.isDirty()) return;
        Entry entry{n.modifiedAt, n.id, slot};
        if (kept.size() < limit) {
            kept.push_back(entry);
            std::push_heap(kept.begin(), kept.end(), newer);
        } else if (newer(entry, kept.front())) {
            std::pop_heap(kept.begin(), kept.end(), newer);
            kept.back() = entry;
            std::push_heap(kept.begin(), kept.end(), newer);
        }
    });
    std::sort_heap(kept.begin(), kept.end(), newer);
    out.reserve(kept.size());
    for (const auto& [at, id, slot] : kept) out.push_back(store.materialize(store.view().nodes[slot]));
    return out;
}

std::size_t DriveTree::fileCount() const {
    std::lock_guard guard(lock_);
    return state_->store.count();
}

std::vector<DriveNode> DriveTree::dirtyNodes() const {
    std::vector<DriveNode> out;
    std::lock_guard guard(lock_);
    state_->forEachWaiting([&](std::uint32_t, const CompactNode& n) {
        if (n.isDirty()) out.push_back(state_->store.materialize(n));
    });
    return out;
}

std::vector<DriveNode> DriveTree::itemsToMove() const {
    std::vector<DriveNode> out;
    std::lock_guard guard(lock_);
    state_->forEachWaiting([&](std::uint32_t, const CompactNode& n) {
        if (n.is(CompactNode::metadataPending) && !n.remoteID.isNone())
            out.push_back(state_->store.materialize(n));
    });
    return out;
}

filelist::NodeImage DriveTree::image() const {
    std::lock_guard guard(lock_);
    return state_->store.image();
}

filelist::NodeImage DriveTree::takeImage() {
    std::lock_guard guard(lock_);
    // The rest of the state goes with the list: freeing a million items' indexes takes a while,
    // which the caller may spend after it has handed the picture on.
    return state_->store.takeImage();
}

// ---- saving ----

void DriveTree::sweepTemporaries() {
    const auto snapshotPath = *file_;
    const std::string streamed = snapshotPath.filename().string() + ".tmp-";
    const std::string replaced = "." + journalURL(snapshotPath).filename().string();
    for (const auto& entry : files::listFolder(snapshotPath.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(streamed) || (name.starts_with(replaced) && files::isTemporaryName(name))) {
            files::removeIfPresent(entry.path());
        }
    }
}

void DriveTree::markChanged(TreeState& s) {
    if (!s.changed && onUnsaved_) onUnsaved_();
    s.changed = true;
}

bool DriveTree::unsaved() const {
    std::lock_guard guard(lock_);
    return state_->changed;
}

void DriveTree::setOnUnsaved(std::function<void()> call) {
    std::lock_guard guard(lock_);
    onUnsaved_ = std::move(call);
}

bool DriveTree::save(bool wholeAsked) {
    if (!file_) return true;
    std::lock_guard writing(writing_);
    const auto snapshotPath = *file_;
    const auto journalPath = journalURL(snapshotPath);
    if (!swept_) {
        swept_ = true;
        sweepTemporaries();
    }

    std::error_code ec;
    const bool snapshotMissing = !std::filesystem::exists(snapshotPath, ec);

    struct Work {
        bool whole = false;
        std::unordered_set<NodeID> taken;
        filelist::NodeImage image;
        filelist::SnapshotHeader header;
        filelist::JournalLine line;
        std::uint64_t journalBytes = 0;
        bool needsNewline = false;
    } work;

    {
        std::lock_guard guard(lock_);
        TreeState& s = *state_;
        // Past 400 lines, and once the lines hold half as much as the snapshot: a load then
        // replays at most that, and rewriting the whole list costs a few bytes per byte of
        // journal however big the list is, instead of its size every 400 changes.
        const bool journalLong = s.journalLines > 399 && s.journalBytes >= s.snapshotBytes / 2;
        work.whole = wholeAsked || journalLong || snapshotMissing || s.forceWhole;
        if (!s.changed && !(wholeAsked && s.journalLines > 0)) return true;
        s.changed = false;
        work.taken = std::move(s.touched);
        s.touched.clear();
        if (work.whole) {
            work.image = s.store.image();
            work.header.nextID = s.nextID;
            work.header.seq = s.seq;
            work.header.synced = s.synced;
            work.header.pendingDeletes = s.pendingDeletes;
            work.header.journalGen = s.journalGen;
        } else {
            work.line.g = s.journalGen + 1;
            for (NodeID id : work.taken) {
                if (auto n = s.get(id))
                    work.line.upsert.push_back(std::move(*n));
                else
                    work.line.remove.push_back(id);
            }
            std::sort(work.line.remove.begin(), work.line.remove.end());
            work.line.nextID = s.nextID;
            work.line.seq = s.seq;
            work.line.synced = s.synced;
            describeDeleteChanges(s.savedDeletes, s.pendingDeletes, work.line);
            work.journalBytes = s.journalBytes;
            work.needsNewline = s.journalNeedsNewline;
        }
    }

    auto restore = [&](bool makeWhole) {
        std::lock_guard guard(lock_);
        TreeState& s = *state_;
        markChanged(s);
        s.touched.insert(work.taken.begin(), work.taken.end());
        if (makeWhole) s.forceWhole = true;
    };

    try {
        files::createDirectories(snapshotPath.parent_path());
    } catch (const std::exception& e) {
        logger().error("Cannot create the file list's folder: {}", e.what());
        restore(false);
        return false;
    }

    if (work.whole) {
        std::uint64_t written = 0;
        try {
            filelist::StreamedFile out(snapshotPath, files::privateFileMode);
            filelist::writeSnapshot(work.image, work.header, [&](std::string_view text) {
                out.write(text);
                written += text.size();
            });
            work.image = filelist::NodeImage();
            out.commit();
        } catch (const std::exception& e) {
            logger().error("Cannot write the file list's snapshot: {}", e.what());
            restore(false);
            return false;
        }
        {
            // From here a load takes this snapshot and skips the lines before it, even when the
            // journal cannot be emptied: the next line says how the queue moved on from this one.
            std::lock_guard guard(lock_);
            state_->savedDeletes = std::move(work.header.pendingDeletes);
            state_->snapshotBytes = written;
        }
        try {
            files::writeAtomically(journalPath, std::string_view(), files::privateFileMode);
        } catch (const std::exception& e) {
            // The snapshot holds everything; the old journal lines are older than it and skipped
            // on loading, so appending after them stays correct.
            logger().error("Cannot empty the file list's journal: {}", e.what());
            restore(false);
            return false;
        }
        keepSpare(spareURL(journalPath));
        std::lock_guard guard(lock_);
        TreeState& s = *state_;
        s.journalLines = 0;
        s.journalBytes = 0;
        s.journalNeedsNewline = false;
        s.forceWhole = false;
        return true;
    }

    std::string bytes;
    try {
        if (work.needsNewline) bytes.push_back('\n');
        bytes += filelist::encodeJournalLine(work.line);
        bytes.push_back('\n');
    } catch (const std::exception& e) {
        logger().error("Cannot encode a file-list journal line: {}", e.what());
        restore(false);
        return false;
    }

    std::optional<files::OpenFile> journal;
    bool created = false;
    try {
        try {
            journal.emplace(files::OpenFile::create(journalPath, files::OpenFile::Access::write,
                                                    {.mode = files::privateFileMode, .exclusive = true}));
            created = true;
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::file_exists) throw;
            journal.emplace(files::OpenFile::open(journalPath, files::OpenFile::Access::write));
        }
    } catch (const std::system_error& e) {
        logger().error("Cannot open the file list's journal: {}", e.code().message());
        restore(false);
        return false;
    }
    std::int64_t size = 0;
    try {
        size = journal->status().size;
    } catch (const std::system_error&) {
        journal.reset();
        restore(false);
        return false;
    }
    const auto expected = static_cast<std::int64_t>(work.journalBytes);
    if (size < expected) {
        // Someone shortened the journal: lines since the snapshot are gone from disk, so only a
        // whole save gets the list back to disk.
        journal.reset();
        logger().error("The file list's journal is shorter than written; saving whole next");
        restore(true);
        return false;
    }
    // Bytes past what this program wrote are a torn line (a crash or a failed write): cut them
    // off, or every later line would sit behind an undecodable one.
    auto append = [&] {
        if (size > expected) journal->truncate(expected);
        journal->writeAt(expected, bytes);
        journal->syncData();
        // A journal made afresh is only there for good once its folder entry is.
        if (created) files::syncDirectory(journalPath.parent_path());
    };
    try {
        for (;;) {
            try {
                append();
                break;
            } catch (const std::system_error&) {
                if (!DriveError::isDiskFull(std::current_exception()) ||
                    !takeFromSpare(spareURL(journalPath)))
                    throw;
                logger().notice("The disk is full: the file list's journal takes room kept for it");
                journal->truncate(expected);  // what the failed append left
            }
        }
    } catch (const std::system_error& e) {
        bool cut = true;
        try {
            journal->truncate(expected);
        } catch (const std::system_error&) {
            cut = false;
        }
        journal.reset();
        logger().error("Cannot append to the file list's journal: {}", e.code().message());
        restore(!cut);
        return false;
    }
    journal.reset();
    keepSpare(spareURL(journalPath));
    std::lock_guard guard(lock_);
    TreeState& s = *state_;
    applyDeleteChanges(s.savedDeletes, work.line);
    s.journalGen = work.line.g;
    s.journalLines += 1;
    s.journalBytes = work.journalBytes + bytes.size();
    s.journalNeedsNewline = false;
    return true;
}

void DriveTree::saveSoon(Clock::Duration within) {
    if (!file_) return;
    {
        std::lock_guard guard(lock_);
        if (state_->saveScheduled) return;
        state_->saveScheduled = true;
    }
    std::lock_guard guard(saverLock_);
    saverDelay_ = within;
    if (!saver_.joinable()) saver_ = std::jthread([this](std::stop_token stop) { saveLoop(stop); });
    saverWake_.notify_all();
}

void DriveTree::saveLoop(std::stop_token stop) {
    for (;;) {
        Clock::Duration delay{};
        {
            std::unique_lock guard(saverLock_);
            saverWake_.wait(guard, stop, [&] { return saverDelay_.has_value(); });
            if (stop.stop_requested()) return;
            delay = *saverDelay_;
            saverDelay_.reset();
        }
        // A sleep that ends early counts as done; a stop means the list is going away.
        clock_.sleepFor(delay, stop, Clock::Timeline::continuous);
        if (stop.stop_requested()) return;
        {
            std::lock_guard guard(lock_);
            state_->saveScheduled = false;
        }
        save(false);
    }
}

// ---- local edits ----

DriveNode DriveTree::add(std::string_view name, NodeID folder, bool isFolder,
                         const std::optional<RemoteItem>& remote) {
    std::lock_guard guard(lock_);
    TreeState& s = *state_;
    const CompactNode* parent = s.node(folder);
    if (parent == nullptr || !parent->isFolder()) throw DriveError(DriveError::Case::notFound);
    if (remote) {
        const auto slot = s.slotOfRemote(remote->id);
        if (slot != noSlot) return s.store.materialize(s.store.at(slot));
    }
    if (!isUsableName(name)) throw DriveError(DriveError::Case::invalidName);
    if (s.findChild(name, folder) != noSlot) throw DriveError(DriveError::Case::exists);
    DriveNode n;
    // Past the highest id a list may carry, a saved list would not load again.
    if (s.nextID >= filelist::highestNextID) throw DriveError(DriveError::Case::noSpace);
    n.id = s.nextID++;
    if (remote) n.remoteID = remote->id;
    n.parentID = folder;
    n.name = std::string(name);
    n.isFolder = isFolder;
    if (remote) {
        n.size = remote->size;
        n.contentVersion = remote->contentVersion;
        n.createdAt = remote->createdAt;
        n.modifiedAt = remote->modifiedAt;
    } else {
        n.createdAt = n.modifiedAt = json::millisFromDate(clock_.now());
    }
    n.clientID = uuid::random();
    if (filelist::nodeProblem(filelist::NodeFields::of(n)) != nullptr) {
        --s.nextID;
        throw DriveError(DriveError::Case::invalidName);
    }
    s.insert(n);
    markChanged(s);
    return n;
}

DriveNode DriveTree::update(NodeID id, const std::function<void(DriveNode&)>& change) {
    std::lock_guard guard(lock_);
    TreeState& s = *state_;
    auto stored = s.get(id);
    if (!stored) throw DriveError(DriveError::Case::notFound);
    DriveNode copy = *stored;
    change(copy);
    copy.id = id;
    if (copy.parentID != stored->parentID || !sameText(copy.name, stored->name)) {
        if (!isUsableName(copy.name)) throw DriveError(DriveError::Case::invalidName);
        const auto clash = s.findChild(copy.name, copy.parentID);
        if (clash != noSlot && s.store.at(clash).id != id) throw DriveError(DriveError::Case::exists);
    }
    // The list keeps the rules it is loaded by, or the writer would save a list nobody can load.
    if (filelist::nodeProblem(filelist::NodeFields::of(copy)) != nullptr)
        throw DriveError(DriveError::Case::invalidName);
    if (copy.parentID != stored->parentID) {
        const CompactNode* parent = s.node(copy.parentID);
        if (parent != nullptr && !parent->isFolder()) throw DriveError(DriveError::Case::notFolder);
        if (s.isAncestorOrSelf(id, copy.parentID)) throw DriveError(DriveError::Case::invalidName);
    }
    if (!copy.isFolder && stored->isFolder) {
        const auto* list = s.childList(id);
        if (list != nullptr && !list->slots.empty()) throw DriveError(DriveError::Case::notEmpty);
    }
    s.put(copy);
    markChanged(s);
    s.store.compactIfWasteful();
    return copy;
}

void DriveTree::remove(NodeID id) {
    std::lock_guard guard(lock_);
    TreeState& s = *state_;
    std::vector<std::string> removed;
    s.removeSubtree(id, false, removed);
    markChanged(s);
    s.store.compactIfWasteful();
}

std::vector<PendingDelete> DriveTree::pendingDeletes() const {
    std::lock_guard guard(lock_);
    return state_->pendingDeletes;
}

std::size_t DriveTree::pendingDeleteCount() const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(std::count_if(state_->pendingDeletes.begin(),
                                                  state_->pendingDeletes.end(),
                                                  [](const PendingDelete& p) { return !p.awaitsItsItem(); }));
}

std::optional<PendingDelete> DriveTree::findPendingDelete(
    const std::function<bool(const PendingDelete&)>& match) const {
    std::lock_guard guard(lock_);
    const auto& list = state_->pendingDeletes;
    const auto found = std::find_if(list.begin(), list.end(), match);
    if (found == list.end()) return std::nullopt;
    return *found;
}

void DriveTree::addPendingDelete(PendingDelete entry) {
    std::lock_guard guard(lock_);
    TreeState& s = *state_;
    if (entry.remoteID) {
        if (!s.pendingRemotesKnown) {
            s.pendingRemotes.clear();
            for (const auto& p : s.pendingDeletes)
                if (p.remoteID) s.pendingRemotes.insert(*p.remoteID);
            s.pendingRemotesKnown = true;
        }
        if (!s.pendingRemotes.insert(*entry.remoteID).second) {
            std::erase_if(s.pendingDeletes, [&](const PendingDelete& p) {
                return p.remoteID && *p.remoteID == *entry.remoteID;
            });
        }
    }
    s.pendingDeletes.push_back(std::move(entry));
    markChanged(s);
}

void DriveTree::updatePendingDeletes(const std::function<void(std::vector<PendingDelete>&)>& change) {
    std::lock_guard guard(lock_);
    change(state_->pendingDeletes);
    state_->pendingRemotesKnown = false;
    markChanged(*state_);
}

void DriveTree::setRefusedNameHandler(RefusedNameHandler handler) {
    std::lock_guard guard(handlerLock_);
    refusedHandler_ = std::move(handler);
}

void DriveTree::reportRefused(std::vector<RefusedName> refused) {
    if (refused.empty()) return;
    RefusedNameHandler handler;
    std::vector<RefusedName> fresh;
    {
        std::lock_guard guard(handlerLock_);
        for (auto& r : refused) {
            if (refusedReported_.insert(r.remoteID).second) fresh.push_back(std::move(r));
        }
        handler = refusedHandler_;
    }
    for (const auto& r : fresh) {
        logger().error("A service item's name cannot be used on the volume ({}); it stays out of the drive",
                       r.reason);
        if (handler) handler(r);
    }
}

}  // namespace zarvo

// ---- following the writer ----

namespace zarvo {

DriveTree::FileMark DriveTree::markOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

namespace {

std::optional<std::string> remoteOf(const TreeState& s, NodeID id) {
    const CompactNode* node = s.node(id);
    if (node == nullptr) return std::nullopt;
    auto remote = s.store.remoteID(*node);
    return remote ? std::optional<std::string>(std::string(*remote)) : std::nullopt;
}

}  // namespace

bool DriveTree::follow() {
    if (!file_) return false;
    const auto journalPath = journalURL(*file_);
    const FileMark snapshot = markOf(*file_);
    const FileMark journal = markOf(journalPath);
    std::uint64_t from = 0;
    bool whole = false;
    {
        std::lock_guard guard(lock_);
        const TreeState& s = *state_;
        // The writer replaces the snapshot and empties the journal by renames; it appends in place.
        whole = !(snapshot == snapshotMark_) || journal.inode != journalMark_.inode ||
                journal.device != journalMark_.device ||
                journal.size < static_cast<std::int64_t>(s.journalBytes);
        if (!whole && journal.size == static_cast<std::int64_t>(s.journalBytes)) return false;
        from = s.journalBytes;
    }
    if (!whole) {
        std::string added;
        {
            std::ifstream in(journalPath, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(from));
            added.assign(std::istreambuf_iterator<char>(in), {});
        }
        // Only whole lines: the writer may be in the middle of one.
        const std::size_t lastNewline = added.rfind('\n');
        if (lastNewline == std::string::npos) return false;
        added.resize(lastNewline + 1);
        std::lock_guard guard(lock_);
        TreeState& s = *state_;
        // Every id handed out lies below nextID.
        NodeID highest = s.nextID > 0 ? s.nextID - 1 : 0;
        std::size_t pos = 0;
        while (pos < added.size() && !whole) {
            const std::size_t end = added.find('\n', pos);
            const std::string_view piece(added.data() + pos, end - pos);
            pos = end + 1;
            if (piece.empty()) continue;
            try {
                auto line = filelist::decodeJournalLine(piece);
                if (line.g > s.journalGen) {
                    // The line's nodes as they were, for the index by service id.
                    std::vector<std::pair<NodeID, std::optional<std::string>>> old;
                    for (const auto& node : line.upsert) old.emplace_back(node.id, remoteOf(s, node.id));
                    for (NodeID id : line.remove) old.emplace_back(id, remoteOf(s, id));
                    const auto upserted = line.upsert;
                    if (!applyJournalLine(s, line, highest)) {
                        whole = true;
                    } else {
                        for (const auto& [id, remote] : old)
                            if (remote) s.eraseRemoteIfNames(*remote, id);
                        for (const auto& node : upserted) {
                            if (!node.remoteID) continue;
                            // A service id on two items: a load repairs that, so read the files
                            // as a load would instead of keeping both.
                            const auto slot = s.slotOfRemote(*node.remoteID);
                            if (slot != noSlot && s.store.at(slot).id != node.id) {
                                whole = true;
                                break;
                            }
                            s.setRemote(*node.remoteID, node.id);
                        }
                    }
                }
            } catch (const std::exception&) {
                whole = true;
            }
            if (!whole) {
                s.journalLines += 1;
                s.journalBytes = from + pos;
            }
        }
        s.touched.clear();
        if (!whole) return true;
    }
    {
        std::lock_guard guard(lock_);
        state_->reset();
    }
    load();
    ensureRoot();
    return true;
}

}  // namespace zarvo
