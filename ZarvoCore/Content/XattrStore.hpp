#pragma once
// Extended attributes of the volume's items, kept on this machine only: one file per
// attribute under root/<item id>/, named by the hexadecimal form of the attribute's name.
// Names too long for a file name that way are stored under a hashed file name with the
// name beside it. Attributes never leave the machine. An item's access time, when one was set,
// is kept in the same folder under a name no attribute maps to.
//
// Changes of one item take turns (each holds the item's own lock across its check and its synced
// writes), so they land on disk in the order they were made; changes of other items, and every
// read, go on meanwhile: no disk write happens under the store-wide lock.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zarvo {

class XattrStore {
  public:
    enum class Policy { always, mustCreate, mustReplace, remove };

    class Failure : public std::exception {
      public:
        enum class Case { missing, exists };
        explicit Failure(Case c) : case_(c) {}
        Case kind() const { return case_; }
        const char* what() const noexcept override;

      private:
        Case case_;
    };

    static constexpr const char* finderInfoName = "com.apple.FinderInfo";
    static constexpr std::uint64_t rootID = 2;

    // What the store does to the disk, replaceable so that tests can hold a change half-way.
    struct Seams {
        // Writes a whole file atomically and durably (files::writeAtomically by default).
        std::function<void(const std::filesystem::path&, std::string_view)> write;
        // Called when a change finds another change of the same item under way and waits for it.
        std::function<void(std::uint64_t)> waiting;
    };

    explicit XattrStore(std::filesystem::path root, Seams seams = {});

    const std::filesystem::path& root() const { return root_; }

    // The attribute's value; Failure missing when there is none.
    std::string get(std::string_view name, std::uint64_t id) const;
    // Writes, replaces or deletes one attribute; no value deletes.
    void set(std::string_view name, const std::optional<std::string>& value, std::uint64_t id, Policy policy);
    // The item's attribute names in string order.
    std::vector<std::string> names(std::uint64_t id) const;
    // The access time (ms since 1970) set on an item, kept beside its attributes (never listed
    // as one) and gone with them; none when none was set. Read from disk once, then from memory.
    std::optional<std::int64_t> accessTime(std::uint64_t id) const;
    void setAccessTime(std::uint64_t id, std::int64_t millis);
    // False only when the item certainly holds no attribute: answered from memory, so that a
    // listing that asks every file for its attributes never touches the disk for one without.
    bool mayHave(std::uint64_t id) const;
    void removeAll(std::uint64_t id);
    void prune(const std::function<bool(std::uint64_t)>& keeping);

    // The file that holds an attribute.
    std::filesystem::path fileFor(std::string_view name, std::uint64_t id) const;

  private:
    bool isRootFinderInfo(std::string_view name, std::uint64_t id) const;
    std::filesystem::path itemFolder(std::uint64_t id) const;

    const std::map<std::uint64_t, std::int64_t>& accessTimesLocked() const;

    // One item's turn to change: its lock, shared by every change of it under way.
    struct ItemTurn {
        std::mutex lock;
        int users = 0;
    };
    class Turn;

    std::filesystem::path root_;
    Seams seams_;
    // Guards the access times and the turns; never held across a disk write.
    mutable std::mutex lock_;
    std::map<std::uint64_t, ItemTurn> turns_;
    mutable std::optional<std::map<std::uint64_t, std::int64_t>> accessTimes_;
    // The items with a folder of attributes, read once from the disk on first use.
    std::unordered_set<std::uint64_t>& indexLocked() const;
    void indexAdd(std::uint64_t id);
    void indexRemove(std::uint64_t id);

    mutable std::mutex indexLock_;
    mutable std::optional<std::unordered_set<std::uint64_t>> index_;
};

}  // namespace zarvo
