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
// Layout: one array per field, so that a scan reads only what it tests (a kind byte, a mask of
// the bytes and one of the byte pairs a name holds, its folder) and touches the names themselves
// for the few entries those let through. Scans are shared out over the process's work pool.

#include "ZarvoCore/FileList/NodeStore.hpp"
#include "ZarvoCore/FileList/SearchKind.hpp"
#include "ZarvoCore/FileList/SearchResult.hpp"

#include <array>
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
    // Takes the list's records over without a copy, leaving the list empty.
    explicit SearchIndex(DriveTree&& tree);
    SearchIndex(DriveTree&& tree, Tuning tuning);

    std::size_t count() const { return slot_.size(); }
    std::vector<SearchResult> search(std::string_view query, SearchKind kind, std::size_t limit) const;

  private:
    SearchIndex(filelist::NodeImage image, Tuning tuning);
    void build();
    template <typename Body>
    void forChunks(std::size_t count, Body&& body) const;
    std::string_view name(std::size_t i) const {
        return {names_.data() + nameOffsets_[i], nameOffsets_[i + 1] - nameOffsets_[i] - 1};
    }
    std::string_view folderName(std::size_t f) const {
        return {folderNames_.data() + folderNameOffsets_[f], folderNameOffsets_[f + 1] - folderNameOffsets_[f]};
    }
    SearchResult result(std::size_t i) const;

    filelist::NodeImage image_;
    Tuning tuning_;

    // Per entry, in the order of the picture's slots.
    std::vector<std::uint32_t> slot_;         // the node in the picture
    std::vector<std::int64_t> modifiedAt_;
    std::vector<std::uint32_t> folderOf_;     // index in the folder arrays
    std::vector<std::uint8_t> kindBits_;      // 1 << the entry's SearchKind
    std::vector<std::uint64_t> bytes_;        // which bytes the folded name holds (letters and digits exactly)
    std::vector<std::uint64_t> pairs_;        // which adjacent byte pairs it holds, hashed into 64 bits
    std::vector<std::uint16_t> stem_;         // bytes of the folded name before the extension's dot
    std::vector<std::uint32_t> nameOffsets_;  // where each name starts in names_, one more at the end
    std::string names_;                       // folded names, each followed by a line feed
    std::vector<std::uint32_t> startOffsets_;  // each entry's first word start in starts_, one more at the end
    std::vector<std::uint16_t> starts_;        // where words start in a name, past its first byte

    // Per folder, parents before their children; the root is folder 0 and its own parent.
    std::vector<std::uint32_t> folderParent_;
    std::vector<std::uint32_t> folderSlot_;
    std::vector<std::uint32_t> folderNameOffsets_;  // into folderNames_, one more at the end
    std::string folderNames_;                       // folded

    // Per kind, its entries newest first (index order among equals); for "all", every file.
    std::array<std::vector<std::uint32_t>, 6> recent_;
};

}  // namespace zarvo
