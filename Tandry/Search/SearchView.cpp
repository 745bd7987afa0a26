/*
 * Turns what the user does in the search panel into calls on the model, and the model's answers
 * into texts, a notice or a closed panel. Open and reveal share one path: a row goes to `act`, the
 * model answers with an outcome, and `finish` closes the panel or sets the notice. After
 * `checking`, the model's callback brings a second outcome through `finish`. A notice hides the
 * model's message until the panel appears again or the query's text changes.
 */
#include "Tandry/Search/SearchView.hpp"

#include "ZarvoCore/API/WebUpload.hpp"

#include <algorithm>

namespace zarvo {

SearchView::SearchView(std::shared_ptr<SearchModel> model, std::function<void()> close)
    : model_(std::move(model)), close_(std::move(close)) {}

void SearchView::appeared() {
    focused.set(true);
    notice.set(std::nullopt);
    model_->refresh();
}

void SearchView::queryEdited(std::string text) {
    // Compared before `setQuery`, which takes over the text and replaces the old query. The same
    // text is still passed on, since that too searches again, but it leaves a notice standing.
    const bool changed = text != model_->query.get();
    model_->setQuery(std::move(text));
    if (changed) notice.set(std::nullopt);
}

void SearchView::act(Action action, const SearchResult& result) {
    // The answer of a look-up that had to read the list again comes later; the view may be gone.
    std::weak_ptr<bool> alive = alive_;
    // The name is copied because the callback can run after the caller's `result` is gone. `alive`
    // is tested before `this` is touched, so a late answer for a destroyed view does nothing.
    auto later = [this, alive, name = result.node.name](SearchModel::Outcome outcome) {
        if (alive.lock()) finish(outcome, name);
    };
    const auto outcome = action == Action::open ? model_->open(result, later) : model_->reveal(result, later);
    finish(outcome, result.node.name);
}

std::string SearchView::goneText(const std::string& name) {
    return "\u201c" + name + "\u201d is no longer in Tandry. It may have been moved or deleted.";
}

void SearchView::finish(SearchModel::Outcome outcome, const std::string& name) {
    switch (outcome) {
        case SearchModel::Outcome::done:
            if (close_) close_();
            break;
        case SearchModel::Outcome::notMounted:
            notice.set(std::string(noticeText));
            break;
        case SearchModel::Outcome::refused:
        case SearchModel::Outcome::checking:
            // Nothing was opened (yet); the panel stays with the results.
            break;
        case SearchModel::Outcome::gone:
            notice.set(goneText(name));
            break;
    }
}

void SearchView::openSelected() {
    if (auto r = model_->selectedResult()) act(Action::open, *r);
}

void SearchView::revealSelected() {
    if (auto r = model_->selectedResult()) act(Action::reveal, *r);
}

void SearchView::choose(SearchKind kind) {
    model_->setKind(kind);
    // Typing goes on in the field after a click on a chip.
    focused.set(false);
    // `focused` may already be true although the click took the keyboard; passing through false
    // makes this a real change.
    focused.set(true);
}

bool SearchView::showsResultArea() const {
    return !model_->results.get().empty() || model_->message.get() || notice.get();
}

std::optional<std::string> SearchView::shownMessage() const {
    if (notice.get()) return notice.get();
    return model_->message.get();
}

std::optional<std::string> SearchView::countText(std::size_t count, const std::string& groupSeparator) {
    if (count < 1) return std::nullopt;
    std::string digits = std::to_string(count);
    std::string grouped;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A separator goes in wherever a multiple of three digits is left, but not before the
        // first digit: 1234567 has 7 digits, so at i = 1 (6 left) and i = 4 (3 left), giving
        // 1,234,567.
        if (i > 0 && (n - i) % 3 == 0) grouped += groupSeparator;
        grouped += digits[i];
    }
    return grouped + (count == 1 ? " item" : " items");
}

std::optional<std::string> SearchView::matchesText(std::size_t count, bool more) {
    if (count < 1) return std::nullopt;
    if (more) return std::to_string(count) + "+ matches";
    return std::to_string(count) + (count == 1 ? " match" : " matches");
}

std::optional<std::string> SearchView::shownCountText(const std::string& groupSeparator) const {
    // The drive's size beside its recent files; beside a search, what the search found.
    if (!model_->hasIndex()) return std::nullopt;
    if (model_->showsRecent()) return countText(model_->fileCount.get(), groupSeparator);
    return matchesText(model_->results.get().size(), model_->moreResults.get());
}

std::string SearchView::locationText(const SearchResult& result) {
    std::string text = "Tandry";
    for (const auto& folder : result.folders) text += " \u203a " + folder;
    return text;
}

std::optional<std::string> SearchView::sizeText(const SearchResult& result) {
    if (result.node.isFolder) return std::nullopt;
    return fileSizeText(result.node.size);
}

double SearchView::listHeight(std::size_t rows) {
    // 8 rows give 412; 9 would give 462 and are held at 420, so the list scrolls from there.
    return std::min(50.0 * static_cast<double>(rows) + 12, maxListHeight);
}

SearchView::Rect SearchView::place(const Rect& visibleArea, double panelWidth, double panelHeight) {
    Rect r;
    // An area at x 0 and 1920 wide puts a 680 wide panel at 960 - 340 = 620.
    r.x = visibleArea.x + visibleArea.width / 2 - panelWidth / 2;
    r.y = visibleArea.y + 0.2 * visibleArea.height;
    r.width = panelWidth;
    r.height = panelHeight;
    return r;
}

}  // namespace zarvo
