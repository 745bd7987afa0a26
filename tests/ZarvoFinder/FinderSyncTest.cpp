// The agent's logic over a file list and status file of its own, with the service calls stood in:
// badges from drive-status.json, menus and the keep list, and the three service actions with
// every message they leave.

#include "ZarvoFinder/FinderSync/FinderSync.hpp"

#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/FileList/KeepList.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Status/DriveStatusFile.hpp"
#include "tests/ZarvoCore/FileList/TestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace zarvo;
using namespace zarvo::testing;
using finder::MenuAction;
using finder::MenuKind;

namespace {

// Runs FinderSync against a real tree file, status file and keep list in a temporary directory,
// with the service replaced by a fake that records its calls. A test writes what the drive would
// write, calls tick or an action, and compares the badge state or the outcome's clipboard text and
// problems with exact expectations. The fixture saves the tree before it makes the finder, and
// each test gets its own directory. The mount point is only a path prefix here, since the mounted
// state comes from a flag of the fixture.
const std::filesystem::path mount = "/Volumes/Tandry";

// Each call is noted before it can fail, so a test sees attempts as well as successes, in order.
// The answers are built from the arguments, which shows in the link whether the right IDs were
// passed.
class FakeService final : public FinderService {
  public:
    std::string accountID(std::stop_token) override {
        calls.push_back("me");
        if (accountFailure) std::rethrow_exception(accountFailure);
        return "user-1";
    }
    Url shareLink(const std::string& userID, const std::string& itemID, std::stop_token) override {
        calls.push_back("share " + itemID);
        // The hook may throw for one item and return for the next, which lets a single selection
        // mix successes with different failures.
        if (onShare) onShare(itemID);
        return *Url::parse("https://tandry.test/s/" + itemID + "?u=" + userID);
    }
    void stopSharing(const std::string& itemID, std::stop_token) override {
        calls.push_back("stop " + itemID);
        if (stopFailure) std::rethrow_exception(stopFailure);
    }
    Url requestFiles(const std::string& folderID, std::stop_token) override {
        calls.push_back("request " + folderID);
        return *Url::parse("https://tandry.test/r/" + folderID);
    }

    std::vector<std::string> calls;
    // Null means the call succeeds. An exception_ptr keeps the concrete type, so the finder
    // catches the same APIError that the test put in.
    std::exception_ptr accountFailure;
    std::exception_ptr stopFailure;
    std::function<void(const std::string&)> onShare;
};

FinderItem file(const std::string& drivePath) {
    return {mount / drivePath, false};
}
FinderItem folder(const std::string& drivePath) {
    // Joining an empty path would leave a trailing separator, "/Volumes/Tandry/", so the root is
    // spelled as the mount point itself.
    return {drivePath.empty() ? mount : mount / drivePath, true};
}

}  // namespace

class FinderSyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tree file lies one level below the temporary directory, and that level has to exist
        // before the save.
        std::filesystem::create_directories(dir / "Drive");
        DriveTree tree(treeFile());
        tree.apply(
            {remoteFolder("f-docs", "root", "Docs"), remoteFile("f-report", "f-docs", "Report.txt"),
             remoteFile("f-plan", "f-docs", "plan.txt"), remoteFile("f-cafe", "root", "Caf\u00e9.txt")},
            1, true);
        // A file made here and not uploaded yet.
        const auto docs = tree.nodeWithRemoteID("f-docs");
        // Added locally, this node has no remote ID, which is what makes "draft.txt" count as
        // still uploading in the tests below.
        tree.add("draft.txt", docs->id, false);
        ASSERT_TRUE(tree.save(true));
        make();
    }

    // Only the mount point is made up; the three files lie in the test's own directory. The
    // service pointer is shared, so a test can change the fake's behaviour after the finder
    // exists.
    void make() {
        FinderSync::Options o;
        o.mountPoint = mount;
        o.statusFile = dir / "drive-status.json";
        o.treeFile = treeFile();
        o.keepListFile = dir / "keep-on-this-mac.json";
        // Reads the flag at each call, so a test can unmount the drive by assigning to it. The
        // captured fixture outlives the finder, which is one of its members.
        o.isMounted = [this] { return mounted; };
        finder = std::make_unique<FinderSync>(o, service);
    }

    std::filesystem::path treeFile() const { return dir / "Drive" / "tree.json"; }

    // Encodes through the same Status type that the program uses, so these tests don't carry a
    // second copy of the file's format. Each call describes the whole state: paths left out are in
    // neither list.
    void writeStatus(const std::vector<std::string>& finished, const std::vector<std::string>& pending) {
        drivestatus::Status s;
        for (const auto& path : finished) s.finished.push_back({{path, path, 1, false}, {}});
        s.pendingPaths = pending;
        writeText(dir / "drive-status.json", s.encode());
    }

    static std::vector<std::string> titles(const std::vector<finder::MenuItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.title);
        return out;
    }

    // Declared first and so destroyed last, after the finder that was given paths inside it.
    TempDir dir;
    bool mounted = true;
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::unique_ptr<FinderSync> finder;
};

TEST_F(FinderSyncTest, BadgesFollowTheStatusFileAndAreSentAgainWhenTheDriveReturns) {
    EXPECT_TRUE(finder->badgeState().badges.empty()) << "no status file yet";
    // The pending name is written decomposed and expected composed below, so the paths are
    // normalised on their way into the map.
    writeStatus({"Docs/plan.txt"}, {"Docs/Report.txt", "Cafe\u0301.txt"});
    finder->tick();
    auto state = finder->badgeState();
    EXPECT_EQ(state.badges, (finder::BadgeMap{{"Caf\u00e9.txt", "uploading"},
                                              {"Docs/Report.txt", "uploading"},
                                              {"Docs/plan.txt", "uploaded"}}));
    // Remembered so that the next ticks can show that no new generation is made without a real
    // change.
    const auto generation = state.generation;
    finder->tick();
    EXPECT_EQ(finder->badgeState().generation, generation) << "an unchanged file changes nothing";

    // A broken or missing file leaves the badges as they are.
    writeText(dir / "drive-status.json", "{\"pendingUploads\": ");
    // The text stops in the middle of the JSON, as a reader might find it. Treating that as an
    // empty status would take every badge away.
    finder->tick();
    std::filesystem::remove(dir / "drive-status.json");
    finder->tick();
    EXPECT_EQ(finder->badgeState().badges, state.badges);
    EXPECT_EQ(finder->badgeState().generation, generation);

    // Unmounted, then back: the map is sent anew.
    mounted = false;
    finder->tick();
    // Losing the drive alone doesn't count as a new watch; the number changes when it comes back.
    EXPECT_EQ(finder->badgeState().watches, state.watches);
    // Written while the drive is away, so the map sent on its return must be the new one, without
    // the two files that were badged before.
    writeStatus({"Docs/Report.txt"}, {});
    mounted = true;
    finder->tick();
    state = finder->badgeState();
    EXPECT_EQ(state.watches, 1);
    EXPECT_EQ(state.badges, (finder::BadgeMap{{"Docs/Report.txt", "uploaded"}}));
}

TEST_F(FinderSyncTest, MenusFollowKindSelectionAndKeepList) {
    // The third argument is the folder whose background was clicked; with an empty selection it
    // alone decides the menu.
    EXPECT_EQ(titles(finder->menu(MenuKind::container, {}, mount / "Docs")),
              (std::vector<std::string>{"Request Files…"}));
    EXPECT_TRUE(finder->menu(MenuKind::container, {}, std::filesystem::path("/home/someone")).empty());
    // The service takes no request into the drive's root: its background and the root itself
    // offer none.
    EXPECT_TRUE(finder->menu(MenuKind::container, {}, mount).empty());
    // The menu table offers "Request Files…" for any selected folder, the root included, so the
    // finder itself has to keep that item away here.
    EXPECT_EQ(titles(finder->menu(MenuKind::items, {{mount, true}})),
              (std::vector<std::string>{"Keep on This Computer"}));
    EXPECT_TRUE(finder->menu(MenuKind::sidebar, {file("Docs/plan.txt")}).empty());
    EXPECT_TRUE(finder->menu(MenuKind::items, {{"/home/someone/a.txt", false}}).empty())
        << "not on the drive";
    EXPECT_EQ(titles(finder->menu(MenuKind::items, {file("Docs/plan.txt")})),
              (std::vector<std::string>{"Keep on This Computer", "Copy Share Link", "Stop Sharing"}));
    EXPECT_EQ(titles(finder->menu(MenuKind::items, {folder("Docs")})),
              (std::vector<std::string>{"Request Files…", "Keep on This Computer", "Copy Share Link",
                                        "Stop Sharing"}));
    // The keep list stores remote IDs, and the draft has none, so the keep item isn't offered for
    // it. The sharing items stay, and choosing one explains the problem.
    EXPECT_EQ(titles(finder->menu(MenuKind::items, {file("Docs/draft.txt")})),
              (std::vector<std::string>{"Copy Share Link", "Stop Sharing"}));

    // Keep: one kept of two shows unchecked; choosing it keeps both; then it shows its state.
    const auto selection =
        std::vector<FinderItem>{file("Docs/plan.txt"), file("Docs/Report.txt"), file("Docs/draft.txt")};
    // Starts a mixed selection: plan.txt is kept, Report.txt is not, and draft.txt can't be yet.
    finder->toggleKeep({file("Docs/plan.txt")});
    EXPECT_EQ(KeepList::load(dir / "keep-on-this-mac.json").ids, (std::set<std::string>{"f-plan"}));
    EXPECT_EQ(titles(finder->menu(MenuKind::items, selection)).front(), "Keep on This Computer");
    // One item not kept is enough to make the toggle add instead of remove, so plan.txt stays and
    // f-report joins it.
    const auto outcome = finder->toggleKeep(selection);
    EXPECT_EQ(KeepList::load(dir / "keep-on-this-mac.json").ids,
              (std::set<std::string>{"f-plan", "f-report"}));
    // The draft is reported but doesn't hold back the other two, which are already saved in the
    // list.
    EXPECT_EQ(outcome.problems,
              (std::vector<std::string>{"“draft.txt” is still uploading. Try again in a moment."}));
    // Only items with a remote ID count for the check mark; otherwise the draft would leave this
    // selection unchecked for good.
    EXPECT_EQ(titles(finder->menu(MenuKind::items, selection)).front(), "✓ Keep on This Computer");
    // With both uploaded items kept, the same call now removes them, and the draft has no part in
    // that decision.
    finder->toggleKeep(selection);
    EXPECT_TRUE(KeepList::load(dir / "keep-on-this-mac.json").ids.empty());
}

TEST_F(FinderSyncTest, ItemsAreFoundOnlyByTheirExactName) {
    // "report.txt" and "Cafe\u0301" differ from the listed names only in case and composition.
    EXPECT_TRUE(finder->lookUp(mount / "Docs/Report.txt"));
    EXPECT_TRUE(finder->lookUp(mount / "Cafe\u0301.txt"))
        << "the same name in another composition is the same";
    // Compared by case even where a file system would not, since a drive may hold both names as
    // separate files.
    EXPECT_FALSE(finder->lookUp(mount / "Docs/report.txt"));
    // The rule holds for the folders on the way as well as for the last name.
    EXPECT_FALSE(finder->lookUp(mount / "docs/Report.txt"));

    const std::vector<FinderItem> sibling = {file("Docs/report.txt")};
    const std::string notReady = "“report.txt” is still uploading. Try again in a moment.";
    // An unlisted name gets the menu of an item not uploaded yet, not an empty one, since it may
    // be a file the list hasn't caught up with.
    EXPECT_EQ(titles(finder->menu(MenuKind::items, sibling)),
              (std::vector<std::string>{"Copy Share Link", "Stop Sharing"}));
    EXPECT_EQ(finder->share(sibling).problems, std::vector<std::string>{notReady});
    EXPECT_EQ(finder->stopSharing(sibling).problems, std::vector<std::string>{notReady});
    EXPECT_EQ(finder->toggleKeep(sibling).problems, std::vector<std::string>{notReady});
    // The single "me" comes from share, which asks for the account even when no item turns out to
    // be shareable; the other two actions don't ask.
    EXPECT_EQ(service->calls, std::vector<std::string>{"me"}) << "nothing was shared or stopped";
    EXPECT_TRUE(KeepList::load(dir / "keep-on-this-mac.json").ids.empty());
}

TEST_F(FinderSyncTest, SharingPutsOneLinePerItemAndNamesEveryItemWithout) {
    // Two kinds of failure for two items: a missing key on this computer and a refusal by the
    // service. Each has wording of its own below.
    service->onShare = [](const std::string& id) {
        if (id == "f-cafe") throw KeyManager::Problem(KeyManager::Problem::Case::notOnThisMac);
        if (id == "f-report") throw APIError(APIError::Case::notFound);
    };
    // Six items go in: two give links, three give problems, and the drive's root is passed over in
    // silence.
    const auto outcome = finder->share({file("Docs/plan.txt"), folder(""), file("Docs/draft.txt"),
                                        file("Caf\u00e9.txt"), file("Docs/Report.txt"), folder("Docs")});
    // The lines follow the order of the selection, and failed items leave no blank line between
    // them.
    EXPECT_EQ(outcome.clipboard,
              "https://tandry.test/s/f-plan?u=user-1\nhttps://tandry.test/s/f-docs?u=user-1");
    EXPECT_EQ(outcome.problems, (std::vector<std::string>{
                                    "“draft.txt” is still uploading. Try again in a moment.",
                                    "Open Tandry and unlock your files on this computer to share “Café.txt”.",
                                    "Couldn’t share “Report.txt”: The item no longer exists.",
                                }));
}

TEST_F(FinderSyncTest, AnAccountFailureSaysWhatWentWrong) {
    // The middle row shows that a message sent by the service is passed on word for word, while
    // the other two get a text of the program's own.
    const struct {
        APIError error;
        const char* ending;
    } cases[] = {
        {APIError(APIError::Case::unauthorized), "Your session has expired. Please sign in again."},
        {APIError::server(403, "forbidden", std::string("This account is suspended.")),
         "This account is suspended."},
        {APIError(APIError::Case::offline), "Can't reach Tandry. Check your internet connection."},
    };
    for (const auto& c : cases) {
        // Replaces the failure of the round before; the fixture and its finder are the same for
        // all rows.
        service->accountFailure = std::make_exception_ptr(c.error);
        const auto outcome = finder->share({file("Docs/plan.txt"), file("Docs/draft.txt")});
        // No link means no clipboard value at all, not an empty text, which would wipe what the
        // user had copied.
        EXPECT_FALSE(outcome.clipboard);
        // The account failure is charged to the item that could have been shared. The draft keeps
        // its own reason, because signing in again wouldn't help it.
        EXPECT_EQ(outcome.problems,
                  (std::vector<std::string>{std::string("Couldn’t share “plan.txt”: ") + c.ending,
                                            "“draft.txt” is still uploading. Try again in a moment."}))
            << c.ending;
    }
}

TEST_F(FinderSyncTest, StopSharingSaysWhenALinkStillWorks) {
    // The root between the two files is skipped without a problem, so the outcome equals an empty
    // one.
    EXPECT_EQ(finder->stopSharing({file("Docs/plan.txt"), folder(""), file("Docs/Report.txt")}),
              FinderOutcome{});
    // No "me" comes first: stopping needs only the item's ID.
    EXPECT_EQ(service->calls, (std::vector<std::string>{"stop f-plan", "stop f-report"}));

    // From here on each stop fails after it was recorded. The link may still work then, so the
    // user has to hear of it.
    service->stopFailure = std::make_exception_ptr(APIError(APIError::Case::offline));
    const auto outcome = finder->stopSharing({file("Docs/plan.txt")});
    EXPECT_EQ(outcome.problems,
              (std::vector<std::string>{
                  "Couldn’t stop sharing “plan.txt”: Can't reach Tandry. Check your internet connection."}));
}

TEST_F(FinderSyncTest, FileRequestsGoToTheSelectedOrTargetedFolder) {
    // A selected folder is enough; the target matters only when nothing is selected.
    EXPECT_EQ(finder->requestFiles({folder("Docs")}, std::nullopt).clipboard, "https://tandry.test/r/f-docs");
    EXPECT_EQ(finder->requestFiles({}, mount / "Docs").clipboard, "https://tandry.test/r/f-docs")
        << "the background of the folder's window";
    // Refused with a problem although the menu never offers it there, so a caller that skips the
    // menu still gets an answer.
    EXPECT_EQ(finder->requestFiles({}, mount).problems,
              (std::vector<std::string>{"Couldn’t create a file request for “Tandry”: Choose a folder inside "
                                        "Tandry to request files into."}))
        << "the drive's root window";
    EXPECT_EQ(finder->requestFiles({file("Docs/plan.txt")}, std::nullopt), FinderOutcome{})
        << "no folder: nothing";

    // A second tree over the same file plays the drive's part: it saves a folder that has no
    // remote ID yet, and the finder has to notice the new file.
    DriveTree tree(treeFile());
    tree.add("New Folder", DriveNode::rootID, true);
    ASSERT_TRUE(tree.save(false));
    // Worded differently from the "still uploading" text of the other actions, since a folder has
    // no content to upload.
    EXPECT_EQ(finder->requestFiles({folder("New Folder")}, std::nullopt).problems,
              (std::vector<std::string>{
                  "Couldn’t create a file request for “New Folder”: The folder isn’t on Tandry yet. "
                  "Try again in a moment."}));
}

TEST_F(FinderSyncTest, TheLoadedListFollowsTheDrive) {
    // This lookup makes the finder load the old list first; without it the test would pass even if
    // a loaded list were never refreshed.
    EXPECT_FALSE(finder->lookUp(mount / "Later.txt"));
    DriveTree tree(treeFile());
    tree.apply({remoteFile("f-later", "root", "Later.txt")}, 2, true);
    ASSERT_TRUE(tree.save(false));
    // The same finder is asked again, with no tick or restart in between, so the lookup itself has
    // to see that the file changed.
    const auto found = finder->lookUp(mount / "Later.txt");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->remoteID, "f-later");
}
