// The privacy sweep against the local service: turning private files on brings every item to its
// sealed form (checked by the independent reader), turning them off brings them back plain; drop-box
// items are left to the change pages; interrupted copies resume from their work files; and the
// waits (pause, space, storage, put-off items, missing keys) show in the progress.

#include "PrivacyFixture.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Crypto/P256PrivateKey.hpp"
#include "Platform/Files/Files.hpp"
#include "ZarvoCore/Content/LockedBlobSource.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"
#include "ZarvoCore/Privacy/DriveLock.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Privacy/PrivacySweep.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>

// Runs PrivacySweep mostly against a local service process and compares the progress it reports
// with what the service then holds. Calls go from the sweep through LockedRemote, which works with
// the sealed forms, to ForwardingRemote, whose hooks and fetch log let a test stop a run at a
// chosen transfer, and on to ZarvoAPI. Work files in Work/Spill and saved secrets in Drive outlive
// a sweep object, so later runs over the same folder pick up where earlier ones stopped. Most
// tests switch the account with setPrivateFiles() before run() and steer waits through the rules
// built in SetUp().
extern char** environ;

using namespace zarvo;
using namespace zarvo::testing;

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
// The download step given to the sweep. A file of 2 MiB + 10 bytes takes nine fetches, eight of
// 262,144 bytes and one of 10, so a stop on the third falls well inside the file.
constexpr std::int64_t range = 256 * KiB;

Date now() {
    return std::chrono::system_clock::now();
}

// One item the test made, with what it should show after the sweep.
struct Made {
    // A snapshot from when the item was made. Its ID stays good, but a sweep does not refresh the
    // name, version or hash held here.
    RemoteItem item;
    // Differs from item.name where sealing forces another name, as when Notes.txt is expected back
    // as Notes 2.txt.
    std::string name;
    // A local file with the expected bytes. Empty for folders, and for a dropped file whose bytes
    // the test compares itself.
    std::optional<std::filesystem::path> contents;
};

}  // namespace

class PrivacySweepServiceTest : public PrivacyFixture {
  protected:
    // The keys must be set up before unlock() can hand them out. The rules read this object's
    // members each time they are asked, so a test can change a pause, Low Data Mode or the edited
    // set between runs without building a new sweep.
    void SetUp() override {
        keys = keysOf(computer);
        keys->setUp();
        accountKeys = keys->unlock();
        inner = std::make_shared<ForwardingRemote>(api);
        rules.uploadsPaused = [this] { return paused.load(); };
        rules.holdsBigFiles = [this] { return lowData.load(); };
        // Low enough that a 200 KiB file counts as big while files of a few thousand bytes do not.
        rules.bigFileSize = 100 * KiB;
        rules.hasLocalEdit = [this](const std::string& id) {
            // This is the same non-recursive mutex that guards the request counts. A test must
            // take it to change the edited set and let it go before calling run(), or the sweep
            // would wait here for good.
            std::lock_guard g(lock);
            return edited.count(id) > 0;
        };
    }

    // The remote starts out writing plain; run() or a test switches it. Remotes made here share
    // one inner remote and one Drive folder, so secrets saved through one are found by the next.
    std::shared_ptr<LockedRemote> makeRemote(bool withKeys) {
        return std::make_shared<LockedRemote>(inner, withKeys ? std::optional(accountKeys) : std::nullopt,
                                              false, folder / "Drive");
    }
    std::unique_ptr<PrivacySweep> makeSweep(std::shared_ptr<LockedRemote> remote) {
        return std::make_unique<PrivacySweep>(
            std::move(remote), folder / "Work", [this] { return freeBytes.load(); }, rules, range);
    }

    Made plainFile(const std::string& name, std::int64_t size, const std::string& parent = "root") {
        // Static, so each file made in this process gets its own source name and its own bytes.
        // Two files with equal contents could hide a mix-up between them.
        static unsigned seed = 10;
        const auto path = file("src-" + std::to_string(seed), static_cast<std::size_t>(size), seed);
        ++seed;
        RemoteItem made =
            api->uploadNewFile(path, name, parent, "c-" + name + parent, now(), false, nullptr, {});
        return {made, name, path};
    }
    Made plainFolder(const std::string& name, const std::string& parent = "root") {
        return {api->createFolder(name, parent, "c-" + name + parent, {}), name, std::nullopt};
    }

    // A file an outside sender sealed for the drop box of a request in `folderId`.
    RemoteItem dropFile(const std::string& folderId, const std::string& name, const std::string& contents) {
        const auto request = api->requestFiles(folderId, std::string("Send me"), {});
        const auto serverKeys = api->accountKeys({});
        auto answer = dropSealed(request.token, name, contents, ZK::unb64(serverKeys->dropPublic));
        EXPECT_EQ(answer.status, 201) << answer.body;
        // Returns the first sealed item in the folder, so a folder should get just one dropped
        // file per test. Finding none records a failure and returns an empty item, and the test
        // goes on.
        for (const auto& item : api->sealedItems({}))
            if (item.parentId == folderId) return item;
        ADD_FAILURE() << "no sealed item";
        return {};
    }

    // Runs the independent reader over what the service stored.
    void expectPythonOpens(const std::vector<Made>& made) {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& m : made) {
            nlohmann::json e = {{"id", m.item.id}, {"name", m.name}};
            // Without this entry the reader is given only a name to check, as for folders.
            if (m.contents) e["contents"] = m.contents->string();
            items.push_back(e);
        }
        expectStoredOpens(computer, items);
    }

    void expectPlain(const std::vector<Made>& made) {
        for (const auto& m : made) {
            SCOPED_TRACE(m.name);
            const RemoteItem stored = api->item(m.item.id, {});
            EXPECT_EQ(stored.name, m.name);
            EXPECT_FALSE(stored.nameHash.has_value());
            EXPECT_FALSE(stored.fileKey.has_value());
            if (!m.contents) continue;
            const std::string plain = read(*m.contents);
            // An empty file has no bytes to fetch, so its size is the whole check.
            if (plain.empty()) {
                EXPECT_EQ(stored.size, 0);
                continue;
            }
            const auto link = api->contentURL(m.item.id, {});
            // The upper end of a range is exclusive: {0, 100} reads all of a 100-byte file.
            EXPECT_EQ(api->fetch(link.url, {0, stored.size}, {}), plain);
        }
    }

    int patches() {
        std::lock_guard g(lock);
        int n = 0;
        // Matches on the method alone, the space keeping it a whole word. Comparing this count
        // before and after a run shows whether the run changed items on the service.
        for (const auto& [request, times] : requests)
            if (request.rfind("PATCH ", 0) == 0) n += times;
        return n;
    }

    std::filesystem::path spill() const { return folder / "Work" / "Spill"; }
    std::optional<std::int64_t> sizeOf(const std::filesystem::path& p) { return PrivacySweep::fileSize(p); }

    Computer computer;
    std::shared_ptr<KeyManager> keys;
    ZK::AccountKeys accountKeys;
    std::shared_ptr<ForwardingRemote> inner;
    PrivacySweep::Rules rules;
    std::atomic<bool> paused{false};
    std::atomic<bool> lowData{false};
    std::set<std::string> edited;
    std::atomic<std::int64_t> freeBytes{std::int64_t(1) << 50};
};

TEST_F(PrivacySweepServiceTest, TurningOnSealsEveryItemAndTurningOffOpensThemAgain) {
    std::vector<Made> mix;
    const Made docs = plainFolder("Docs");
    const Made innerFolder = plainFolder("Inner", docs.item.id);
    mix = {docs, innerFolder, plainFile("deep.txt", 5000, innerFolder.item.id), plainFile("a.txt", 100),
           plainFile("empty.txt", 0)};
    const Made shared = plainFile("shared.txt", 70'000);
    const Made big = plainFile("big.bin", 2 * MiB + 100);
    mix.push_back(shared);
    mix.push_back(big);
    api->share(docs.item.id, {});
    api->share(shared.item.id, {});
    // A name that is free while plain but taken once sealed: a sealed "notes.txt" made meanwhile.
    Made notes = plainFile("Notes.txt", 300);
    notes.name = "Notes 2.txt";
    mix.push_back(notes);
    auto writer = makeRemote(true);
    // The account is still plain here, so the remote has to be told to lock its writes for this
    // upload to arrive sealed.
    writer->setLocksWrites(true);
    const auto lockedPath = file("locked-notes", 200, 99);
    const Made lockedNotes{
        writer->uploadNewFile(lockedPath, "notes.txt", "root", "c-locked", now(), false, nullptr, {}),
        "notes.txt", lockedPath};
    const RemoteItem dropped = dropFile(docs.item.id, "Scan 2026.pdf", "scanned pages");

    api->setPrivateFiles(PrivateFiles::on, {});
    auto remote = makeRemote(true);
    auto sweep = makeSweep(remote);
    EXPECT_FALSE(sweep->progress().has_value());
    const PrivacyProgress on = sweep->run(PrivateFiles::on, {});
    EXPECT_TRUE(remote->locksWrites()) << "the run reads the account's setting";

    std::int64_t bytes = 0;
    for (const auto& m : mix)
        if (m.contents) bytes += static_cast<std::int64_t>(std::filesystem::file_size(*m.contents));
    PrivacyProgress expected(PrivateFiles::on);
    // Eight items are expected: two folders and six files. The sealed notes.txt is already in form
    // and the dropped file is left alone, so neither is counted.
    expected.totalItems = expected.doneItems = expected.changed = static_cast<std::int64_t>(mix.size());
    // Folders and the empty file add nothing, so the total is 5,000 + 100 + 70,000 + 2,097,252 +
    // 300 = 2,172,652 bytes.
    expected.totalBytes = expected.doneBytes = bytes;
    expected.finished = expected.ended = true;
    EXPECT_EQ(on, expected);
    EXPECT_EQ(sweep->progress(), expected);
    std::vector<Made> sealed = mix;
    sealed.push_back(lockedNotes);
    expectPythonOpens(sealed);
    EXPECT_TRUE(files::listFolder(spill()).empty());
    EXPECT_TRUE(files::listFolder(folder / "Drive").empty()) << "saved secrets left behind";

    // The links were given new keys: the folder's for its name, the file's for its new key.
    const auto folderLink = api->shareLinks({});
    for (const auto& link : folderLink) {
        SCOPED_TRACE(link.itemId);
        ASSERT_TRUE(link.keyWrap.has_value());
        EXPECT_NO_THROW(ZK::shareKey(accountKeys, *link.keyWrap));
        if (link.itemId == shared.item.id) {
            // The wrap is tied to the nonce the file has now. A link still wrapped for an earlier
            // nonce would not belong to the sealed contents.
            EXPECT_EQ(link.wrapFor, api->item(shared.item.id, {}).fileNonce);
        }
    }
    EXPECT_EQ(folderLink.size(), 2u);

    // The drop-box item is left as the sender sealed it, then the change pages re-key it.
    const RemoteItem stillDropped = api->item(dropped.id, {});
    EXPECT_TRUE(stillDropped.sealed.value_or(false));
    EXPECT_EQ(stillDropped.name, dropped.name);
    // Each page hands over the position to ask from next. The loop has to reach the last page,
    // since the re-keying happens while pages are read and the dropped file may be on any of them.
    for (std::int64_t since = 0;;) {
        const auto page = remote->changes(since, {});
        since = page.seq;
        if (!page.hasMore) break;
    }
    EXPECT_EQ(remote->item(dropped.id, {}).name, "Scan 2026.pdf");

    // A second run only reads the changes since the first: nothing left to convert.
    const int patchesBefore = patches();
    PrivacyProgress settled(PrivateFiles::on);
    settled.finished = settled.ended = true;
    EXPECT_EQ(sweep->run(PrivateFiles::on, {}), settled);
    EXPECT_EQ(patches(), patchesBefore);

    api->setPrivateFiles(PrivateFiles::off, {});
    // The first run left this remote locking its writes, so it is switched back along with the
    // account.
    remote->setLocksWrites(false);
    const PrivacyProgress off = sweep->run(PrivateFiles::off, {});
    EXPECT_TRUE(off.finished);
    // The eight items of the first run, plus the sealed notes.txt and the dropped file. Both were
    // skipped on the way in because they were already sealed, but must be opened on the way out.
    EXPECT_EQ(off.totalItems, static_cast<std::int64_t>(mix.size()) + 2);
    EXPECT_EQ(off.doneItems, off.totalItems);
    EXPECT_EQ(off.doneBytes, off.totalBytes);
    std::vector<Made> plain = sealed;
    // No local file holds the sender's contents, so expectPlain() checks just the name and the
    // missing secrets; the bytes are compared below.
    plain.push_back({dropped, "Scan 2026.pdf", std::nullopt});
    expectPlain(plain);
    const auto link = api->contentURL(dropped.id, {});
    EXPECT_EQ(api->fetch(link.url, {0, 13}, {}), "scanned pages");
}

TEST_F(PrivacySweepServiceTest, PreviewsMadeWhileFilesWerePlainAreSealedWhenTurningOn) {
    // Files of kinds that get previews, and one that doesn't; none of them renders (no preview
    // tool for these bytes), so what replaces the plain preview is a sealed empty one.
    const Made report = plainFile("Payslip.pdf", 5000);
    const Made film = plainFile("Holiday.mov", 3000);
    const Made photo = plainFile("Passport.jpg", 2000);
    const std::string clear = "first page: salary 2026";
    for (const auto& m : {report, film, photo}) api->uploadPreview(m.item, clear, {});
    // Reads the service's own stored file, so the check sees the bytes as they lie there and not a
    // form a client has already opened.
    auto thumb = [&](const Made& m) { return read(service.dataDir() / "storage" / "thumbs" / m.item.id); };
    // Shows that the text really was readable before the sweep. Without this, finding no trace of
    // it afterwards would prove nothing.
    ASSERT_EQ(thumb(report), clear);

    api->setPrivateFiles(PrivateFiles::on, {});
    auto sweep = makeSweep(makeRemote(true));
    EXPECT_TRUE(sweep->run(PrivateFiles::on, {}).finished);
    for (const auto& m : {report, film, photo}) {
        SCOPED_TRACE(m.name);
        const std::string stored = thumb(m);
        EXPECT_EQ(stored.find("salary"), std::string::npos) << "the plain preview is still readable";
        const RemoteItem now = api->item(m.item.id, {});
        ASSERT_TRUE(now.fileKey.has_value());
        // The preview's key comes from the item as it is after the sweep, since a plain item has
        // no file key to unwrap.
        const ZK::Bytes fileKey = ZK::unwrapFileKey(accountKeys, *now.fileKey);
        EXPECT_NO_THROW(ZK::unlockPreview(fileKey, crypto::view(stored))) << "sealed with the file's own key";
    }
}

TEST_F(PrivacySweepServiceTest, ItemsInTheTrashWaitAndTheProgressSaysSo) {
    const Made kept = plainFile("kept.txt", 100);
    const Made thrown = plainFile("thrown.txt", 200);
    const Made box = plainFolder("Old");
    const Made inBox = plainFile("inside.txt", 300, box.item.id);
    api->remove(thrown.item.id, std::nullopt, {});
    // Removing the folder takes its file along, so three items wait in the trash: thrown.txt, the
    // folder and inside.txt.
    api->remove(box.item.id, true, std::nullopt, {});
    api->setPrivateFiles(PrivateFiles::on, {});
    auto sweep = makeSweep(makeRemote(true));

    PrivacyProgress on = sweep->run(PrivateFiles::on, {});
    EXPECT_TRUE(on.finished);
    // Items in the trash are left out of the total, so kept.txt alone is counted and the run can
    // finish while three others are still plain.
    EXPECT_EQ(on.totalItems, 1);
    EXPECT_EQ(on.inTrash, 3);
    EXPECT_EQ(on.problem, std::optional<std::string>(PrivacyProgress::inTrashText));
    // The quick check that follows a finished run says the same.
    const PrivacyProgress again = sweep->run(PrivateFiles::on, {});
    EXPECT_TRUE(again.finished);
    EXPECT_EQ(again.inTrash, 3);
    EXPECT_EQ(again.problem, on.problem);

    // Restored, an item is converted by the next run; the rest still waits.
    api->restore(thrown.item.id, {});
    // Restoring thrown.txt makes one item to change and leaves two in the trash. Restoring the
    // folder later brings back both at once and takes the count to zero.
    on = sweep->run(PrivateFiles::on, {});
    EXPECT_EQ(on.changed, 1);
    EXPECT_EQ(on.inTrash, 2);
    EXPECT_TRUE(api->item(thrown.item.id, {}).fileKey.has_value());
    EXPECT_TRUE(api->item(kept.item.id, {}).fileKey.has_value());

    // Emptied of what's in the wrong form, the trash says nothing.
    api->restore(box.item.id, {});
    on = sweep->run(PrivateFiles::on, {});
    EXPECT_EQ(on.inTrash, 0);
    EXPECT_FALSE(on.problem.has_value());
    EXPECT_TRUE(api->item(inBox.item.id, {}).nameHash.has_value());
}

TEST_F(PrivacySweepServiceTest, AStoppedCopyResumesFromItsWorkFiles) {
    const Made big = plainFile("big.bin", 2 * MiB + 10);
    const Made folderItem = plainFolder("Folder");
    api->setPrivateFiles(PrivateFiles::on, {});
    auto remote = makeRemote(true);
    auto sweep = makeSweep(remote);

    // Stopped during the download: the part file keeps every range fetched so far.
    std::stop_source stopDownload;
    int fetches = 0;
    inner->beforeFetch = [&](ByteRange) {
        // The stop is asked for just before the third fetch, with two ranges already written.
        // Whether that third range still arrives depends on when the stop is noticed.
        if (++fetches == 3) stopDownload.request_stop();
    };
    EXPECT_THROW(sweep->run(PrivateFiles::on, stopDownload.get_token()), CancellationError);
    auto stopped = *sweep->progress();
    EXPECT_TRUE(stopped.ended);
    EXPECT_FALSE(stopped.finished);
    EXPECT_FALSE(stopped.problem.has_value());
    // The folder has no contents to copy and is done before the file, so a stopped run still keeps
    // that change.
    EXPECT_EQ(stopped.changed, 1);  // the folder
    const auto part = spill() / (big.item.id + "-" + std::to_string(big.item.contentVersion) + ".part");
    // The third fetch may be cut short by the stop; whole ranges only.
    const auto partSize = sizeOf(part);
    ASSERT_TRUE(partSize.has_value());
    EXPECT_TRUE(*partSize == 2 * range || *partSize == 3 * range) << *partSize;

    // Stopped during the upload: the complete copy and its secrets stay.
    inner->clearFetched();
    inner->beforeFetch = nullptr;
    std::stop_source stopUpload;
    std::optional<FileSecrets> firstSecrets;
    inner->beforeUpload = [&](BlobSource& source) {
        // The cast to a reference throws if the sweep ever uploads from a source that is not
        // locked, so plain contents could not slip through unnoticed.
        firstSecrets = dynamic_cast<LockedBlobSource&>(source).secrets();
        stopUpload.request_stop();
    };
    EXPECT_THROW(sweep->run(PrivateFiles::on, stopUpload.get_token()), CancellationError);
    const auto fetched = inner->fetched();
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.front().lower, *partSize) << "the download started over";
    const auto whole = spill() / (big.item.id + "-" + std::to_string(big.item.contentVersion));
    // The finished download has lost its .part ending, so the two names tell a complete copy from
    // a partial one. A later run relies on that to skip the download.
    EXPECT_EQ(sizeOf(whole), big.item.size);
    EXPECT_FALSE(sizeOf(part).has_value());

    // The next run sends the same copy with the same secrets, downloading nothing.
    inner->clearFetched();
    std::optional<FileSecrets> againSecrets;
    inner->beforeUpload = [&](BlobSource& source) {
        againSecrets = dynamic_cast<LockedBlobSource&>(source).secrets();
    };
    const PrivacyProgress done = sweep->run(PrivateFiles::on, {});
    EXPECT_TRUE(done.finished);
    EXPECT_EQ(done.totalItems, 1);
    EXPECT_TRUE(inner->fetched().empty());
    ASSERT_TRUE(firstSecrets && againSecrets);
    // Fresh secrets would turn the same copy into different sealed bytes. Keeping them lets a
    // repeated upload carry on with the contents the first one began.
    EXPECT_EQ(*againSecrets, *firstSecrets);
    // Once the item is converted its copy has no further use and is gone from the work folder.
    EXPECT_FALSE(sizeOf(whole).has_value());
    expectPythonOpens({big, {folderItem.item, "Folder", std::nullopt}});
}

TEST_F(PrivacySweepServiceTest, WorkFilesOfEarlierRunsAreUsedOrClearedAndExpiredLinksRenewed) {
    const Made a = plainFile("a.bin", 600 * KiB);
    const Made b = plainFile("b.txt", 5000);
    const Made c = plainFile("c.txt", 4000);
    const Made d = plainFile("d.txt", 3000);
    api->setPrivateFiles(PrivateFiles::on, {});
    auto remote = makeRemote(true);
    auto workName = [](const Made& m, std::int64_t version) {
        return m.item.id + "-" + std::to_string(version);
    };
    std::filesystem::create_directories(spill());
    // Longer than the file now is: discarded. Exactly as long: taken as the complete download.
    std::ofstream(spill() / (workName(b, b.item.contentVersion) + ".part")) << std::string(6000, 'x');
    // The length is 4,000 bytes, the same as the item's, so no fetch is needed before the file is
    // used.
    std::filesystem::copy_file(*c.contents, spill() / (workName(c, c.item.contentVersion) + ".part"));
    // Work files of versions no longer to be copied, and a stray entry.
    const auto stale = spill() / workName(d, d.item.contentVersion - 1);
    std::ofstream(stale) << "old";
    // Saves secrets under the older version's key, so the run has both a stale copy and the
    // secrets that went with it to clear away.
    remote->savedSecrets("privacy:" + d.item.id + ":" + std::to_string(d.item.contentVersion - 1), stale,
                         accountKeys);
    const auto staleSecrets =
        remote->secretsFileURL("privacy:" + d.item.id + ":" + std::to_string(d.item.contentVersion - 1));
    ASSERT_TRUE(std::filesystem::exists(staleSecrets));
    std::ofstream(spill() / "stray") << "?";

    // Two expired links in a row on the first range: renewed, and the copy goes on.
    service.injectFault(
        {{"method", "GET"}, {"path", "/storage/content/*"}, {"action", "expire"}, {"count", 2}});
    // The file changed meanwhile on the service: left for later, its copy dropped.
    service.injectFault({{"method", "PATCH"},
                         {"path", "/items/" + b.item.id},
                         {"action", "status"},
                         {"status", 409},
                         {"error", "version_conflict"},
                         {"count", 1}});
    // A name the service calls taken: the next numbered name, with the same complete copy.
    service.injectFault({{"method", "PATCH"},
                         {"path", "/items/" + a.item.id},
                         {"action", "status"},
                         {"status", 409},
                         {"error", "name_conflict"},
                         {"count", 1}});
    auto sweep = makeSweep(remote);
    const PrivacyProgress first = sweep->run(PrivateFiles::on, {});
    // Changed are a.bin, c.txt and d.txt; b.txt is put off by its version conflict. With an item
    // left for later the run ends without being finished, though no problem is reported.
    EXPECT_EQ(first.changed, 3);
    EXPECT_EQ(first.later, 1);
    EXPECT_FALSE(first.problem.has_value());
    EXPECT_FALSE(first.finished);
    // One link to start with and one for each of the two expired answers. The 3,000-byte file
    // needs a single range, so nothing else asks for a link.
    EXPECT_EQ(count("GET items/" + d.item.id + "/download"), 3);
    int lastRangesOfA = 0;
    for (const auto& r : inner->fetched()) {
        // The end of a range tells the files apart here: only c.txt ends at 4,000.
        EXPECT_NE(r.upper, 4000) << "the complete copy was downloaded again";
        if (r.upper == 600 * KiB) ++lastRangesOfA;
    }
    // The 600 KiB file is read in steps of 256, 256 and 88 KiB. Seeing its last step once shows
    // that the name conflict led to another send, not another download.
    EXPECT_EQ(lastRangesOfA, 1);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_FALSE(std::filesystem::exists(staleSecrets));
    EXPECT_FALSE(std::filesystem::exists(spill() / "stray"));
    EXPECT_TRUE(files::listFolder(spill()).empty());

    // The injected conflict was used up by the first run, so b.txt now goes through.
    EXPECT_TRUE(sweep->run(PrivateFiles::on, {}).finished);
    Made renamed = a;
    renamed.name = "a 2.bin";
    expectPythonOpens({renamed, b, c, d});
}

TEST_F(PrivacySweepServiceTest, AKilledSweepResumesItsDownloadWhereItStopped) {
    const Made big = plainFile("big.bin", MiB + 77);
    api->setPrivateFiles(PrivateFiles::on, {});
    // The child works in the same folder with the same account key, so what it leaves on disk is
    // what the sweep below finds.
    const int status =
        runSelf("SweepChild.ConvertsUntilKilled",
                {"ZARVO_CHILD_URL=" + service.apiBaseUrl(), "ZARVO_CHILD_TOKEN=" + token,
                 "ZARVO_CHILD_FOLDER=" + folder.string(),
                 "ZARVO_CHILD_KEY=" + ZK::b64(crypto::view(*computer.local->read("mk." + accountID)))});
    // A child that merely failed or skipped would exit normally, so this also proves that it
    // reached its third fetch.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the sweep was not killed";

    const auto part = spill() / (big.item.id + "-" + std::to_string(big.item.contentVersion) + ".part");
    // Exactly two ranges, 524,288 bytes: the kill comes before the third fetch begins, leaving no
    // chance of a further one. It also shows that fetched ranges reach the file as the copy goes,
    // not at its end.
    EXPECT_EQ(sizeOf(part), 2 * range);
    auto sweep = makeSweep(makeRemote(true));
    EXPECT_TRUE(sweep->run(PrivateFiles::on, {}).finished);
    const auto fetched = inner->fetched();
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.front().lower, 2 * range);
    expectPythonOpens({big});
}

// Runs only as the helper process of the test above: killed on its third range.
TEST(SweepChild, ConvertsUntilKilled) {
    // An ordinary run of the test program lacks this variable and skips here. The other variables
    // are read only after this check.
    const char* url = std::getenv("ZARVO_CHILD_URL");
    if (!url) GTEST_SKIP() << "runs only as a helper process";
    const std::string token = std::getenv("ZARVO_CHILD_TOKEN");
    const std::filesystem::path folder = std::getenv("ZARVO_CHILD_FOLDER");
    ZarvoAPI::Options options;
    options.uploadsDirectory = folder / "Uploads";
    auto api = std::make_shared<ZarvoAPI>(
        *Url::parse(url), http::Session::make(), [token] { return std::optional<std::string>(token); },
        options);
    auto inner = std::make_shared<ForwardingRemote>(api);
    int fetches = 0;
    inner->beforeFetch = [&](ByteRange) {
        // This signal cannot be caught, so no destructor or cleanup runs and the files stay just
        // as they were.
        if (++fetches == 3) ::raise(SIGKILL);
    };
    auto remote = std::make_shared<LockedRemote>(
        inner, ZK::deriveKeys(ZK::unb64(std::getenv("ZARVO_CHILD_KEY"))), true, folder / "Drive");
    PrivacySweep sweep(
        remote, folder / "Work", [] { return std::int64_t(1) << 50; }, PrivacySweep::Rules{}, range);
    sweep.run(PrivateFiles::on, {});
    FAIL() << "the sweep went on past its third range";
}

TEST_F(PrivacySweepServiceTest, WaitsShowInTheProgressAndTheNextRunFinishes) {
    const Made folderItem = plainFolder("Folder");
    const Made small = plainFile("small.txt", 1000);
    const Made edit = plainFile("edited.txt", 2000);
    const Made big = plainFile("big.bin", 200 * KiB);
    api->setPrivateFiles(PrivateFiles::on, {});
    auto remote = makeRemote(true);

    // A pause written without an end time pauses the sweep.
    const auto settingsFile = folder / "upload-settings.json";
    UploadSettings pause;
    pause.paused = true;
    pause.save(settingsFile);
    PrivacySweep::Rules paused = rules;
    // The settings are read from disk on every question, so the pause is seen in the form it was
    // saved in.
    paused.uploadsPaused = [settingsFile] { return UploadSettings::load(settingsFile).isPaused(now()); };
    PrivacySweep pausedSweep(
        remote, folder / "Work", [] { return std::int64_t(1) << 50; }, paused, range);
    const PrivacyProgress stopped = pausedSweep.run(PrivateFiles::on, {});
    // The pause ends the run at its first item, which is put off but not counted as done. The
    // other three stay untouched and appear only in the total.
    EXPECT_EQ(stopped.later, 1);
    EXPECT_EQ(stopped.doneItems, 0);
    EXPECT_EQ(stopped.totalItems, 4);
    EXPECT_EQ(stopped.problem, std::optional<std::string>("Uploads are paused"));
    EXPECT_FALSE(stopped.finished);
    EXPECT_TRUE(stopped.ended);

    // Too little space, a local edit and Low Data Mode: the folder alone is converted.
    auto sweep = makeSweep(remote);
    // One byte short of the margin plus the 1,000 bytes of small.txt.
    freeBytes = PrivacySweep::spaceMargin + 1000 - 1;
    {
        std::lock_guard g(lock);
        edited.insert(edit.item.id);
    }
    lowData = true;
    std::filesystem::create_directories(spill());
    // Leaves a one-byte partial download, to show that a file waiting for space gives up the work
    // file it already has.
    std::ofstream(spill() / (small.item.id + "-" + std::to_string(small.item.contentVersion) + ".part"))
        << "x";
    const PrivacyProgress waiting = sweep->run(PrivateFiles::on, {});
    EXPECT_EQ(waiting.changed, 1);
    EXPECT_EQ(waiting.waitingForSpace, 1);
    // The edited file and the big one, each put off for its own reason and so not counted as
    // waiting for space.
    EXPECT_EQ(waiting.later, 2);
    // The four items split into one changed, one waiting for space and two for later, yet three
    // are done: an item put off is not necessarily counted as gone through.
    EXPECT_EQ(waiting.doneItems, 3);
    EXPECT_EQ(waiting.doneBytes, 0);
    EXPECT_EQ(waiting.problem, std::optional<std::string>("Low Data Mode is on"));
    EXPECT_FALSE(waiting.finished);
    EXPECT_TRUE(files::listFolder(spill()).empty()) << "the part file of a copy waiting for space stays";

    // Storage full for one file: it waits for storage, the rest goes on.
    freeBytes = std::int64_t(1) << 50;
    {
        std::lock_guard g(lock);
        edited.clear();
    }
    lowData = false;
    service.injectFault({{"method", "PATCH"},
                         {"path", "/items/" + small.item.id},
                         {"action", "status"},
                         {"status", 403},
                         {"error", "quota_exceeded"},
                         {"count", 1}});
    const PrivacyProgress full = sweep->run(PrivateFiles::on, {});
    EXPECT_EQ(full.totalItems, 3);
    EXPECT_EQ(full.waitingForStorage, 1);
    // The edited file and the big one. The folder was converted by the run before, which is why
    // the total is three.
    EXPECT_EQ(full.changed, 2);
    EXPECT_EQ(full.problem, std::optional<std::string>("Your Tandry storage is full"));
    EXPECT_FALSE(full.finished);
    // The refused file's copy is dropped as well, so waiting for storage does not hold disk space.
    EXPECT_TRUE(files::listFolder(spill()).empty());

    // A service that keeps a shared file as it is: that file waits, the run does not end on it.
    service.injectFault({{"method", "PATCH"},
                         {"path", "/items/" + small.item.id},
                         {"action", "status"},
                         {"status", 409},
                         {"error", "shared_file"},
                         {"count", 1}});
    const PrivacyProgress kept = sweep->run(PrivateFiles::on, {});
    EXPECT_EQ(kept.totalItems, 1);
    // Counted with the items for later, not with those waiting for storage, although both began as
    // a refused change.
    EXPECT_EQ(kept.later, 1);
    EXPECT_TRUE(kept.ended);
    EXPECT_FALSE(kept.finished);

    const PrivacyProgress done = sweep->run(PrivateFiles::on, {});
    EXPECT_TRUE(done.finished);
    EXPECT_EQ(done.totalItems, 1);
    expectPythonOpens({folderItem, small, edit, big});
}

TEST(PrivacySweepSpillTest, IdsThatAreNoPlainFileNameNameNoWorkFile) {
    // The process number keeps two test programs running at once out of each other's folders.
    const auto folder =
        std::filesystem::temp_directory_path() / ("tandry-spill-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    const auto work = folder / "Work";
    std::filesystem::create_directories(work / "Spill");
    // There is no inner remote, so copyContents() has to turn these IDs down before it asks the
    // service for anything.
    auto remote = std::make_shared<LockedRemote>(nullptr, std::nullopt, false, folder / "Drive");
    PrivacySweep sweep(
        remote, work, [] { return std::int64_t(1) << 50; }, PrivacySweep::Rules{}, range);
    // With version 1, the ID ../victim would make Spill/../victim-1, which is this file. It and
    // its .part twin must still be there at the end.
    std::ofstream(work / "victim-1") << "not the sweep's";
    std::ofstream(work / "victim-1.part") << "not the sweep's";

    // The length is given for the ID with a zero byte, since a plain literal would end at that
    // byte and leave just a. The last one is longer than the 255 bytes Linux file systems commonly
    // allow for a name.
    for (const std::string& id : std::vector<std::string>{"../victim", "..", ".", "", "a/b",
                                                          std::string("a\0b", 3), std::string(300, 'x')}) {
        SCOPED_TRACE(id);
        RemoteItem item;
        item.id = id;
        item.contentVersion = 1;
        item.size = 10;
        EXPECT_FALSE(PrivacySweep::spillFile(item, work / "Spill").has_value());
        sweep.removeSpill(item);
        const auto result = sweep.copyContents(item, WireName::plain("x"), "x", std::nullopt,
                                               PrivateFiles::off, ZK::AccountKeys{}, work / "Spill", {});
        // A bad ID puts off that one item with a message and does not throw, so it cannot end a
        // run over the rest of the drive.
        EXPECT_EQ(result, PrivacySweep::ItemResult::later(std::string("A file couldn\u2019t be read")));
    }
    EXPECT_TRUE(std::filesystem::exists(work / "victim-1"));
    EXPECT_TRUE(std::filesystem::exists(work / "victim-1.part"));

    RemoteItem fine;
    fine.id = "abc";
    fine.contentVersion = 7;
    // An accepted ID is joined to the version by a dash. A new version therefore gets a new work
    // file and new saved secrets, and never continues a copy of older contents.
    EXPECT_EQ(PrivacySweep::spillFile(fine, work / "Spill"), work / "Spill" / "abc-7");
    EXPECT_EQ(PrivacySweep::resumeKey(fine), "privacy:abc:7");
    std::filesystem::remove_all(folder);
}

TEST_F(PrivacySweepServiceTest, AChangedWriteModeAndServiceErrorsEndTheRunAsTheProgressSays) {
    const Made f1 = plainFile("f1.txt", 100);
    const Made f2 = plainFile("f2.txt", 200);
    const Made f3 = plainFile("f3.txt", 300);
    api->setPrivateFiles(PrivateFiles::on, {});
    auto remote = makeRemote(true);
    ManualClock clock;
    // While the first file converts, the write mode turns plain and 15 s pass: the account is read
    // again before the next item and turns it back. While the second converts it turns plain again.
    std::function<void(const std::string&)> onEdit;
    // Set before the sweep is built, as the rules are handed over then. The sweep asks this
    // question while it handles an item, which gives the test a place to change things in the
    // middle of a run.
    rules.hasLocalEdit = [&](const std::string& id) {
        if (onEdit) onEdit(id);
        if (id == f1.item.id) {
            remote->setLocksWrites(false);
            clock.advance(std::chrono::seconds(15));
        }
        if (id == f2.item.id) remote->setLocksWrites(false);
        return false;
    };
    PrivacySweep sweep(
        remote, folder / "Work", [] { return std::int64_t(1) << 50; }, rules, range, clock);
    const int accountReads = count("GET me");
    const PrivacyProgress stopped = sweep.run(PrivateFiles::on, {});
    // One read at the start and one after the clock has moved 15 seconds. The clock stands still
    // during the second file, so its change of mode is not put right by another read.
    EXPECT_EQ(count("GET me") - accountReads, 2);
    // Both files under way when the mode turned are still completed; the change takes effect
    // before the next item. So f3.txt is put off and the run ends without a problem to show.
    EXPECT_EQ(stopped.changed, 2);
    EXPECT_EQ(stopped.later, 1);
    EXPECT_EQ(stopped.doneItems, 2);
    EXPECT_FALSE(stopped.problem.has_value());
    EXPECT_FALSE(stopped.finished);
    EXPECT_TRUE(stopped.ended);

    // Errors of the service end the run with a text by their kind.
    service.injectFault({{"method", "PATCH"},
                         {"path", "/items/" + f3.item.id},
                         {"action", "status"},
                         {"status", 500},
                         {"count", 100}});
    EXPECT_THROW(sweep.run(PrivateFiles::on, {}), APIError);
    service.clearFaults();
    auto progress = *sweep.progress();
    EXPECT_EQ(progress.problem, std::optional<std::string>("Trying again in a moment"));
    EXPECT_EQ(progress.totalItems, 1);
    EXPECT_TRUE(progress.ended);
    EXPECT_FALSE(progress.finished);

    // The service gone between gathering and sending: no connection.
    onEdit = [&](const std::string&) { service.kill(SIGKILL); };
    EXPECT_THROW(sweep.run(PrivateFiles::on, {}), APIError);
    // The hook has to go before the last run, or it would stop the restarted service again.
    onEdit = nullptr;
    service.restart();
    progress = *sweep.progress();
    EXPECT_EQ(progress.problem, std::optional<std::string>("Waiting for the internet"));
    EXPECT_TRUE(progress.ended);
    EXPECT_FALSE(progress.finished);

    EXPECT_TRUE(sweep.run(PrivateFiles::on, {}).finished);
    expectPythonOpens({f1, f2, f3});
}

TEST_F(PrivacySweepServiceTest, WithoutKeysItemsToConvertNeedUnlockAndADriveInFormFinishes) {
    plainFile("a.txt", 10);
    auto sweep = makeSweep(makeRemote(false));
    EXPECT_TRUE(sweep->run(PrivateFiles::off, {}).finished);  // nothing to convert: no keys needed
    // The same drive in the other direction has an item to seal, which cannot be done without
    // keys. The run throws, and the progress keeps the reason for whoever reads it afterwards.
    EXPECT_THROW(sweep->run(PrivateFiles::on, {}), DriveLock::Problem);
    const auto progress = *sweep->progress();
    EXPECT_TRUE(progress.needsKeys);
    EXPECT_TRUE(progress.ended);
    EXPECT_FALSE(progress.finished);
    EXPECT_EQ(progress.totalItems, 1);
    EXPECT_EQ(progress.problem, std::optional<std::string>("This computer needs your recovery key"));
    // The missing keys are noticed before any item is changed, so the drive is not left half
    // converted.
    EXPECT_EQ(patches(), 0);
}
