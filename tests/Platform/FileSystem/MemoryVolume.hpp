/*
 * Keeps a small file system in one map from item id to node, where a folder's children are found
 * by scanning for nodes that name it as parent. Quick questions such as lookup and enumerate are
 * answered within the call, while work passed to answerLater is queued for a single worker thread
 * and replied to from there. Tests reach around the volume interface to plant or alter nodes, and
 * read back counters, events and reclaimed ids. Nodes, event log and job queue each have their own
 * mutex.
 */
#pragma once
// A volume held in memory, for driving the FUSE host with real system calls. Lookups try the
// exact name first, then one that differs only in ASCII letter case. Slow operations answer
// from a worker thread, as the drive's volume does. A few names act up on purpose:
//   "blocking"    a read waits until the request is interrupted, then answers interrupted
//   "fail-close"  the close that ends writing answers noSpace
//   "dropped"     a read lets go of its reply without answering

#include "Platform/FileSystem/FileSystem.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zarvo::testing {

using namespace zarvo::filesystem;

// lock_ is not recursive: find, itemOf and attributesOf expect the caller to hold it and take no
// lock themselves, while nameOf takes it and must be called without it. No method holds two of the
// three mutexes at once, so there is no lock order to respect; keep it that way when adding one.
class MemoryVolume final : public Volume {
  public:
    // next_ starts at 3, so a newly made node can never take the root's id.
    static constexpr ItemID rootID = 2;

    struct Node {
        ItemID id = 0;
        ItemID parent = 0;
        std::string name;
        ItemType type = ItemType::file;
        // Holds the bytes of a file, or the target text of a symbolic link.
        std::string data;
        std::map<std::string, std::string> xattrs;
        Time modified;
        // Taken from the volume-wide counter stamps_, so two changes to different nodes never
        // share a value. It is how a reader can tell new content apart, since writing leaves the
        // modified time as it was.
        std::uint64_t stamp = 0;
    };

    MemoryVolume() {
        nodes_[rootID] = Node{rootID, 1, "", ItemType::directory, {}, {}, {1'700'000'000, 0}, 0};
        // Started in the constructor body, when the queue, its mutex and the condition variable
        // already exist for the thread to use.
        worker_ = std::thread([this] { work(); });
    }
    ~MemoryVolume() override {
        {
            // The flag changes under the queue's mutex, so the worker cannot check it, miss the
            // notification and then sleep for good.
            std::lock_guard guard(queueLock_);
            stopping_ = true;
        }
        queueChanged_.notify_all();
        // The worker leaves only once the queue is empty, so jobs queued before this point still
        // run and reply before the members are destroyed.
        worker_.join();
    }

    // ---- What tests look at and change behind the kernel's back ----
    std::atomic<int> activations{0}, deactivations{0}, interruptedReads{0}, reads{0};
    std::mutex eventLock;
    std::vector<std::string> events;  // "open <name> <modes>", "close <name> <keeping>"
    // A multiset, so a test can see an id that was reclaimed twice.
    std::multiset<ItemID> reclaimed;

    // Returns a copy taken under the lock, so the caller can inspect it while other threads go on
    // recording. The search is pinned to position 0, which makes it a starts-with test: "open a"
    // matches "open a 1" but not "reopen a".
    std::vector<std::string> eventsOf(const std::string& prefix) {
        std::lock_guard guard(eventLock);
        std::vector<std::string> out;
        for (auto& e : events)
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }

    // Plants a file directly and returns its id. Neither the folder nor a clash of names is
    // checked, and the notifier is not told; a test that wants the change announced has to do that
    // itself through notifier().
    ItemID addBehind(ItemID folder, const std::string& name, std::string data) {
        std::lock_guard guard(lock_);
        ItemID id = next_++;
        nodes_[id] =
            Node{id, folder, name, ItemType::file, std::move(data), {}, {1'700'000'000, 0}, ++stamps_};
        return id;
    }
    // The id must already be in the volume, because indexing the map with an unknown one would add
    // a blank node. The new stamp marks the content as changed, while the modified time stays put.
    void changeBehind(ItemID id, std::string data) {
        std::lock_guard guard(lock_);
        nodes_[id].data = std::move(data);
        nodes_[id].stamp = ++stamps_;
    }
    // Hands out a shared pointer, so the notifier stays alive for the caller even if setNotifier
    // replaces it meanwhile.
    std::shared_ptr<Notifier> notifier() {
        std::lock_guard guard(lock_);
        return notifier_;
    }
    std::optional<ItemID> idOf(ItemID folder, const std::string& name) {
        std::lock_guard guard(lock_);
        auto found = find(folder, name);
        if (!found) return std::nullopt;
        return found->id;
    }

    // ---- Volume ----
    void activate(Reply<ItemID> reply) override {
        // Answered on the calling thread, without going through the worker.
        ++activations;
        reply(rootID);
    }
    void deactivate(Reply<Done> reply) override {
        ++deactivations;
        reply(Done{});
    }
    void setNotifier(std::shared_ptr<Notifier> notifier) override {
        std::lock_guard guard(lock_);
        notifier_ = std::move(notifier);
    }

    Result<Item> lookup(ItemID folder, std::string_view name) override {
        std::lock_guard guard(lock_);
        auto* node = find(folder, name);
        if (!node) return Error::notFound;
        // The item carries the stored spelling, so looking up "readme" may come back named
        // "README".
        return itemOf(*node);
    }
    Result<ItemAttributes> attributes(ItemID item) override {
        std::lock_guard guard(lock_);
        auto found = nodes_.find(item);
        if (found == nodes_.end()) return Error::notFound;
        return attributesOf(found->second);
    }
    void setAttributes(ItemID item, AttributeChanges changes, Reply<ItemAttributes> reply) override {
        // The lambda copies its captures because it runs on the worker after this call has
        // returned. Its spelled-out return type lets one body return either an Error or a value.
        answerLater(reply, [=, this]() -> decltype(resultOf(reply)) {
            std::lock_guard guard(lock_);
            auto found = nodes_.find(item);
            if (found == nodes_.end()) return Error::notFound;
            if (changes.size) {
                if (found->second.type != ItemType::file) return Error::isDirectory;
                // Shrinking drops the tail and growing fills with zero bytes: "abc" set to size 5
                // becomes "abc" and two zeros. The stamp moves here but not when just the time is
                // changed.
                found->second.data.resize(*changes.size, '\0');
                found->second.stamp = ++stamps_;
            }
            if (changes.modifyTime) found->second.modified = *changes.modifyTime;
            return attributesOf(found->second);
        });
    }
    Result<std::vector<DirectoryEntry>> enumerate(ItemID folder) override {
        std::lock_guard guard(lock_);
        auto found = nodes_.find(folder);
        if (found == nodes_.end()) return Error::notFound;
        if (found->second.type != ItemType::directory) return Error::notDirectory;
        std::vector<DirectoryEntry> out;
        for (auto& [id, node] : nodes_)
            if (node.parent == folder && id != rootID) out.push_back({node.name, node.type, id});
        // The map is ordered by id, so the entries are sorted by name to give a listing that does
        // not depend on creation order.
        std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
        return out;
    }
    void create(ItemID folder, std::string name, ItemType type, Reply<Item> reply) override {
        answerLater(reply, [=, this]() -> decltype(resultOf(reply)) {
            std::lock_guard guard(lock_);
            if (!nodes_.count(folder)) return Error::notFound;
            // find also matches names that differ only in letter case, so creating "notes" beside
            // "Notes" answers exists.
            if (find(folder, name)) return Error::exists;
            ItemID id = next_++;
            nodes_[id] = Node{id, folder, name, type, {}, {}, {1'700'000'000, 0}, ++stamps_};
            return itemOf(nodes_[id]);
        });
    }
    // Answers within the call, which is why it can take string views: both are copied into the
    // node before it returns.
    Result<Item> createSymbolicLink(ItemID folder, std::string_view name, std::string_view target) override {
        std::lock_guard guard(lock_);
        if (find(folder, name)) return Error::exists;
        ItemID id = next_++;
        nodes_[id] =
            Node{id, folder, std::string(name), ItemType::symbolicLink, std::string(target), {}, {}, 0};
        return itemOf(nodes_[id]);
    }
    Result<Item> createLink(ItemID, ItemID, std::string_view) override { return Error::notSupported; }
    void readSymbolicLink(ItemID item, Reply<std::string> reply) override {
        answerLater(reply, [=, this]() -> decltype(resultOf(reply)) {
            std::lock_guard guard(lock_);
            auto found = nodes_.find(item);
            if (found == nodes_.end()) return Error::notFound;
            return found->second.data;
        });
    }
    void rename(ItemID item, ItemID toFolder, std::string newName, std::optional<ItemID> over,
                Reply<std::string> reply) override {
        answerLater(reply, [=, this]() -> decltype(resultOf(reply)) {
            std::lock_guard guard(lock_);
            if (!nodes_.count(item) || !nodes_.count(toFolder)) return Error::notFound;
            // The replaced node goes first, so that two nodes with the same name never stand in
            // the folder together. The moved node keeps its id, content and stamp.
            if (over) nodes_.erase(*over);
            nodes_[item].parent = toFolder;
            nodes_[item].name = newName;
            return newName;
        });
    }
    void remove(ItemID item, ItemID, std::string, Reply<Done> reply) override {
        answerLater(reply, [=, this]() -> decltype(resultOf(reply)) {
            std::lock_guard guard(lock_);
            if (!nodes_.erase(item)) return Error::notFound;
            return Done{};
        });
    }
    // Just notes the id; the node itself stays in the map until remove or a replacing rename
    // erases it.
    void reclaim(ItemID item) override {
        std::lock_guard guard(eventLock);
        reclaimed.insert(item);
    }

    Result<Done> open(ItemID item, unsigned modes) override {
        // nameOf has released lock_ by the time record takes eventLock. An id that is no longer
        // present is logged with an empty name.
        record("open " + nameOf(item) + " " + std::to_string(modes));
        return Done{};
    }
    void close(ItemID item, unsigned keeping, Reply<Done> reply) override {
        auto name = nameOf(item);
        record("close " + name + " " + std::to_string(keeping));
        // The failure is given only when the modes still kept no longer include writing, and it
        // comes from the worker thread. Other closes are answered on the spot.
        if (name == "fail-close" && !(keeping & openWrite)) return later([reply] { reply(Error::noSpace); });
        reply(Done{});
    }
    void read(ItemID item, std::int64_t offset, std::size_t length, std::stop_token stop,
              Reply<std::string> reply) override {
        // Counted before the special names are looked at, so "blocking" and "dropped" reads are
        // included.
        ++reads;
        // Returning destroys this call's reply object unanswered, which is the case the name
        // exists to produce.
        if (nameOf(item) == "dropped") return;
        if (nameOf(item) == "blocking") {
            // Its own thread: the shared worker must stay free for other requests.
            std::thread([this, stop, reply] {
                while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++interruptedReads;
                reply(Error::interrupted);
            }).detach();
            return;
        }
        answerLater(reply, [=, this]() -> decltype(resultOf(reply)) {
            std::lock_guard guard(lock_);
            auto found = nodes_.find(item);
            if (found == nodes_.end()) return Error::notFound;
            const auto& data = found->second.data;
            // substr throws when its start lies beyond the end, so the offset is clamped first.
            // With 10 bytes, a read of 4 at offset 8 gives 2 bytes, and a read at offset 50 gives
            // an empty string.
            auto from = std::min<std::size_t>(static_cast<std::size_t>(offset), data.size());
            return data.substr(from, length);
        });
    }
    void write(ItemID item, std::int64_t offset, std::string bytes, Reply<std::size_t> reply) override {
        answerLater(reply, [=, this]() -> decltype(resultOf(reply)) {
            std::lock_guard guard(lock_);
            auto found = nodes_.find(item);
            if (found == nodes_.end()) return Error::notFound;
            auto& data = found->second.data;
            auto end = static_cast<std::size_t>(offset) + bytes.size();
            // The string must reach the end of the write before replace runs, since replace throws
            // on a start past the end. Writing "xy" at offset 5 into "abc" gives end 7: the data
            // grows to 7 bytes, and offsets 3 and 4 stay zero.
            if (data.size() < end) data.resize(end, '\0');
            data.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
            found->second.stamp = ++stamps_;
            return bytes.size();
        });
    }
    void preallocate(ItemID item, std::int64_t offset, std::int64_t length, Reply<Done> reply) override {
        answerLater(reply, [=, this]() -> decltype(resultOf(reply)) {
            std::lock_guard guard(lock_);
            auto found = nodes_.find(item);
            if (found == nodes_.end()) return Error::notFound;
            auto end = static_cast<std::size_t>(offset + length);
            // Only ever grows the file; a range already inside it changes nothing.
            if (found->second.data.size() < end) found->second.data.resize(end, '\0');
            return Done{};
        });
    }

    void getXattr(ItemID item, std::string name, Reply<std::string> reply) override {
        answerLater(reply, [=, this]() -> decltype(resultOf(reply)) {
            std::lock_guard guard(lock_);
            auto found = nodes_.find(item);
            // An unknown item and a missing attribute get the same answer.
            if (found == nodes_.end() || !found->second.xattrs.count(name)) return Error::noAttribute;
            return found->second.xattrs[name];
        });
    }
    void setXattr(ItemID item, std::string name, std::optional<std::string> value, XattrPolicy policy,
                  Reply<Done> reply) override {
        answerLater(reply, [=, this]() -> decltype(resultOf(reply)) {
            std::lock_guard guard(lock_);
            auto found = nodes_.find(item);
            if (found == nodes_.end()) return Error::notFound;
            auto& xattrs = found->second.xattrs;
            bool present = xattrs.count(name) > 0;
            // Both policy checks come before any change, so a refused call leaves the attributes
            // untouched. A policy that is none of the three named here sets the value whether or
            // not it was present.
            if (policy == XattrPolicy::mustCreate && present) return Error::exists;
            if ((policy == XattrPolicy::mustReplace || policy == XattrPolicy::remove) && !present)
                return Error::noAttribute;
            if (policy == XattrPolicy::remove)
                xattrs.erase(name);
            else
                xattrs[name] = value.value_or("");
            return Done{};
        });
    }
    void listXattrs(ItemID item, Reply<std::vector<std::string>> reply) override {
        answerLater(reply, [=, this]() -> decltype(resultOf(reply)) {
            std::lock_guard guard(lock_);
            std::vector<std::string> names;
            auto found = nodes_.find(item);
            if (found != nodes_.end())
                for (auto& [n, v] : found->second.xattrs) names.push_back(n);
            // An unknown item gives an empty list, not an error.
            return names;
        });
    }

    Result<VolumeStatistics> statistics() override {
        std::lock_guard guard(lock_);
        VolumeStatistics s;
        s.totalBlocks = 1000;
        s.freeBlocks = s.availableBlocks = 750;
        s.usedBlocks = 250;
        // Counts the root too, so a fresh volume reports 1. The block figures are fixed and do not
        // follow the stored data.
        s.totalFiles = nodes_.size();
        s.freeFiles = 2147483647;
        s.typeName = "memory";
        return s;
    }
    void synchronize(Reply<Done> reply) override { reply(Done{}); }

  private:
    static std::string folded(std::string_view s) {
        std::string out(s);
        // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
        // for bytes above 127.
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    // Scans in id order. An exact match wins at once, even after a loose one was seen; otherwise
    // the loose match with the lowest id is returned. With "Readme" as 3 and "README" as 4,
    // "README" finds 4 and "readme" finds 3. The pointer is good only while lock_ is held.
    Node* find(ItemID folder, std::string_view name) {
        Node* loose = nullptr;
        for (auto& [id, node] : nodes_) {
            if (node.parent != folder || id == rootID) continue;
            if (node.name == name) return &node;
            if (!loose && folded(node.name) == folded(name)) loose = &node;
        }
        return loose;
    }
    ItemAttributes attributesOf(const Node& node) {
        ItemAttributes a;
        a.type = node.type;
        a.mode = node.type == ItemType::file ? 0644 : 0755;
        a.linkCount = node.type == ItemType::directory ? 2 : 1;
        a.uid = geteuid();
        a.gid = getegid();
        a.size = node.data.size();
        a.allocSize = a.size;
        a.fileID = node.id;
        a.parentID = node.parent;
        // One stored time serves for all four.
        a.modifyTime = a.changeTime = a.accessTime = a.birthTime = node.modified;
        a.contentStamp = node.stamp;
        return a;
    }
    Item itemOf(const Node& node) { return Item{node.id, node.name, attributesOf(node)}; }
    std::string nameOf(ItemID item) {
        std::lock_guard guard(lock_);
        auto found = nodes_.find(item);
        return found == nodes_.end() ? std::string() : found->second.name;
    }
    void record(std::string event) {
        std::lock_guard guard(eventLock);
        events.push_back(std::move(event));
    }
    // Declared without a body because it appears only inside decltype: it turns the Reply<T> at
    // hand into the Result<T> that a job lambda must return.
    template <typename T>
    static Result<T> resultOf(const Reply<T>&);
    // Works out the answer under the lock, and replies after letting it go: a reply may call
    // back into the volume.
    template <typename T, typename Work>
    void answerLater(Reply<T> reply, Work work) {
        // The guard inside work is destroyed when work returns, which happens before reply is
        // entered.
        later([reply, work]() mutable { reply(work()); });
    }
    void later(std::function<void()> job) {
        {
            std::lock_guard guard(queueLock_);
            queue_.push_back(std::move(job));
        }
        queueChanged_.notify_one();
    }
    void work() {
        std::unique_lock guard(queueLock_);
        while (true) {
            // The predicate guards against spurious wakeups, and against a job queued before the
            // wait began.
            queueChanged_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            // Reached with an empty queue only when stopping, so pending jobs are drained first.
            if (queue_.empty()) return;
            auto job = std::move(queue_.front());
            queue_.pop_front();
            // Jobs run without the queue's mutex, so that a job or its reply may queue further
            // work without deadlock.
            guard.unlock();
            job();
            guard.lock();
        }
    }

    std::mutex lock_;
    std::map<ItemID, Node> nodes_;
    ItemID next_ = 3;
    std::uint64_t stamps_ = 0;
    std::shared_ptr<Notifier> notifier_;

    std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace zarvo::testing
