#pragma once
// Search by name over the whole drive, without the service. Built once from a still picture of
// the file list, then only read: names and folder paths are folded (case, accents and width
// removed) into bytes at build time, so a query folds only itself and compares bytes.
//
// Scores per query word: 70 at the start of the name where the name's word ends too, 60 at the
// start where it goes on, 50 / 40 at a later word start, 20 anywhere in the name, 5 in the
// folder names; a word found nowhere drops the item. +100 once when the whole query is the name
// or the name without its extension. Best first; ties newest first, then in index order.

#include "ZarvoCore/FileList/NodeStore.hpp"
#include "ZarvoCore/FileList/SearchKind.hpp"
#include "ZarvoCore/FileList/SearchResult.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

class DriveTree;

class SearchIndex {
  public:
    explicit SearchIndex(const DriveTree& tree);

    std::size_t count() const { return entries_.size(); }
    std::vector<SearchResult> search(std::string_view query, SearchKind kind, std::size_t limit) const;

  private:
    struct Folder {
        std::uint32_t parent = 0;      // index in folders_; the root is its own parent
        std::uint32_t slot = 0;        // the folder's node in the picture
        std::uint32_t pathOffset = 0;  // folded names of the chain joined by spaces, in paths_
        std::uint32_t pathLength = 0;
    };
    struct Entry {
        std::int64_t modifiedAt = 0;
        std::uint32_t slot = 0;        // the node in the picture
        std::uint32_t nameOffset = 0;  // folded name in names_
        std::uint32_t folder = 0;      // index in folders_
        std::uint32_t wordStarts = 0;  // first of this entry's word starts in starts_
        std::uint16_t nameLength = 0;
        std::uint16_t stem = 0;  // bytes of the folded name before the extension's dot
        std::uint16_t wordStartCount = 0;
        SearchKind kind = SearchKind::documents;
    };

    std::string_view name(const Entry& e) const { return {names_.data() + e.nameOffset, e.nameLength}; }
    std::string_view folderPath(std::uint32_t folder) const {
        const Folder& f = folders_[folder];
        return {paths_.data() + f.pathOffset, f.pathLength};
    }
    SearchResult result(const Entry& e) const;

    std::size_t entryAt(std::size_t offset, std::size_t from) const;

    filelist::NodeImage image_;
    std::vector<Entry> entries_;
    std::vector<Folder> folders_;
    std::string names_;  // folded names, each followed by a line feed
    std::string paths_;
    std::vector<std::uint16_t> starts_;
    // Scanned by every query, so kept apart from the entries: where each name starts in names_
    // (one more at the end), and each entry's folder.
    std::vector<std::uint32_t> nameOffsets_;
    std::vector<std::uint32_t> folderOf_;
    // A bit per pair of adjacent bytes of each name (hashed into 64): a name lacking one of a
    // word's pairs cannot hold the word, which rules out nearly every name without reading it.
    std::vector<std::uint64_t> pairs_;
    // Every entry, newest first (index order among equals).
    std::vector<std::uint32_t> byDate_;
};

}  // namespace zarvo
