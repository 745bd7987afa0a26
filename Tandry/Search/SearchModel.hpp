#pragma once
// The state behind the search panel: the text typed, the kind wanted, the rows on show and the
// selected one, over an index of the drive's file list. The list is read from the container's
// tree.json and its journal (never written here), off the main thread, and only when one of the
// two files changed since the last read. Results are opened or revealed through the mounted
// volume only, and only while it is mounted. Every member runs on the executor's main thread.

#include "ZarvoCore/FileList/SearchIndex.hpp"
#include "ZarvoCore/FileList/SearchKind.hpp"
#include "ZarvoCore/FileList/SearchResult.hpp"
#include "ZarvoCore/Foundation/MainExecutor.hpp"
#include "ZarvoCore/Foundation/Observed.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

class SearchModel : public std::enable_shared_from_this<SearchModel> {
  public:
    struct Point {
        double x = 0;
        double y = 0;
    };

    // What the model asks of the desktop; called on the main thread, each returns at once.
    class Desktop {
      public:
        virtual ~Desktop() = default;
        // The mouse pointer in screen coordinates, none when the desktop does not tell.
        virtual std::optional<Point> mouseLocation() = 0;
        // Whether the drive is mounted now (read from the mount table, never from the volume).
        virtual bool isMounted() = 0;
        // Opens the item with its default application.
        virtual void open(const std::filesystem::path& item) = 0;
        // Shows the item selected in a file-manager window.
        virtual void reveal(const std::filesystem::path& item) = 0;
    };

    struct Options {
        std::filesystem::path treeFile;    // the container's Drive/tree.json
        std::filesystem::path mountPoint;  // where the drive is mounted
    };

    // How an open or reveal went. `checking`: the file list changed since the index was read, so
    // the item is looked up again by its id off the main thread (it may have moved) and the
    // answer (done, or gone when it is no longer in the list) follows through the callback.
    enum class Outcome { done, notMounted, refused, checking, gone };
    using Finished = std::function<void(Outcome)>;

    static constexpr std::size_t resultLimit = 50;
    static constexpr const char* noFileListText =
        "Tandry\u2019s file list isn\u2019t on this computer yet. It appears once the drive is connected.";
    static constexpr const char* emptyDriveText = "Nothing in Tandry yet.";
    static constexpr const char* noMatchesText = "No matches";

    // The newest modification time of the file list, in nanoseconds since 1970.
    using ListDate = std::int64_t;

    // The executor and the desktop must outlive the model.
    static std::shared_ptr<SearchModel> make(MainExecutor& executor, Desktop& desktop, Options options);

    // ---- What views read ----
    Observed<std::string> query;                 // set through setQuery
    Observed<SearchKind> kind{SearchKind::all};  // set through setKind
    Observed<std::vector<SearchResult>> results;
    Observed<std::optional<std::uint64_t>> selection;
    Observed<std::optional<std::uint64_t>> scrollTarget;
    Observed<std::size_t> fileCount{0};
    Observed<std::optional<std::string>> message;
    Observed<std::optional<ListDate>> indexedAt;
    Observed<bool> loading{false};
    // More matches than the rows shown.
    Observed<bool> moreResults{false};

    // Every assignment, also of the same text, records the pointer and searches again with the
    // selection on the first row.
    void setQuery(std::string text);
    // Every assignment, also of the same kind, searches again with the selection on the first row.
    void setKind(SearchKind value);
    // Reloads the index when the file list changed since it was read.
    void refresh();
    void search(bool resetSelection);
    void move(int delta);
    // Selects a row under a moving pointer (a hover); the list does not scroll for it.
    void select(std::uint64_t id) { selection.set(id); }

    std::optional<SearchResult> selectedResult() const;
    bool showsRecent() const;
    // Records the pointer; whether it moved more than 1 point since the last record.
    bool pointerMoved();
    void recordPointer();
    const std::optional<Point>& pointer() const { return pointer_; }
    bool hasIndex() const { return index_ != nullptr; }

    // The item's path on the mounted volume: the mount point, then each folder and the name.
    // None when a component is empty, ".", "..", or holds "/" or NUL (or is longer than a name
    // may be): such a path could lead out of the drive, and the names come from the service.
    std::optional<std::filesystem::path> url(const SearchResult& result) const;
    Outcome open(const SearchResult& result, Finished finished = {});
    Outcome reveal(const SearchResult& result, Finished finished = {});

    // Index loads started so far.
    std::uint64_t loads() const { return loads_; }

  private:
    SearchModel(MainExecutor& executor, Desktop& desktop, Options options);
    std::optional<ListDate> newestListDate() const;
    void indexLoaded(std::shared_ptr<const SearchIndex> index, ListDate at);
    Outcome act(const SearchResult& result, bool reveal, Finished finished);
    void actOn(const std::filesystem::path& item, bool reveal);

    MainExecutor& executor_;
    Desktop& desktop_;
    Options options_;
    std::shared_ptr<const SearchIndex> index_;
    std::optional<Point> pointer_;
    std::uint64_t loads_ = 0;
};

}  // namespace zarvo
