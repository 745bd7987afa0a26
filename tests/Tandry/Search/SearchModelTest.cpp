/*
 * Runs the search model and its view over real list files in a temporary folder, with a fake
 * desktop that records what would be opened. A test writes tree.json, and sometimes tree.journal,
 * through DriveTree; refresh() or the view's appeared() then queues a load, and executor.drain()
 * runs it and publishes the rows. Checks on loaded rows therefore come after a drain, while
 * queries and moves of the selection take effect at once. Reloads depend on the files' dates, so
 * tests that need a change to be noticed set those dates by hand.
 */
#include "Tandry/Search/SearchModel.hpp"
#include "Tandry/Search/SearchView.hpp"

#include "ZarvoCore/FileList/DriveTree.hpp"
#include "tests/ZarvoCore/FileList/TestSupport.hpp"
#include "tests/ZarvoCore/Privacy/ApprovalSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace zarvo;
using namespace zarvo::testing;
namespace fs = std::filesystem;

namespace {

// Stands in for the file manager and the pointer. Tests set mouse and mounted, then read which
// paths were passed on.
class FakeDesktop : public SearchModel::Desktop {
  public:
    std::optional<SearchModel::Point> mouseLocation() override { return mouse; }
    bool isMounted() override { return mounted; }
    void open(const fs::path& item) override { opened.push_back(item); }
    void reveal(const fs::path& item) override { revealed.push_back(item); }

    std::optional<SearchModel::Point> mouse = SearchModel::Point{10, 10};
    bool mounted = true;
    std::vector<fs::path> opened, revealed;
};

// The modification time matters because recent files are listed with the newest first.
RemoteItem file(std::string id, std::string parent, std::string name, std::int64_t modified) {
    auto r = remoteFile(std::move(id), std::move(parent), std::move(name));
    r.modifiedAt = modified;
    return r;
}

RemoteItem folder(std::string id, std::string parent, std::string name, std::int64_t modified) {
    auto r = remoteFolder(std::move(id), std::move(parent), std::move(name));
    r.modifiedAt = modified;
    return r;
}

// Sets a file's modification time, so that a change is seen however coarse the clock.
void touch(const fs::path& file, std::int64_t seconds) {
    // Access and modification time both get whole seconds, so the date in nanoseconds can be
    // worked out exactly: 2000 here is 2000 * 1'000'000'000.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class SearchModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep runs at the same time apart. Anything left by an
        // earlier run under the same name is removed first.
        folder_ =
            fs::temp_directory_path() / ("search-model-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "Drive");
        // The model gets the path of the list and the folder the drive is mounted at. No list
        // exists yet, so a test can also begin without one.
        model = SearchModel::make(executor, desktop, {treeFile(), "/media/Tandry"});
    }
    void TearDown() override {
        // The model goes before the folder with the files it reads.
        model.reset();
        fs::remove_all(folder_);
    }
    fs::path treeFile() const { return folder_ / "Drive" / "tree.json"; }
    fs::path journalFile() const { return folder_ / "Drive" / "tree.journal"; }

    // Writes the list as the drive would: a whole snapshot, then changes in the journal.
    void writeList(const std::vector<RemoteItem>& items, const std::vector<RemoteItem>& later = {}) {
        // save(true) writes the snapshot and save(false) adds to the journal. The second apply
        // carries a higher number, 2 after 1, as the later change.
        DriveTree tree(treeFile());
        tree.apply(items, 1, true);
        ASSERT_TRUE(tree.save(true));
        if (!later.empty()) {
            tree.apply(later, 2, true);
            ASSERT_TRUE(tree.save(false));
        }
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& r : model->results.get()) out.push_back(r.node.name);
        return out;
    }
    // Looks only among the rows shown now. A missing name fails the test and gives 0, so the
    // comparison that follows will most likely fail too.
    std::uint64_t idOf(const std::string& name) const {
        for (const auto& r : model->results.get())
            if (r.node.name == name) return r.node.id;
        ADD_FAILURE() << name << " is not listed";
        return 0;
    }

    ManualExecutor executor;
    FakeDesktop desktop;
    std::shared_ptr<SearchModel> model;
    fs::path folder_;
};

TEST_F(SearchModelTest, TheFirstShowWaitsForTheBackgroundLoadThenListsRecentFilesWithTheFirstSelected) {
    writeList(
        {file("1", "root", "old.txt", 1), file("2", "root", "new.txt", 5), folder("f", "root", "Box", 9)});
    model->setQuery("");
    model->refresh();
    EXPECT_TRUE(model->loading.get());
    // Until the first load has run there is no index, so the message is the same as for a missing
    // list; loading tells the two apart.
    EXPECT_EQ(model->message.get(), SearchModel::noFileListText);
    EXPECT_TRUE(model->results.get().empty());
    // Runs only what is queued for the main thread. One background job must be left, which shows
    // that the file isn't read on the main thread.
    executor.runMain();
    EXPECT_EQ(executor.pendingBackground(), 1u) << "the load runs off the main thread";

    executor.drain();
    EXPECT_FALSE(model->loading.get());
    // The folder counts here, though the recent list below leaves it out: three items, two rows.
    EXPECT_EQ(model->fileCount.get(), 3u);
    EXPECT_EQ(names(), (std::vector<std::string>{"new.txt", "old.txt"}));
    EXPECT_TRUE(model->showsRecent());
    EXPECT_EQ(model->message.get(), std::nullopt);
    // The newest file is both selected and scrolled to, so the return key has something to act on
    // at once.
    EXPECT_EQ(model->selection.get(), idOf("new.txt"));
    EXPECT_EQ(model->scrollTarget.get(), idOf("new.txt"));
}

TEST_F(SearchModelTest, TheIndexIsReloadedOnlyWhenTheListOrItsJournalChanges) {
    writeList({file("1", "root", "a.txt", 1)});
    // A fixed date for the snapshot makes the later dates of the journal, 2000 and 500, clearly
    // different from it.
    touch(treeFile(), 1000);
    model->refresh();
    executor.drain();
    model->refresh();
    executor.drain();
    EXPECT_EQ(model->loads(), 1u) << "showing twice without a change loads once";

    // A journal written later is a change; its date becomes the index's.
    {
        // A new tree reads the list from disk, as the drive's own would, and puts only the change
        // in the journal.
        DriveTree tree(treeFile());
        tree.apply({file("2", "root", "b.txt", 2)}, 2, true);
        ASSERT_TRUE(tree.save(false));
    }
    touch(journalFile(), 2000);
    model->refresh();
    executor.drain();
    EXPECT_EQ(model->loads(), 2u);
    // The snapshot is dated 1000 and the journal 2000, and the index takes the later of them.
    EXPECT_EQ(model->indexedAt.get(), 2000LL * 1'000'000'000);
    EXPECT_EQ(model->fileCount.get(), 2u);

    // An earlier date counts as a change too.
    touch(journalFile(), 500);
    // The snapshot stays at 1000 while the journal went from 2000 back to 500. A check for
    // something newer than the index would miss this, so dates are compared for being different.
    model->refresh();
    executor.drain();
    EXPECT_EQ(model->loads(), 3u);

    // One load at a time: a refresh during a load starts none.
    touch(treeFile(), 3000);
    model->refresh();
    // Comes while the first load is still queued, so the count goes from 3 to 4 and not to 5.
    model->refresh();
    executor.drain();
    EXPECT_EQ(model->loads(), 4u);
}

TEST_F(SearchModelTest, AJournalWithoutItsListIsNoFileList) {
    writeList({file("1", "root", "a.txt", 1)}, {file("2", "root", "b.txt", 2)});
    model->refresh();
    executor.drain();
    ASSERT_EQ(model->fileCount.get(), 2u);
    // The journal holds only changes, so without the snapshot there is nothing to apply them to.
    // The index already in memory must be dropped too and not shown as if it were current.
    fs::remove(treeFile());
    ASSERT_TRUE(fs::exists(journalFile()));
    model->refresh();
    executor.drain();
    EXPECT_FALSE(model->hasIndex());
    EXPECT_EQ(model->fileCount.get(), 0u);
    EXPECT_TRUE(model->results.get().empty());
    EXPECT_EQ(model->message.get(), SearchModel::noFileListText);
}

TEST_F(SearchModelTest, AnUnreadableListGivesAnEmptyIndexAndNoError) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // refresh. Unlike a missing list, a broken one gives an index, only with nothing in it.
    std::ofstream(treeFile()) << "{not json";
    model->refresh();
    executor.drain();
    EXPECT_TRUE(model->hasIndex());
    EXPECT_EQ(model->fileCount.get(), 0u);
    EXPECT_EQ(model->message.get(), SearchModel::emptyDriveText);
}

TEST_F(SearchModelTest, MessagesFollowTheQueryAndKind) {
    writeList({file("1", "root", "notes.txt", 1)});
    model->refresh();
    executor.drain();
    // Spaces and tabs count as no query and show recent files, while a newline does not, though it
    // still finds rows. An empty query with a kind chosen isn't the recent list either, so no
    // photos means no matches.
    struct Case {
        std::string query;
        SearchKind kind;
        bool recent;
        std::optional<std::string> message;
    } cases[] = {
        {"   \t", SearchKind::all, true, std::nullopt},
        {"\n", SearchKind::all, false, std::nullopt},  // the index trims it; no heading
        {"zebra", SearchKind::all, false, SearchModel::noMatchesText},
        {"", SearchKind::photos, false, SearchModel::noMatchesText},
        {"note", SearchKind::documents, false, std::nullopt},
    };
    for (const auto& c : cases) {
        model->setKind(c.kind);
        model->setQuery(c.query);
        EXPECT_EQ(model->showsRecent(), c.recent) << c.query;
        EXPECT_EQ(model->message.get(), c.message) << c.query;
    }
}

TEST_F(SearchModelTest, AnEmptyDriveSaysSoUnderRecent) {
    // The folder is in the index, but recent files leave folders out, so the drive counts as empty
    // here.
    writeList({folder("f", "root", "Only a folder", 1)});
    model->refresh();
    executor.drain();
    model->setQuery(" ");
    EXPECT_TRUE(model->results.get().empty());
    EXPECT_EQ(model->message.get(), SearchModel::emptyDriveText);
}

TEST_F(SearchModelTest, TypingPutsTheSelectionOnTheFirstRowAndAReloadKeepsIt) {
    writeList({file("1", "root", "report one.txt", 3), file("2", "root", "report two.txt", 2),
               file("3", "root", "report three.txt", 1)});
    model->refresh();
    executor.drain();
    model->setQuery("report");
    // The file dated 3 is the newest of three equal matches and so the first row.
    const auto first = model->selection.get();
    model->move(1);
    ASSERT_NE(model->selection.get(), first);
    // A character that leaves the same first row still brings the selection back to it.
    model->setQuery("repor");
    EXPECT_EQ(model->selection.get(), first);

    // A reload that still lists the selected row keeps it and does not scroll.
    model->move(2);
    // From the first of three rows, two down is the last, report three.txt.
    const auto kept = model->selection.get();
    // Cleared so that a scroll caused by the reload would show up as a value.
    model->scrollTarget.set(std::nullopt);
    touch(treeFile(), 4000);
    model->refresh();
    executor.drain();
    EXPECT_EQ(model->selection.get(), kept);
    EXPECT_EQ(model->scrollTarget.get(), std::nullopt);

    // One that no longer lists it selects the first row.
    {
        DriveTree tree(treeFile());
        // Takes away just the selected row. The other two still match, so the selection has
        // somewhere to go.
        tree.apply({deleted("3")}, 2, true);
        ASSERT_TRUE(tree.save(true));
    }
    // The new list hasn't been loaded yet, so the old rows still include the name and its id can
    // be looked up.
    ASSERT_EQ(kept, idOf("report three.txt"));
    touch(treeFile(), 5000);
    model->refresh();
    executor.drain();
    EXPECT_EQ(model->selection.get(), idOf("report one.txt"));
    EXPECT_EQ(model->scrollTarget.get(), model->selection.get());
}

TEST_F(SearchModelTest, MovingStopsAtEitherEndAndDoesNothingWithoutRows) {
    // Nothing is loaded yet, so there is no row to select and the selection stays empty.
    model->move(1);
    EXPECT_EQ(model->selection.get(), std::nullopt);
    writeList({file("1", "root", "a.txt", 3), file("2", "root", "b.txt", 2), file("3", "root", "c.txt", 1)});
    model->refresh();
    executor.drain();
    model->setQuery("");
    model->move(-1);
    EXPECT_EQ(model->selection.get(), idOf("a.txt"));
    // Five down from the first of three rows stops at the last; it neither wraps round nor is
    // ignored.
    model->move(5);
    EXPECT_EQ(model->selection.get(), idOf("c.txt"));
    EXPECT_EQ(model->scrollTarget.get(), idOf("c.txt"));
    model->move(1);
    EXPECT_EQ(model->selection.get(), idOf("c.txt"));
    // Nothing selected: down and up both take the first row.
    model->selection.set(std::nullopt);
    // Moving up with no selection takes the first row and not the last.
    model->move(-1);
    EXPECT_EQ(model->selection.get(), idOf("a.txt"));
}

TEST_F(SearchModelTest, OnlyAPointerThatReallyMovedTakesTheSelection) {
    model->setQuery("x");  // records the pointer where it rests
    EXPECT_FALSE(model->pointerMoved());
    // The pointer rested at 10, 10. A shift of 0.6 each way is about 0.85 in a straight line, so
    // it counts as resting. Rows that move under a still pointer thus don't take the selection.
    desktop.mouse = SearchModel::Point{10.6, 10.6};
    EXPECT_FALSE(model->pointerMoved()) << "within 1 point";
    // Now 2 points from the recorded x, which is beyond the 1 point allowed.
    desktop.mouse = SearchModel::Point{12, 10.6};
    EXPECT_TRUE(model->pointerMoved());
}

TEST_F(SearchModelTest, OpenAndRevealGoThroughTheMountedVolumeOnly) {
    // Results are built by hand, since a path needs only the folder names and the item's own name:
    // mount folder, then each folder in order, then the name.
    SearchResult top;
    top.node.name = "a.pdf";
    SearchResult deep;
    deep.node.name = "b.txt";
    deep.folders = {"Work", "2024 Q1"};
    EXPECT_EQ(model->url(top), fs::path("/media/Tandry/a.pdf"));
    EXPECT_EQ(model->url(deep), fs::path("/media/Tandry/Work/2024 Q1/b.txt"));

    EXPECT_EQ(model->open(deep), SearchModel::Outcome::done);
    EXPECT_EQ(model->reveal(top), SearchModel::Outcome::done);
    EXPECT_EQ(desktop.opened, (std::vector<fs::path>{"/media/Tandry/Work/2024 Q1/b.txt"}));
    EXPECT_EQ(desktop.revealed, (std::vector<fs::path>{"/media/Tandry/a.pdf"}));

    // The counts below stay at 1 from the calls above, so an unmounted drive means nothing reaches
    // the desktop, not just a different outcome.
    desktop.mounted = false;
    EXPECT_EQ(model->open(top), SearchModel::Outcome::notMounted);
    EXPECT_EQ(model->reveal(top), SearchModel::Outcome::notMounted);
    EXPECT_EQ(desktop.opened.size(), 1u);
    EXPECT_EQ(desktop.revealed.size(), 1u);
}

// Names come from the service (other people's uploads among them): a component that could
// step out of the drive, or be read as two, never reaches the desktop.
TEST_F(SearchModelTest, AResultWhosePathHasAnUnusableNameIsNeitherOpenedNorRevealed) {
    // The names with a null character are given with their length, 9 and 4. Without it the string
    // would end at the null, and "evil" alone is an ordinary name that would be accepted.
    struct Case {
        std::vector<std::string> folders;
        std::string name;
    } cases[] = {
        {{}, ".."},
        {{}, "."},
        {{}, ""},
        {{".."}, "passwd"},
        {{"..", ".."}, "etc"},
        {{"Work", ""}, "a.txt"},
        {{"Work"}, "../../../home/x/.bashrc"},
        {{"a/b"}, "c.txt"},
        {{}, std::string("evil\0.txt", 9)},
        {{std::string("W\0rk", 4)}, "a.txt"},
    };
    // Folders and name are checked alike, and one bad component refuses the whole path. Revealing
    // is refused as well as opening, since both would hand the path to the desktop.
    for (const auto& c : cases) {
        SearchResult r;
        r.folders = c.folders;
        r.node.name = c.name;
        EXPECT_EQ(model->url(r), std::nullopt) << c.name;
        EXPECT_EQ(model->open(r), SearchModel::Outcome::refused) << c.name;
        EXPECT_EQ(model->reveal(r), SearchModel::Outcome::refused) << c.name;
    }
    EXPECT_TRUE(desktop.opened.empty());
    EXPECT_TRUE(desktop.revealed.empty());

    // A link may point anywhere: it is shown in its folder, never opened.
    SearchResult link;
    link.node.name = "shortcut";
    link.node.isLink = true;
    EXPECT_EQ(model->open(link), SearchModel::Outcome::refused);
    EXPECT_TRUE(desktop.opened.empty());
    EXPECT_EQ(model->reveal(link), SearchModel::Outcome::done);
    EXPECT_EQ(desktop.revealed, (std::vector<fs::path>{"/media/Tandry/shortcut"}));
}

TEST_F(SearchModelTest, TheViewShowsTheNoticeWhenTheDriveIsNotMountedAndClosesAfterAnOpen) {
    writeList({file("1", "root", "a.txt", 1)});
    // The view asks to be closed through this callback, so the count tells a panel that stays from
    // one that goes.
    int closes = 0;
    SearchView view(model, [&] { ++closes; });
    view.appeared();
    executor.drain();
    EXPECT_TRUE(view.focused.get());
    view.queryEdited("a");
    desktop.mounted = false;
    // Typing has selected a.txt, so there is a row to reveal and only the missing mount stops it.
    view.revealSelected();
    EXPECT_EQ(view.notice.get(), SearchView::noticeText);
    EXPECT_EQ(view.shownMessage(), SearchView::noticeText);
    EXPECT_EQ(closes, 0);
    // Choosing a kind keeps the notice; typing removes it.
    view.choose(SearchKind::documents);
    EXPECT_EQ(view.notice.get(), SearchView::noticeText);
    view.queryEdited("a.");
    EXPECT_EQ(view.notice.get(), std::nullopt);

    desktop.mounted = true;
    // The query "a." still finds a.txt, and with the drive mounted again the open succeeds and
    // closes the panel.
    view.openSelected();
    EXPECT_EQ(closes, 1);
    // Return with no results does nothing.
    view.queryEdited("zzz");
    view.openSelected();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(desktop.opened.size(), 1u);
}

// Rows come from the index read earlier; an item moved or removed since then is looked up again
// by its id in the list as it is now.
TEST_F(SearchModelTest, AResultThatMovedSinceTheIndexWasReadOpensWhereItIsNowOrSaysItIsGone) {
    writeList({folder("w", "root", "Work", 1), folder("a", "root", "Archive", 1),
               file("1", "w", "plan.txt", 5), file("2", "w", "notes.txt", 4)});
    int closes = 0;
    SearchView view(model, [&] { ++closes; });
    view.appeared();
    executor.drain();
    view.queryEdited("plan");
    ASSERT_EQ(names(), std::vector<std::string>{"plan.txt"});

    {
        DriveTree tree(treeFile());
        // The same id under another parent is how a move looks in the list. Looking up by id finds
        // it, where the old path would not.
        auto moved = file("1", "a", "plan.txt", 5);
        tree.apply({moved}, 2, true);
        ASSERT_TRUE(tree.save(false));
    }
    // A date far ahead differs from the one the snapshot got from the clock, so the view sees that
    // its rows may be out of date.
    touch(journalFile(), 2'000'000'000);
    // Finding the list changed, the view holds the open back until the reload has run, then opens
    // the path the item has by then.
    view.openSelected();
    EXPECT_EQ(closes, 0) << "nothing opened before the list is read again";
    executor.drain();
    EXPECT_EQ(desktop.opened, std::vector<fs::path>{"/media/Tandry/Archive/plan.txt"});
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(view.notice.get(), std::nullopt);

    view.queryEdited("notes");
    ASSERT_EQ(names(), std::vector<std::string>{"notes.txt"});
    {
        DriveTree tree(treeFile());
        auto removed = file("2", "w", "notes.txt", 4);
        // The item stays in the change as deleted, so after the reload its id finds nothing and
        // the notice appears in place of a reveal.
        removed.deleted = true;
        tree.apply({removed}, 3, true);
        ASSERT_TRUE(tree.save(false));
    }
    touch(journalFile(), 2'000'000'100);
    view.revealSelected();
    executor.drain();
    EXPECT_TRUE(desktop.revealed.empty());
    EXPECT_EQ(closes, 1) << "the panel stays";
    EXPECT_EQ(view.notice.get(), SearchView::goneText("notes.txt"));
    // The words are also checked as written out, so a change to goneText, or to its curly quotes,
    // is noticed.
    EXPECT_EQ(view.notice.get(),
              "\u201cnotes.txt\u201d is no longer in Tandry. It may have been moved or deleted.");
    EXPECT_TRUE(model->results.get().empty()) << "the rows follow the list";
}

TEST_F(SearchModelTest, TheCountBesideTheChipsIsTheDrivesBesideRecentFilesAndTheMatchesBesideASearch) {
    // One file plus 60 documents gives the 61 of the first case. The 60 matches for "doc" are more
    // than the rows kept, so the count shows 50+ and no exact number.
    std::vector<RemoteItem> items = {file("x", "root", "Only one.txt", 1)};
    for (int i = 0; i < 60; ++i)
        items.push_back(file("d" + std::to_string(i), "root", "doc " + std::to_string(i) + ".txt", 2));
    writeList(items);
    SearchView view(model, [] {});
    // Before the view has appeared nothing is loaded, and no count is shown rather than a zero.
    EXPECT_EQ(view.shownCountText(","), std::nullopt) << "no file list yet";
    view.appeared();
    executor.drain();
    struct Case {
        std::string query;
        std::optional<std::string> count;
        std::optional<std::string> message;
    } cases[] = {
        {"", "61 items", std::nullopt},        {"only", "1 match", std::nullopt},
        {"doc 1", "15 matches", std::nullopt},  // 1, 10 to 19, 21, 31, 41, 51
        {"doc", "50+ matches", std::nullopt},  {"zzz", std::nullopt, "No matches"},
    };
    for (const auto& c : cases) {
        view.queryEdited(c.query);
        EXPECT_EQ(view.shownCountText(","), c.count) << c.query;
        EXPECT_EQ(model->message.get(), c.message) << c.query;
    }
    view.queryEdited("doc");
    EXPECT_EQ(model->results.get().size(), SearchModel::resultLimit) << "the rows stay at the limit";
}

TEST(SearchViewTest, RowTextsAndListHeight) {
    SearchResult top;
    top.node.name = "a.txt";
    top.node.size = 1'234'567;
    SearchResult box;
    box.node.name = "Box";
    box.node.isFolder = true;
    box.folders = {"Work", "2024"};
    EXPECT_EQ(SearchView::locationText(top), "Tandry");
    EXPECT_EQ(SearchView::locationText(box), "Tandry \u203a Work \u203a 2024");
    EXPECT_EQ(SearchView::sizeText(top), "1.2 MB");
    EXPECT_EQ(SearchView::sizeText(box), std::nullopt);
    // Each row adds 50 to a fixed 12: one row gives 62 and eight give 412. Nine would give 462, so
    // the height stops at 420 and the list scrolls.
    EXPECT_EQ(SearchView::listHeight(1), 62);
    EXPECT_EQ(SearchView::listHeight(8), 412);
    EXPECT_EQ(SearchView::listHeight(9), 420);
    EXPECT_EQ(SearchView::countText(0, ","), std::nullopt);
    EXPECT_EQ(SearchView::countText(1, ","), "1 item");
    EXPECT_EQ(SearchView::countText(999, ","), "999 items");
    // The separator is passed in, so the grouping in threes can be tested without regard to the
    // system's language.
    EXPECT_EQ(SearchView::countText(1'234'567, "."), "1.234.567 items");

    // Across, the panel is centred: (1920 - 680) / 2 = 620. Down, it is 210 below the screen's top
    // edge at 30, a fifth of the height of 1050, which gives 240.
    const auto at = SearchView::place({0, 30, 1920, 1050}, 680, 120);
    EXPECT_EQ(at.x, 620);
    EXPECT_EQ(at.y, 240);
}

}  // namespace
