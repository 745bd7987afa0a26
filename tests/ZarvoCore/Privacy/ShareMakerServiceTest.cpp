// Share links of locked items against the local service: a visitor with only the URL opens what
// was shared (checked by the independent reader, share_check.py), links are reused with their
// key, folder links get the wraps of items added later, new contents are wrapped again under the
// same key, plain items get plain links, and failures leave the service as it was.

#include "PrivacyFixture.hpp"

#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Privacy/DriveLock.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Privacy/ShareMaker.hpp"

#include <chrono>
#include <cstdlib>
#include <regex>

using namespace zarvo;
using namespace zarvo::testing;

namespace {

constexpr std::size_t MiB = 1048576;

Date now() {
    return std::chrono::system_clock::now();
}

// The service's share calls, with answers a test may replace.
class SharesWindow final : public ShareRemote {
  public:
    explicit SharesWindow(std::shared_ptr<ZarvoAPI> api) : api(std::move(api)) {}

    RemoteItem item(const std::string& id, std::stop_token s) override {
        // The hook edits the real answer in place, so a test can alter one field and keep the rest
        // as the service gave it.
        RemoteItem found = api->item(id, s);
        if (changeItem) changeItem(found);
        return found;
    }
    SharedLink share(const std::string& id, std::stop_token s) override { return api->share(id, s); }
    SharedLink shareLocked(const std::string& id, const std::string& keyWrap, const std::string& wrap,
                           const std::string& wrapFor, std::stop_token s) override {
        return api->shareLocked(id, keyWrap, wrap, wrapFor, s);
    }
    void rewrapShare(const std::string& id, const std::string& wrap, const std::string& wrapFor,
                     std::stop_token s) override {
        api->rewrapShare(id, wrap, wrapFor, s);
    }
    std::vector<SharedLink> shareLinks(std::stop_token s) override { return api->shareLinks(s); }
    std::vector<StaleShare> staleShares(std::stop_token s) override { return api->staleShares(s); }
    SharedLink shareFolderLocked(const std::string& id, const std::string& keyWrap, const std::string& wrap,
                                 std::int64_t metadataVersion, std::stop_token s) override {
        return api->shareFolderLocked(id, keyWrap, wrap, metadataVersion, s);
    }
    std::pair<std::vector<FolderLinkMissing>, bool> missingFolderWraps(std::stop_token s) override {
        // Counted before the answer is chosen, so scripted and real answers both count as one
        // request.
        ++missingAsked;
        return missing ? missing() : api->missingFolderWraps(s);
    }
    void saveFolderWraps(const std::string& token, const std::vector<FolderWrap>& wraps,
                         std::stop_token s) override {
        // With a hook set, the service never receives the wraps and goes on reporting them as
        // missing.
        if (save) return save(token, wraps);
        api->saveFolderWraps(token, wraps, s);
    }

    std::shared_ptr<ZarvoAPI> api;
    std::function<void(RemoteItem&)> changeItem;
    std::function<std::pair<std::vector<FolderLinkMissing>, bool>()> missing;
    std::function<void(const std::string&, const std::vector<FolderWrap>&)> save;
    int missingAsked = 0;
};

}  // namespace

class ShareMakerServiceTest : public PrivacyFixture {
  protected:
    // Keys set up on `computer`, private files on, the drive's remote and a share maker.
    void turnOn() {
        keys = keysOf(computer);
        keys->setUp();
        // The account is fetched in the next statement, after this switch, so the remote is built
        // from the new setting.
        api->setPrivateFiles(PrivateFiles::on, {});
        remote = DriveLock::remote(std::make_shared<ForwardingRemote>(api), keys.get(), api->account({}),
                                   folder / "Drive", std::nullopt);
        // ASSERT_TRUE returns from the enclosing function, which therefore has to be void.
        ASSERT_TRUE(remote->locksWrites());
        // Only the maker talks through this window. The drive's remote has its own forwarder, so
        // hooks set here do not touch uploads or folder creation.
        shares = std::make_shared<SharesWindow>(api);
        maker = std::make_shared<ShareMaker>(keys, shares);
    }

    // Derives the keys from the entry in the computer's local store. The entry is dereferenced
    // unchecked, so turnOn has to run first.
    ZK::AccountKeys accountKeys() {
        return ZK::deriveKeys(crypto::view(*computer.local->read("mk." + accountID)));
    }

    // The link as the service keeps it, without any key.
    Url serviceURL(const std::string& id) { return api->shareLink(id, {}).value().url; }

    // Takes the URL by value, so the caller's copy keeps its key.
    static Url withoutFragment(Url url) {
        url.fragment.reset();
        return url;
    }

    // The independent visitor: only the URL and the public side of the service.
    void expectVisitorOpens(const Url& url, const std::string& kind, const nlohmann::json& items,
                            const std::string& folderName = {}) {
        nlohmann::json c = {{"url", url.toString()}, {"kind", kind}, {"items", items}};
        if (!folderName.empty()) c["name"] = folderName;
        const auto casePath = folder / "share-case.json";
        // The stream is a temporary that closes at the end of this statement, so the whole case is
        // on disk before the reader starts.
        std::ofstream(casePath) << c.dump();
        const std::string command = "python3 " + std::string(ZARVO_SHARE_CHECK) + " " + casePath.string();
        // The reader reports through its exit status, where zero means that the URL opened to the
        // expected items.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    // The contents are given as the path of the original local file, not as bytes. Folders are
    // listed with a name only.
    static nlohmann::json expected(const std::string& name, const std::filesystem::path& contents) {
        return {{"name", name}, {"contents", contents.string()}};
    }

    Computer computer;
    std::shared_ptr<KeyManager> keys;
    std::shared_ptr<LockedRemote> remote;
    std::shared_ptr<SharesWindow> shares;
    std::shared_ptr<ShareMaker> maker;
};

TEST_F(ShareMakerServiceTest, VisitorOpensALockedFileAndTheLinkIsReusedWithItsKey) {
    turnOn();
    const std::string name = "Offer \u00e9t\u00e9 \"final\".pdf";
    const auto path = file("offer.bin", 2 * MiB + 5, 3);
    const RemoteItem made =
        remote->uploadNewFile(path, name, "root", "client-offer", now(), false, nullptr, {});

    const Url url = maker->link(made.id);
    ASSERT_TRUE(url.fragment);
    // A key of 16 bytes is 128 bits, which at 6 bits a character takes 22 characters of base64url
    // without padding.
    EXPECT_TRUE(std::regex_match(*url.fragment, std::regex("[A-Za-z0-9_-]{22}"))) << *url.fragment;
    EXPECT_EQ(withoutFragment(url), serviceURL(made.id));
    // find returns the first occurrence, so a match at the very end also proves that the key does
    // not appear earlier in the path or query.
    EXPECT_EQ(url.toString().find(*url.fragment), url.toString().size() - 22)
        << "the key is only in the fragment";
    expectVisitorOpens(url, "file", nlohmann::json::array({expected(name, path)}));

    // Asked again, the service keeps the first link, and the URL handed out keeps its key.
    EXPECT_EQ(maker->link(made.id), url);
    // The contents have not changed since the link was made, so the existing wrap still fits and
    // is not sent again.
    EXPECT_EQ(count("PUT items/" + made.id + "/share/wrap"), 0);
    EXPECT_EQ(api->shareLinks({}).size(), 1u);
}

TEST_F(ShareMakerServiceTest, FolderLinkOpensItsItemsAndLaterAdditionsAreFilled) {
    turnOn();
    const RemoteItem trip = remote->createFolder("Trip to \u00c5re", "root", "client-trip", {});
    // A folder inside the shared one, so that the link has to cover items at more than one depth,
    // including a file of zero bytes.
    const RemoteItem day = remote->createFolder("Day 1", trip.id, "client-day", {});
    const auto a = file("a.bin", 1000, 1);
    const auto b = file("b.bin", MiB + 1, 2);
    const auto empty = file("empty.bin", 0);
    remote->uploadNewFile(a, "plan.txt", trip.id, "client-a", now(), false, nullptr, {});
    remote->uploadNewFile(b, "photo.jpg", day.id, "client-b", now(), false, nullptr, {});
    remote->uploadNewFile(empty, "empty", day.id, "client-e", now(), false, nullptr, {});

    const Url url = maker->link(trip.id);
    ASSERT_TRUE(url.fragment);
    EXPECT_EQ(withoutFragment(url), serviceURL(trip.id));
    EXPECT_TRUE(api->missingFolderWraps({}).first.empty()) << "the link returns with every wrap made";
    expectVisitorOpens(url, "folder",
                       {expected("plan.txt", a), expected("photo.jpg", b), expected("empty", empty),
                        nlohmann::json{{"name", "Day 1"}}},
                       "Trip to \u00c5re");

    // An item added later has no wrap until the polling task fills it.
    const auto c = file("c.bin", 4000, 4);
    remote->uploadNewFile(c, "later.txt", day.id, "client-c", now(), false, nullptr, {});
    EXPECT_EQ(maker->fillFolders(), 1);
    // The second call finds nothing to do, which shows that the first one really stored its wrap
    // with the service.
    EXPECT_EQ(maker->fillFolders(), 0);
    expectVisitorOpens(url, "folder", {expected("later.txt", c), expected("plan.txt", a)},
                       "Trip to \u00c5re");
    // Filling adds wraps under the link's existing key, so the URL handed out earlier stays the
    // same.
    EXPECT_EQ(maker->link(trip.id), url);
}

TEST_F(ShareMakerServiceTest, NewContentsAreWrappedAgainUnderTheSameKey) {
    turnOn();
    const auto first = file("v1.bin", 3000, 1);
    const RemoteItem made =
        remote->uploadNewFile(first, "notes.txt", "root", "client-notes", now(), false, nullptr, {});
    const Url url = maker->link(made.id);
    // A link just made already fits the current contents, so there is nothing to wrap again.
    EXPECT_EQ(maker->relockStale(), 0);

    // New contents come with a new file key: the link is stale until it is wrapped again.
    const auto second = file("v2.bin", MiB + 300, 2);
    remote->uploadContents(made.id, second, made.contentVersion, now(), "Office", "resume-2", nullptr, {});
    ASSERT_EQ(api->staleShares({}).size(), 1u);
    EXPECT_EQ(maker->relockStale(), 1);
    EXPECT_TRUE(api->staleShares({}).empty());
    expectVisitorOpens(url, "file", nlohmann::json::array({expected("notes.txt", second)}));

    // Sharing a stale file again wraps it once and hands out the same URL.
    const auto third = file("v3.bin", 10, 3);
    // The item is read again because the previous upload replaced the contents, and this upload
    // has to name the version it builds on, no longer the one in made.
    const RemoteItem current = remote->item(made.id, {});
    remote->uploadContents(made.id, third, current.contentVersion, now(), "Office", "resume-3", nullptr, {});
    // Compared as a difference, since relockStale above has already sent one such request for this
    // item.
    const int rewrapsBefore = count("PUT items/" + made.id + "/share/wrap");
    EXPECT_EQ(maker->link(made.id), url);
    EXPECT_EQ(count("PUT items/" + made.id + "/share/wrap"), rewrapsBefore + 1);
    EXPECT_TRUE(api->staleShares({}).empty());
    expectVisitorOpens(url, "file", nlohmann::json::array({expected("notes.txt", third)}));
}

TEST_F(ShareMakerServiceTest, PlainItemsGetThePlainLinkWithoutKeys) {
    // No keys anywhere: any attempt to load them would fail the call.
    keys = keysOf(computer);
    shares = std::make_shared<SharesWindow>(api);
    maker = std::make_shared<ShareMaker>(keys, shares);
    // Uploaded through the API directly and not through the locking remote, so the item carries no
    // sealed name or file key.
    const RemoteItem plainFile = api->uploadNewFile(file("p.bin", 100), "plain.txt", "root", "client-plain",
                                                    now(), false, nullptr, {});
    const RemoteItem plainFolder = api->createFolder("Plain folder", "root", "client-folder", {});

    for (const auto& id : {plainFile.id, plainFolder.id}) {
        SCOPED_TRACE(id);
        const Url url = maker->link(id);
        EXPECT_FALSE(url.fragment);
        EXPECT_EQ(url, serviceURL(id));
    }
    // Sealed contents without their nonce cannot be opened by anyone: such a file gets a plain link.
    shares->changeItem = [](RemoteItem& item) { item.fileKey = "wrapped-file-key"; };
    // The hook changes only what the maker sees. serviceURL asks the API directly, so the expected
    // value is unaffected.
    EXPECT_EQ(maker->link(plainFile.id), serviceURL(plainFile.id));
    shares->changeItem = nullptr;

    EXPECT_EQ(maker->fillFolders(), 0);
    EXPECT_EQ(maker->relockStale(), 0);
    // The single request comes from fillFolders above: linking the plain folder did not ask for
    // missing wraps, and an empty answer ends the filling after one pass.
    EXPECT_EQ(shares->missingAsked, 1);
}

TEST_F(ShareMakerServiceTest, FailuresEndTheCallAndLeaveNoLinkBehind) {
    turnOn();
    const RemoteItem made =
        remote->uploadNewFile(file("f.bin", 100), "f.txt", "root", "client-f", now(), false, nullptr, {});

    // Unknown items.
    EXPECT_THROW(
        {
            try {
                // EXPECT_THROW checks only the type, so the inner handler checks the kind and
                // throws again to let the outer check see the exception.
                maker->link("no-such-item");
            } catch (const APIError& e) {
                EXPECT_EQ(e.kind(), APIError::Case::notFound);
                throw;
            }
        },
        APIError);

    // A computer without the keys sends nothing.
    Computer stranger;
    // Uses the same service window but a computer on which setUp never ran, so the keys are what
    // is lacking. The empty list of shared items below confirms that the call stopped before a
    // link was created.
    ShareMaker strangerMaker(keysOf(stranger), shares);
    EXPECT_THROW(strangerMaker.link(made.id), KeyManager::Problem);
    EXPECT_TRUE(api->sharedItemIDs({}).empty());

    // A link whose key wrap is not the account's cannot be handed out, nor wrapped again.
    api->shareLocked(made.id, ZK::seal(ZK::random(32), ZK::random(16), "share-key"), "w", "old-nonce", {});
    // The share key was sealed under a random key, so the account's keys cannot open it, and
    // without it the URL would have no usable fragment. The link also counts as stale, since
    // "old-nonce" is not the file's nonce, so relockStale meets the same wrap and fails too.
    EXPECT_THROW(maker->link(made.id), ZK::Failure);
    EXPECT_THROW(maker->relockStale(), ZK::Failure);
}

TEST_F(ShareMakerServiceTest, FillingFolderWrapsSkipsWhatDoesNotOpenAndStops) {
    turnOn();
    const ZK::AccountKeys k = accountKeys();
    // Made with the account's own keys, so the maker can open this key wrap, while the test keeps
    // good.sk to open the results itself.
    const ZK::Share good = ZK::makeShare(k, {}, "Shared", ZK::random(ZK::shareKeyBytes));
    const FolderLinkMissing::Item plainItem{.id = "item-plain",
                                            .kind = "file",
                                            .name = "readme.txt",
                                            .nameHash = std::nullopt,
                                            .fileKey = std::nullopt,
                                            .fileNonce = std::nullopt,
                                            .metadataVersion = 3};
    // With a name hash set, the name is taken as sealed, and this text does not open. Only this
    // item may be skipped: the plain one after it in the same link still has to get its wrap.
    FolderLinkMissing::Item badName = plainItem;
    badName.id = "item-bad";
    badName.nameHash = "hash";
    badName.name = "not-a-sealed-name";
    // Here the key wrap itself does not open, so the whole link is passed over, although its item
    // is a plain one that would otherwise work.
    const FolderLinkMissing broken{.token = "link-broken", .keyWrap = "not-a-key-wrap", .items = {plainItem}};
    const FolderLinkMissing working{
        .token = "link-good", .keyWrap = good.keyWrap, .items = {badName, plainItem}};

    std::vector<std::pair<std::string, std::vector<FolderWrap>>> saved;
    // Records the wraps instead of sending them, because these link tokens are made up and unknown
    // to the service.
    shares->save = [&](const std::string& token, const std::vector<FolderWrap>& wraps) {
        saved.push_back({token, wraps});
    };
    struct Case {
        const char* what;
        std::vector<FolderLinkMissing> links;
        bool more;
        int passes;
        int total;
    };
    // A pass over both links saves one wrap, for the plain item of the working link. Ten passes
    // therefore give a total of 10 in the first case, where the cap ends the loop. In the second,
    // a pass that saves 0 ends it although more is true, and in the third, more being false ends
    // it after a total of 1.
    const Case cases[] = {
        {"a service that always has more is asked ten times", {broken, working}, true, 10, 10},
        {"a pass that saves nothing is the last", {broken}, true, 1, 0},
        {"no more after the first pass", {broken, working}, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        saved.clear();
        shares->missingAsked = 0;
        // Captures the loop variable by reference, so the hook is valid only within this round.
        // The next round replaces it, and it is cleared after the loop.
        shares->missing = [&] { return std::make_pair(c.links, c.more); };
        EXPECT_EQ(maker->fillFolders(), c.total);
        EXPECT_EQ(shares->missingAsked, c.passes);
        for (const auto& [token, wraps] : saved) {
            EXPECT_EQ(token, "link-good");
            // One wrap out of two items: the one with the unreadable name was left out.
            ASSERT_EQ(wraps.size(), 1u);
            EXPECT_EQ(wraps[0].itemId, "item-plain");
            EXPECT_EQ(wraps[0].metadataVersion, 3);
            EXPECT_FALSE(wraps[0].fileNonce);
            // Opening with the share's own key shows that the maker recovered that key from the
            // key wrap. The file key inside is empty because the item's contents were never
            // sealed.
            const ZK::SharedFile opened = ZK::openShare(good.sk, wraps[0].wrap);
            EXPECT_EQ(opened.name, "readme.txt");
            EXPECT_TRUE(opened.fileKey.empty());
        }
    }

    // A failure while filling does not keep a folder link from being handed out.
    shares->missing = nullptr;
    shares->save = [](const std::string&, const std::vector<FolderWrap>&) {
        throw APIError(APIError::Case::offline);
    };
    const RemoteItem box = remote->createFolder("Box", "root", "client-box", {});
    remote->uploadNewFile(file("x.bin", 10), "x.txt", box.id, "client-x", now(), false, nullptr, {});
    // The link itself is created before its items are filled, and the offline error from saving
    // the wraps is not passed on to the caller.
    const Url url = maker->link(box.id);
    EXPECT_TRUE(url.fragment);
    // The wrap that could not be saved stays listed as missing, so once saving works again the
    // next fillFolders makes up for it.
    EXPECT_EQ(api->missingFolderWraps({}).first.size(), 1u);
    shares->save = nullptr;
    EXPECT_EQ(maker->fillFolders(), 1);
}

TEST(ShareMakerLinkURLTest, PutsTheKeyInTheFragmentOnly) {
    SharedLink link;
    // The URL already has a query and a fragment: the query must survive, and the old fragment
    // must be replaced, not extended.
    link.url = *Url::parse("https://drive.example/s/AbC123?via=mail#old");
    // Bytes of 0xfb bring out both characters in which base64url differs from plain base64. Three
    // of them give the 6-bit values 62, 63, 47 and 59, which is "-_v7". Sixteen bytes make five
    // such groups, and the last byte alone gives "-w", 22 characters in all.
    const ZK::Bytes key(ZK::shareKeyBytes, 0xfb);
    const Url url = ShareMaker::linkURL(link, key);
    EXPECT_EQ(url.toString(), "https://drive.example/s/AbC123?via=mail#" + ZK::b64(key));
    EXPECT_EQ(url.fragment->size(), 22u);
    EXPECT_EQ(url.fragment, "-_v7-_v7-_v7-_v7-_v7-w");
}
