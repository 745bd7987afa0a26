/*
 * Searches the drive's file list in memory and opens or reveals the chosen item through the
 * desktop. refresh() compares the list's date on disk with the date of the index and, when they
 * differ, builds a new index in the background; indexLoaded() takes it over on the main thread and
 * runs search(), which sets the rows, the message and the selection. act() makes the same
 * comparison and looks the item up again by its id when the rows may be out of date.
 */
#include "Tandry/Search/SearchModel.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace zarvo {
namespace {

log::Logger& searchLog() {
    return log::logger("Search");
}

std::optional<SearchModel::ListDate> modificationDate(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    // Whole nanoseconds, so two changes within one second can be told apart: 5 s and 20 ns give
    // 5,000,000,020.
    return static_cast<SearchModel::ListDate>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool blank(const std::string& text) {
    // Empty text counts as blank too, since the search finds nothing and gives npos.
    return text.find_first_not_of(" \t") == std::string::npos;
}

}  // namespace

std::shared_ptr<SearchModel> SearchModel::make(MainExecutor& executor, Desktop& desktop, Options options) {
    return std::shared_ptr<SearchModel>(new SearchModel(executor, desktop, std::move(options)));
}

SearchModel::SearchModel(MainExecutor& executor, Desktop& desktop, Options options)
    : executor_(executor), desktop_(desktop), options_(std::move(options)) {}

void SearchModel::setQuery(std::string text) {
    query.set(std::move(text));
    // Notes where the pointer rests while the user types, so pointerMoved() doesn't take rows
    // changing beneath it for a movement.
    recordPointer();
    search(true);
}

void SearchModel::setKind(SearchKind value) {
    kind.set(value);
    search(true);
}

// The list is the tree file together with its journal, so the later date counts: 100 and 130 give
// 130. Without a tree file there is no list, even if a journal exists.
std::optional<SearchModel::ListDate> SearchModel::newestListDate() const {
    const auto tree = modificationDate(options_.treeFile);
    if (!tree) return std::nullopt;
    const auto journal = modificationDate(DriveTree::journalURL(options_.treeFile));
    return journal ? std::max(*tree, *journal) : *tree;
}

void SearchModel::refresh() {
    const auto newest = newestListDate();
    if (!newest) {
        index_.reset();
        fileCount.set(0);
        search(false);
        return;
    }
    // One load at a time. A change during a load is found by a later refresh(), as `indexedAt`
    // then holds the older date.
    if (loading.get()) return;
    if (indexedAt.get() == newest) return;
    loading.set(true);
    ++loads_;
    std::weak_ptr<SearchModel> weak = weak_from_this();
    MainExecutor& executor = executor_;
    const auto file = options_.treeFile;
    // The date from before the read: if the list changes while it is read, the disk shows a later
    // date and the next refresh() loads again.
    const ListDate at = *newest;
    executor_.background([weak, &executor, file, at] {
        std::shared_ptr<const SearchIndex> index;
        std::unique_ptr<DriveTree> tree;
        try {
            // Read only: this program never saves the list.
            tree = std::make_unique<DriveTree>(file);
            index = std::make_shared<const SearchIndex>(std::move(*tree));
        } catch (const std::exception& e) {
            searchLog().error("the file list could not be read: {}", e.what());
        }
        // Posted even when the read failed and `index` is null, because `loading` would otherwise
        // stay set and block later loads.
        executor.post([weak, index = std::move(index), at]() mutable {
            if (auto self = weak.lock()) self->indexLoaded(std::move(index), at);
        });
        // The list's own indexes are freed here, after the index is on its way.
        tree.reset();
    });
}

void SearchModel::indexLoaded(std::shared_ptr<const SearchIndex> index, ListDate at) {
    index_ = std::move(index);
    // Set after a failed read too, so an unreadable list is tried again only once its date
    // changes.
    indexedAt.set(at);
    fileCount.set(index_ ? index_->count() : 0);
    loading.set(false);
    search(false);
    // Once a change of the list: scripts wait for it before they look at the rows.
    if (index_) searchLog().info("the file list was read: {} items", index_->count());
}

void SearchModel::search(bool resetSelection) {
    if (!index_) {
        moreResults.set(false);
        results.set({});
        message.set(std::string(noFileListText));
        return;
    }
    // One row more than shown tells whether there are more matches.
    auto found = index_->search(query.get(), kind.get(), resultLimit + 1);
    moreResults.set(found.size() > resultLimit);
    if (found.size() > resultLimit) found.resize(resultLimit);
    results.set(std::move(found));
    const auto& rows = results.get();
    if (!rows.empty()) {
        message.set(std::nullopt);
    } else {
        message.set(std::string(showsRecent() ? emptyDriveText : noMatchesText));
    }
    // Rows that change without user input keep the selection while its item is still among them,
    // wherever it now stands, and don't scroll. Otherwise the first row is selected.
    if (!resetSelection && selection.get()) {
        const auto id = *selection.get();
        if (std::any_of(rows.begin(), rows.end(), [id](const SearchResult& r) { return r.node.id == id; }))
            return;
    }
    selection.set(rows.empty() ? std::nullopt : std::optional<std::uint64_t>(rows.front().node.id));
    scrollTarget.set(selection.get());
}

void SearchModel::move(int delta) {
    const auto& rows = results.get();
    if (rows.empty()) return;
    // Stands for no selected row, so a move of +1 lands on row 0. The result is clamped to the
    // rows: with five of them, +1 from row 4 stays at 4 and -1 from row 0 stays at 0.
    long i = -1;
    if (const auto id = selection.get()) {
        for (std::size_t k = 0; k < rows.size(); ++k) {
            if (rows[k].node.id == *id) {
                i = static_cast<long>(k);
                break;
            }
        }
    }
    long j = std::min(i + delta, static_cast<long>(rows.size()) - 1);
    j = std::max(j, 0L);
    selection.set(rows[static_cast<std::size_t>(j)].node.id);
    scrollTarget.set(selection.get());
}

std::optional<SearchResult> SearchModel::selectedResult() const {
    const auto id = selection.get();
    if (!id) return std::nullopt;
    for (const auto& r : results.get())
        if (r.node.id == *id) return r;
    return std::nullopt;
}

bool SearchModel::showsRecent() const {
    // A chosen kind with no text is still a search, so finding nothing then reads as no matches
    // and not as an empty drive.
    return blank(query.get()) && kind.get() == SearchKind::all;
}

void SearchModel::recordPointer() {
    pointer_ = desktop_.mouseLocation();
}

bool SearchModel::pointerMoved() {
    const auto here = desktop_.mouseLocation();
    if (!here) return false;
    // The first position seen is only a point to compare with, not a movement.
    if (!pointer_) {
        pointer_ = here;
        return false;
    }
    // From (10, 10) to (11, 10) the distance is 1 and doesn't count; to (11, 11) it is about 1.41
    // and does. Each call measures from the position of the one before.
    const double d = std::hypot(here->x - pointer_->x, here->y - pointer_->y);
    pointer_ = here;
    return d > 1;
}

std::optional<std::filesystem::path> SearchModel::url(const SearchResult& result) const {
    std::filesystem::path item = options_.mountPoint;
    for (const auto& component : result.path()) {
        // Tested before joining, because `/=` with an absolute component would replace the path so
        // far, mount point included.
        if (!files::isSafeName(component)) return std::nullopt;
        item /= component;
    }
    return item;
}

void SearchModel::actOn(const std::filesystem::path& item, bool reveal) {
    if (reveal)
        desktop_.reveal(item);
    else
        desktop_.open(item);
}

SearchModel::Outcome SearchModel::act(const SearchResult& result, bool reveal, Finished finished) {
    if (!desktop_.isMounted()) return Outcome::notMounted;
    const auto item = url(result);
    if (!item) {
        searchLog().error("refused to open an item whose path has an unusable name (node {})",
                          result.node.id);
        return Outcome::refused;
    }
    const auto newest = newestListDate();
    // Rows as new as the list are acted on directly. So they are when the list is missing, as
    // there is nothing to look the item up in.
    if (!newest || indexedAt.get() == newest) {
        actOn(*item, reveal);
        return Outcome::done;
    }
    // The list changed since the rows were read: the item may have moved or gone. Its id stays,
    // so its path is read again from the list, off the main thread.
    std::weak_ptr<SearchModel> weak = weak_from_this();
    MainExecutor& executor = executor_;
    const auto file = options_.treeFile;
    const auto id = result.node.id;
    const bool isLink = result.node.isLink;
    executor_.background(
        [weak, &executor, file, id, isLink, reveal, finished = std::move(finished)]() mutable {
            std::optional<SearchResult> now;
            try {
                const DriveTree tree(file);
                // An id that changed between link and non-link counts as gone, so open() doesn't
                // end up opening a link.
                if (auto node = tree.node(id); node && node->isLink == isLink)
                    now = SearchResult{std::move(*node), tree.folderPath(id)};
            } catch (const std::exception& e) {
                searchLog().error("the file list could not be read: {}", e.what());
            }
            executor.post([weak, now = std::move(now), reveal, finished = std::move(finished)] {
                auto self = weak.lock();
                if (!self) return;
                Outcome outcome = Outcome::gone;
                if (now) {
                    // Asked again, as the drive may have been unmounted during the lookup.
                    if (!self->desktop_.isMounted()) {
                        outcome = Outcome::notMounted;
                    } else if (const auto item = self->url(*now)) {
                        self->actOn(*item, reveal);
                        outcome = Outcome::done;
                    } else {
                        outcome = Outcome::refused;
                    }
                }
                // The rows follow the list too.
                self->refresh();
                if (finished) finished(outcome);
            });
        });
    // Only this answer is followed by a call to `finished`, made while the model lives; the others
    // are final when returned.
    return Outcome::checking;
}

SearchModel::Outcome SearchModel::open(const SearchResult& result, Finished finished) {
    // A link's target may lie outside the drive; the file manager still shows the link itself.
    if (result.node.isLink) return desktop_.isMounted() ? Outcome::refused : Outcome::notMounted;
    return act(result, false, std::move(finished));
}

SearchModel::Outcome SearchModel::reveal(const SearchResult& result, Finished finished) {
    return act(result, true, std::move(finished));
}

}  // namespace zarvo
