// The encrypting remote against the local service: what it stores is sealed (checked in the
// service's own files and by the independent reader), reads fetch only the pieces they need,
// uploads resume with the same secrets, drop-box items appear under their real names, and a
// plain write refused because the account turned private is made again sealed.

#include "PrivacyFixture.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Crypto/P256PrivateKey.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/Progress.hpp"
#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"
#include "ZarvoCore/Privacy/DriveLock.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Transfers/FileBlobSource.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace zarvo;
using namespace zarvo::testing;

namespace {

constexpr std::int64_t MiB = 1048576;
constexpr std::int64_t sealedPiece = MiB + 16;

Date now() {
    return std::chrono::system_clock::now();
}

}  // namespace

class LockedRemoteServiceTest : public PrivacyFixture {
  protected:
    // Keys set up on `computer`, private files on, and the drive's remote as the drive lock makes it.
    void turnOn() {
        keys = keysOf(computer);
        recoveryText = keys->setUp();
        api->setPrivateFiles(PrivateFiles::on, {});
        inner = std::make_shared<ForwardingRemote>(api);
        remote = DriveLock::remote(inner, keys.get(), api->account({}), folder / "Drive", std::nullopt);
        ASSERT_TRUE(remote->hasKeys());
        ASSERT_TRUE(remote->locksWrites());
    }

    std::string readAll(const RemoteItem& item) {
        auto link = remote->contentURL(item.id, {});
        return remote->fetch(link.url, {0, link.item.size}, {});
    }

    std::vector<RemoteItem> allChanges() {
        std::vector<RemoteItem> items;
        std::int64_t since = 0;
        for (;;) {
            auto page = remote->changes(since, {});
            items.insert(items.end(), page.items.begin(), page.items.end());
            since = page.seq;
            if (!page.hasMore) return items;
        }
    }

    // Every file the service keeps (database, journal, blobs, pieces) searched for the plain bytes.
    void expectNothingPlainStored(const std::vector<std::string>& needles) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(service.dataDir())) {
            if (!entry.is_regular_file()) continue;
            const std::string stored = read(entry.path());
            for (const auto& needle : needles) {
                EXPECT_EQ(stored.find(needle), std::string::npos)
                    << entry.path().filename() << " holds plain bytes of " << needle.substr(0, 16);
            }
        }
    }

    // Runs the independent reader over what the service stored.
    void expectPythonOpens(const nlohmann::json& items) { expectStoredOpens(computer, items); }

    Computer computer;
    std::shared_ptr<KeyManager> keys;
    std::string recoveryText;
    std::shared_ptr<ForwardingRemote> inner;
    std::shared_ptr<LockedRemote> remote;
};

TEST_F(LockedRemoteServiceTest, WritesAreStoredSealedAndReadBackPlain) {
    turnOn();
    const std::string name = "Quarterly numbers \u00e9t\u00e9.txt";
    const auto path = file("plain.bin", 3 * MiB + 10, 7);
    const std::string plain = read(path);
    const RemoteItem folderItem = remote->createFolder("Taxes 2026", "root", "client-folder", {});
    EXPECT_EQ(folderItem.name, "Taxes 2026");
    const RemoteItem made =
        remote->uploadNewFile(path, name, folderItem.id, "client-file", now(), false, nullptr, {});
    EXPECT_EQ(made.name, name);
    ASSERT_TRUE(made.fileKey && made.nameHash);
    EXPECT_EQ(made.size, static_cast<std::int64_t>(plain.size()));
    EXPECT_EQ(remote->item(made.id, {}).name, name);
    EXPECT_FALSE(std::filesystem::exists(remote->secretsFileURL("client-file")));

    expectNothingPlainStored({"Quarterly numbers", "Taxes 2026", plain.substr(0, 64),
                              plain.substr(MiB + 5, 64), plain.substr(plain.size() - 64)});
    EXPECT_EQ(readAll(made), plain);

    // One byte in the middle: only the piece that holds it.
    auto link = remote->contentURL(made.id, {});
    inner->clearFetched();
    const std::int64_t middle = MiB + MiB / 2 + 3;
    EXPECT_EQ(remote->fetch(link.url, {middle, middle + 1}, {}), plain.substr(middle, 1));
    EXPECT_EQ(inner->fetched(), (std::vector<ByteRange>{{sealedPiece, 2 * sealedPiece}}));
    inner->clearFetched();
    const std::int64_t last = static_cast<std::int64_t>(plain.size()) - 1;
    EXPECT_EQ(remote->fetch(link.url, {last, last + 1}, {}), plain.substr(last, 1));
    EXPECT_EQ(inner->fetched(), (std::vector<ByteRange>{{3 * sealedPiece, ZK::lockedSize(3 * MiB + 10)}}));
    EXPECT_THROW(remote->fetch(link.url, {0, last + 2}, {}), DriveError);

    expectPythonOpens({{{"id", folderItem.id}, {"name", "Taxes 2026"}},
                       {{"id", made.id}, {"name", name}, {"contents", path.string()}}});
}

TEST_F(LockedRemoteServiceTest, StreamedUploadsAreSealedAndReportPlainRanges) {
    turnOn();
    const auto path = file("stream.bin", 2 * MiB + 100, 3);
    std::mutex rangesLock;
    std::vector<ByteRange> ranges;
    auto source = std::make_shared<FileBlobSource>(path);
    const StreamBlob blob = remote->uploadStreamBlob(source, "stream-1", nullptr,
                                                     [&](ByteRange r) {
                                                         std::lock_guard g(rangesLock);
                                                         ranges.push_back(r);
                                                     },
                                                     {});
    ASSERT_TRUE(blob.secrets);
    EXPECT_TRUE(std::filesystem::exists(remote->secretsFileURL("stream-stream-1")));
    // Sealed offsets never reach the caller: every report is whole pieces of the plain file.
    ASSERT_FALSE(ranges.empty());
    for (const auto& r : ranges) {
        EXPECT_EQ(r.lower % MiB, 0);
        EXPECT_TRUE(r.upper % MiB == 0 || r.upper == 2 * MiB + 100);
    }
    EXPECT_EQ(ranges.back(), (ByteRange{0, 2 * MiB + 100}));

    remote->setLocksWrites(false);  // a sealed blob still gets a sealed name
    const RemoteItem made = remote->commitStream(blob, "Recording.wav", "root", "client-stream", now(), {});
    EXPECT_EQ(made.name, "Recording.wav");
    EXPECT_TRUE(made.nameHash && made.fileKey);
    EXPECT_EQ(readAll(made), read(path));
    remote->forgetStream("stream-1");
    EXPECT_FALSE(std::filesystem::exists(remote->secretsFileURL("stream-stream-1")));
    remote->forgetStream("never-started");  // nothing kept: quiet
}

TEST_F(LockedRemoteServiceTest, AnInterruptedUploadResumesWithTheSameSecrets) {
    turnOn();
    const auto path = file("big.bin", 2 * MiB, 11);
    const ZK::AccountKeys accountKeys = keys->unlock();
    // Stopped once about a third of the sealed bytes are stored, as a killed drive would stop.
    std::stop_source stopper;
    Progress progress;
    std::jthread watcher([&](std::stop_token done) {
        while (!done.stop_requested() && progress.completedUnitCount() < ZK::lockedSize(2 * MiB) / 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stopper.request_stop();
    });
    EXPECT_THROW(remote->uploadNewFile(path, "Big.bin", "root", "client-big", now(), false, &progress,
                                       stopper.get_token()),
                 CancellationError);
    watcher.request_stop();
    watcher.join();

    // The secrets are kept for the resume: owner-only, and the file key only in sealed form.
    const auto secretsFile = remote->secretsFileURL("client-big");
    ASSERT_TRUE(std::filesystem::exists(secretsFile));
    struct stat st {};
    ASSERT_EQ(::stat(secretsFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const FileSecrets saved = remote->savedSecrets("client-big", path, accountKeys);
    EXPECT_EQ(read(secretsFile).find(base64Standard(saved.key)), std::string::npos);
    EXPECT_EQ(read(secretsFile).find(ZK::b64(saved.key)), std::string::npos);

    const int partsBefore = count("POST uploads/parts");
    const RemoteItem made =
        remote->uploadNewFile(path, "Big.bin", "root", "client-big", now(), false, nullptr, {});
    const int partsAfter = count("POST uploads/parts") - partsBefore;
    const int allParts = static_cast<int>((ZK::lockedSize(2 * MiB) + 65535) / 65536);
    EXPECT_GT(partsAfter, 0);
    EXPECT_LT(partsAfter, allParts) << "the resumed upload sent every piece again";
    EXPECT_EQ(made.fileNonce, ZK::b64(saved.nonce));
    EXPECT_EQ(readAll(made), read(path));
    EXPECT_FALSE(std::filesystem::exists(secretsFile)) << "secrets outlived the committed upload";
}

TEST_F(LockedRemoteServiceTest, DropBoxItemsAppearUnderTheirRealNames) {
    turnOn();
    const RemoteItem inbox = remote->createFolder("Inbox", "root", "client-inbox", {});
    const auto request = api->requestFiles(inbox.id, std::string("Send me"), {});
    const auto serverKeys = api->accountKeys({});
    ASSERT_TRUE(serverKeys);

    auto drop = [&](const std::string& name, const std::string& contents, bool sealForThisAccount,
                    bool rawName = false) {
        const ZK::Bytes dropPublic = sealForThisAccount ? ZK::unb64(serverKeys->dropPublic)
                                                        : crypto::P256PrivateKey::generate().publicX963();
        auto answer = dropSealed(request.token, name, contents, dropPublic, rawName);
        ASSERT_EQ(answer.status, 201) << answer.body;
    };
    drop("Scan 2026.pdf", "scanned pages", true);
    drop("../../.bashrc", "a name that is no file name", true);
    drop("Not for you.txt", "sealed for another account", false);
    drop("Invoice \xC3(.pdf", "a name that is not UTF-8", true, true);

    // A drive without the keys leaves sent items out of its pages; given the keys, it opens them.
    remote = std::make_shared<LockedRemote>(inner, std::nullopt, true, folder / "Keyless");
    for (const auto& item : allChanges()) EXPECT_FALSE(item.sealed.value_or(false)) << item.id;
    EXPECT_EQ(api->sealedItems({}).size(), 4u);
    remote->setKeys(keys->unlock());

    std::map<std::string, RemoteItem> byName;
    for (const auto& item : allChanges()) byName[item.name] = item;
    ASSERT_TRUE(byName.count("Scan 2026.pdf"));
    const RemoteItem scan = byName["Scan 2026.pdf"];
    EXPECT_TRUE(scan.nameHash.has_value());
    EXPECT_FALSE(scan.sealed.has_value());
    EXPECT_EQ(readAll(scan), "scanned pages");
    EXPECT_EQ(byName.count("../../.bashrc"), 0u);
    // Names that can't be file names here (a path, bytes that aren't UTF-8) show the fallback.
    std::set<std::string> fallbacks;
    for (const auto& [name, item] : byName) {
        if (name.rfind("Encrypted item ", 0) != 0) continue;
        EXPECT_EQ(name, LockedRemote::fallbackName(item.id));
        fallbacks.insert(readAll(item));
    }
    EXPECT_EQ(fallbacks, (std::set<std::string>{"a name that is no file name", "a name that is not UTF-8"}));
    // The one that opens with no key of this account stays out and is not tried again.
    EXPECT_EQ(remote->failedSent().size(), 1u);
    EXPECT_EQ(api->sealedItems({}).size(), 1u);
}

TEST_F(LockedRemoteServiceTest, AWriteRefusedBecauseTheAccountTurnedPrivateIsMadeAgainSealed) {
    keys = keysOf(computer);
    keys->setUp();
    inner = std::make_shared<ForwardingRemote>(api);
    remote = DriveLock::remote(inner, keys.get(), api->account({}), folder / "Drive", std::nullopt);
    ASSERT_TRUE(remote->hasKeys());
    ASSERT_FALSE(remote->locksWrites());
    const RemoteItem plainFolder = remote->createFolder("Before", "root", "c-before", {});
    EXPECT_FALSE(api->item(plainFolder.id, {}).nameHash.has_value());

    api->setPrivateFiles(PrivateFiles::on, {});  // elsewhere
    const RemoteItem folderItem = remote->createFolder("After", "root", "c-after", {});
    EXPECT_EQ(folderItem.name, "After");
    EXPECT_TRUE(api->item(folderItem.id, {}).nameHash.has_value());
    EXPECT_TRUE(remote->locksWrites());
    const auto path = file("later.txt", 1000, 5);
    const RemoteItem made =
        remote->uploadNewFile(path, "later.txt", folderItem.id, "c-later", now(), false, nullptr, {});
    EXPECT_TRUE(api->item(made.id, {}).fileKey.has_value());
    EXPECT_EQ(readAll(made), read(path));

    // A drive without the keys: the retry has nothing to seal with.
    auto keyless = std::make_shared<LockedRemote>(inner, std::nullopt, false, folder / "Keyless");
    EXPECT_THROW(keyless->createFolder("Nope", "root", "c-nope", {}), DriveLock::Problem);
    EXPECT_THROW(keyless->move(folderItem.id, "Renamed", "root", {}), DriveLock::Problem);
    EXPECT_EQ(keyless->item(folderItem.id, {}).name, LockedRemote::fallbackName(folderItem.id));
    EXPECT_NO_THROW(keyless->remove(made.id, std::nullopt, {}));  // deleting needs no keys
}

TEST_F(LockedRemoteServiceTest, TheDriveLockNeedsUnlockUntilKeysArePresent) {
    turnOn();
    Computer second;
    auto secondKeys = keysOf(second);
    auto innerRemote = std::make_shared<ForwardingRemote>(api);
    const Account account = api->account({});
    try {
        DriveLock::remote(innerRemote, secondKeys.get(), account, folder / "Second", std::nullopt);
        ADD_FAILURE() << "opened without keys";
    } catch (const DriveLock::Problem& p) {
        EXPECT_EQ(p.which(), DriveLock::Problem::Case::needsUnlock);
    }
    // Private files off (as last known, no answer): opens without keys and does not seal.
    auto off =
        DriveLock::remote(innerRemote, secondKeys.get(), std::nullopt, folder / "Second", PrivateFiles::off);
    EXPECT_FALSE(off->hasKeys());
    EXPECT_FALSE(off->locksWrites());
    // No account known on this computer at all: no keys, but writes are sealed as the setting says.
    auto none = DriveLock::remote(innerRemote, nullptr, account, folder / "Second", std::nullopt);
    EXPECT_FALSE(none->hasKeys());
    EXPECT_TRUE(none->locksWrites());
    EXPECT_THROW(none->createFolder("x", "root", "c-x", {}), DriveLock::Problem);

    secondKeys->recover(recoveryText);
    auto unlocked =
        DriveLock::remote(innerRemote, secondKeys.get(), account, folder / "Second", std::nullopt);
    EXPECT_TRUE(unlocked->hasKeys());
    EXPECT_TRUE(unlocked->locksWrites());
}

TEST_F(LockedRemoteServiceTest, ConflictCopiesGetTheOpenedNameAndComeBackPlain) {
    turnOn();
    const auto path = file("doc.txt", 500, 1);
    const RemoteItem made =
        remote->uploadNewFile(path, "Notes.txt", "root", "c-notes", now(), false, nullptr, {});
    const auto changed = file("doc2.txt", 600, 2);
    remote->uploadContents(made.id, changed, made.contentVersion, now(), "Office", "resume-1", nullptr, {});
    const auto third = file("doc3.txt", 700, 3);
    const SaveResult result =
        remote->uploadContents(made.id, third, made.contentVersion, now(), "Office", "resume-2", nullptr, {});
    ASSERT_EQ(result.kind, SaveResult::Kind::conflict);
    EXPECT_EQ(result.current().name, "Notes.txt");
    ASSERT_TRUE(result.copy);
    EXPECT_EQ(result.copy->name, "Notes (Conflict from Office).txt");
    EXPECT_TRUE(api->item(result.copy->id, {}).nameHash.has_value());
    EXPECT_EQ(readAll(*result.copy), read(third));
}

TEST_F(LockedRemoteServiceTest, LinkEntriesAreDroppedOnceTheirLinksExpire) {
    turnOn();
    ManualClock clock(std::chrono::system_clock::now());
    auto timed = std::make_shared<LockedRemote>(inner, keys->unlock(), true, folder / "Timed", clock);
    const RemoteItem a =
        timed->uploadNewFile(file("a", 10, 1), "a.txt", "root", "c-a", now(), false, nullptr, {});
    const RemoteItem b =
        timed->uploadNewFile(file("b", 10, 2), "b.txt", "root", "c-b", now(), false, nullptr, {});
    // One fetch only: the service signs links by the second, so two fetches may give two links.
    timed->contentURL(a.id, {});
    EXPECT_EQ(timed->rememberedLinks(), 1u);
    // Links expire on the service client's own clock, counted from when they were fetched: move
    // past that moment however long the uploads above took.
    const auto fetchedBy = std::chrono::system_clock::now() - clock.now();
    clock.advance(std::chrono::duration_cast<std::chrono::seconds>(fetchedBy) + ContentURL::trustedFor +
                  LockedRemote::linkGrace + std::chrono::seconds(1));
    timed->contentURL(b.id, {});
    EXPECT_EQ(timed->rememberedLinks(), 1u) << "the expired link is still remembered";
}

TEST_F(LockedRemoteServiceTest, TheAccountSettingDecidesLockingUnlessASweepHoldsIt) {
    turnOn();
    remote->setLocksWrites(false);
    remote->account({});
    EXPECT_TRUE(remote->locksWrites());
    remote->holdLocksOn(true);
    api->setPrivateFiles(PrivateFiles::off, {});
    remote->account({});
    EXPECT_TRUE(remote->locksWrites()) << "a sweep holding locks lost them";
    remote->holdLocksOn(false);
    EXPECT_TRUE(remote->locksWrites());
    remote->account({});
    EXPECT_FALSE(remote->locksWrites());
    const RemoteItem plainFolder = remote->createFolder("Plain again", "root", "c-plain", {});
    EXPECT_FALSE(api->item(plainFolder.id, {}).nameHash.has_value());
}
