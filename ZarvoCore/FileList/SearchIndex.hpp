#pragma once
// Search by name over the whole drive, without the service. Built once from a still picture of
// the file list, then only read: names are folded (case, accents and width removed) into one
// buffer at build time, so a query folds only itself and compares bytes.
//
// Scores per query word: 70 at the start of the name where the name's word ends too, 60 at the
// start where it goes on, 50 / 40 at a later word start, 20 anywhere in the name, 5 in the
// folder names; a word found nowhere drops the item. +100 once when the whole query is the name
// or the name without its extension. Best first; ties newest first, then in index order.
//
// Scans are shared out over the process's work pool, a block of entries at a time.

#include "ZarvoCore/FileList/NodeStore.hpp"
#include "ZarvoCore/FileList/SearchKind.hpp"
#include "ZarvoCore/FileList/SearchResult.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

class DriveTree;
class WorkPool;

class SearchIndex {
  public:
    struct Tuning {
        // Entries (or nodes, while building) per chunk of work; a list no larger is one chunk on
        // the calling thread.
        std::size_t chunk = 32768;
        WorkPool* pool = nullptr;  // none: the shared pool
    };

    // Copies the list's records; the list stays usable.
    explicit SearchIndex(const DriveTree& tree);
    SearchIndex(const DriveTree& tree, Tuning tuning);
    // Takes the list's records over without a copy; afterwards the list may only be destroyed.
    explicit SearchIndex(DriveTree&& tree);
    SearchIndex(DriveTree&& tree, Tuning tuning);

    std::size_t count() const { return count_; }
    std::vector<SearchResult> search(std::string_view query, SearchKind kind, std::size_t limit) const;

  private:
    // The entries of one run of the picture's slots, in slot order, one array per field, so that
    // a scan reads only what it tests (a kind bit, masks of the bytes and byte pairs a name holds,
    // its folder) and touches the names themselves for the few entries those let through.
    struct Block {
        std::size_t first = 0;            // index of its first entry among all entries
        std::vector<std::uint32_t> slot;  // the node in the picture
        std::vector<std::int64_t> modifiedAt;
        std::vector<std::uint32_t> folder;   // index in the folder arrays
        std::vector<std::uint8_t> kindBits;  // 1 << the entry's SearchKind
        std::vector<std::uint64_t> bytes;    // which bytes the folded name holds (letters and digits exactly)
        std::vector<std::uint64_t> pairs;    // which adjacent byte pairs it holds, hashed into 64 bits
        std::vector<std::uint16_t> stem;     // bytes of the folded name before the extension's dot
        std::vector<std::uint32_t> nameEnd;  // where each name ends in names (past its line feed)
        std::string names;                   // folded names, each followed by a line feed
        std::vector<std::uint32_t> startEnd;  // where each entry's word starts end in starts
        std::vector<std::uint16_t> starts;    // where words start in a name, past its first byte

        std::size_t size() const { return slot.size(); }
        std::string_view name(std::size_t j) const {
            const std::uint32_t from = j == 0 ? 0 : nameEnd[j - 1];
            return {names.data() + from, nameEnd[j] - from - 1};
        }
    };

    SearchIndex(filelist::NodeImage image, Tuning tuning);
    void build();
    template <typename Body>
    void forChunks(std::size_t count, Body&& body) const;
    std::string_view folderName(std::size_t f) const {
        return {folderNames_.data() + folderNameOffsets_[f],
                folderNameOffsets_[f + 1] - folderNameOffsets_[f]};
    }
    SearchResult result(std::size_t index) const;

    filelist::NodeImage image_;
    Tuning tuning_;
    std::vector<Block> blocks_;
    std::size_t count_ = 0;

    // Per folder, parents before their children; the root is folder 0 and its own parent.
    std::vector<std::uint32_t> folderParent_;
    std::vector<std::uint32_t> folderSlot_;
    std::vector<std::uint32_t> folderNameOffsets_;  // into folderNames_, one more at the end
    std::string folderNames_;                       // folded
};

}  // namespace zarvo
