#pragma once
// The search panel's rules apart from its drawing: the drive-not-connected notice, what a click,
// Return or Command-Return on a row does, the texts of a row and the list's height, and where the
// panel stands on the screen. Main thread only.

#include "Tandry/Search/SearchModel.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarvo {

class SearchView {
  public:
    enum class Action { open, reveal };

    struct Rect {
        double x = 0;
        double y = 0;  // the top edge; y grows downward
        double width = 0;
        double height = 0;
    };

    static constexpr const char* placeholderText = "Search Tandry";
    static constexpr const char* recentHeading = "Recent";
    static constexpr const char* openText = "Open";
    static constexpr const char* revealText = "Show in Files";
    static constexpr const char* noticeText = "Connect the Tandry drive to open files (open the Tandry app).";
    static constexpr double width = 680;
    static constexpr double maxListHeight = 420;

    // `close` hides the panel.
    SearchView(std::shared_ptr<SearchModel> model, std::function<void()> close);

    SearchModel& model() { return *model_; }
    Observed<std::optional<std::string>> notice;
    // Whether the search field should hold the keyboard; views follow it.
    Observed<bool> focused{false};

    // The view came on screen.
    void appeared();
    // The field's text changed.
    void queryEdited(std::string text);
    void act(Action action, const SearchResult& result);
    void openSelected();
    void revealSelected();
    void choose(SearchKind kind);

    // Whether the result area shows at all.
    bool showsResultArea() const;
    // The notice, else the model's message.
    std::optional<std::string> shownMessage() const;

    // "1,234 items" ("1 item") with the locale's group separator; none below 1.
    static std::optional<std::string> countText(std::size_t count, const std::string& groupSeparator);
    // "1 match", "12 matches", "50+ matches" when more matched than are shown; none for no match
    // (the message says so).
    static std::optional<std::string> matchesText(std::size_t count, bool more);
    // The count beside the chips: the drive's items beside the recent files, else the matches.
    std::optional<std::string> shownCountText(const std::string& groupSeparator) const;
    // The notice for a result that is no longer in the file list.
    static std::string goneText(const std::string& name);
    // "Tandry", then " › " and each folder.
    static std::string locationText(const SearchResult& result);
    // The size of a file in the file style; none for a folder.
    static std::optional<std::string> sizeText(const SearchResult& result);
    // min(50 × rows + 12, 420).
    static double listHeight(std::size_t rows);
    // The panel's top-left corner: centred across the visible area, its top a fifth of the
    // visible height below the area's top.
    static Rect place(const Rect& visibleArea, double panelWidth, double panelHeight);

  private:
    void finish(SearchModel::Outcome outcome, const std::string& name);

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<SearchModel> model_;
    std::function<void()> close_;
};

}  // namespace zarvo
