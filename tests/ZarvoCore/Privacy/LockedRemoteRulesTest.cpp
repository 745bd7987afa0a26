// The encrypting remote's rules that need no service: names opened from sealed forms, numbered
// names, and the saved secrets of locked uploads.

#include "Platform/Files/Files.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Foundation/ZK/ZKConstants.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

using namespace zarvo;

namespace {

// Exercises the encrypting remote with a null inner remote, so what is checked depends on account
// keys and the local disk alone. Names are sealed under keys derived from a seed and passed
// through plainItem, which gives back the real name or a fallback built from the item id. The
// secrets tests call savedSecrets or streamSecrets repeatedly and compare results: equal secrets
// mean the saved file was reused, different ones mean it was replaced. The temporary folder must
// be declared before the remote, so that it is destroyed after it.
class TempFolder {
  public:
    TempFolder() {
        static std::atomic<int> n{0};
        // The process id separates test processes running at once, and the counter separates
        // folders within one process.
        path = std::filesystem::temp_directory_path() /
               ("tandry-privacy-rules-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(path);
    }
    ~TempFolder() {
        // With an error code, remove_all reports a failed removal without throwing, which matters
        // in a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// The same seed gives the same keys, so a test can stand for a second account by passing another
// character.
ZK::AccountKeys someKeys(char seed = 'k') {
    return ZK::deriveKeys(ZK::Bytes(32, static_cast<std::uint8_t>(seed)));
}

// Only the name and its hash come from the keys. The wrapped key, nonce and sender are filler that
// these tests check for presence, not content.
RemoteItem lockedItem(const ZK::AccountKeys& keys, const std::string& name,
                      const std::string& id = "abcdef123") {
    RemoteItem item;
    item.id = id;
    item.name = ZK::lockName(keys, name);
    item.nameHash = ZK::nameHash(keys, name);
    item.fileKey = "wrapped";
    item.fileNonce = "nonce";
    item.sealed = true;
    item.sealPublic = "sender";
    return item;
}

}  // namespace

TEST(LockedRemoteNamesTest, OpenedNamesThatCannotBeFileNamesShowTheFallback) {
    TempFolder folder;
    const auto keys = someKeys();
    LockedRemote remote(nullptr, keys, true, folder.path / "Locks");
    struct Case {
        std::string name;
        bool usable;
    };
    // The limit is counted in bytes: 255 is usable, 256 is not. The name with a NUL passes its
    // length of 3 explicitly, because a string built from the bare literal would stop after "a".
    const std::vector<Case> cases = {
        {"Report.pdf", true},
        {std::string(255, 'a'), true},
        {"\u00e9t\u00e9", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"../../etc", false},
        {std::string("a\0b", 3), false},
        {std::string(256, 'a'), false},
    };
    // A byte that UTF-8 does not use, a lead byte with no continuation, and an encoded surrogate
    // half.
    const std::vector<std::string> notText = {"\xff\xfe.txt", "Caf\xC3", "\xED\xA0\x80"};
    for (const auto& bytes : notText) {
        RemoteItem item = lockedItem(keys, "x");
        // The raw bytes are sealed directly under the name key, so the name opens correctly and
        // the fallback can come only from what it contains.
        item.name = ZK::seal(keys.name, ZK::Bytes(bytes.begin(), bytes.end()), ZK::labels::sealName);
        EXPECT_EQ(remote.plainItem(item).name, "Encrypted item abcdef");
    }
    for (const auto& c : cases) {
        const RemoteItem plain = remote.plainItem(lockedItem(keys, c.name));
        EXPECT_EQ(plain.name, c.usable ? c.name : "Encrypted item abcdef")
            << "name of " << c.name.size() << " bytes";
        // Still recognisably locked; the drop-box fields are gone.
        EXPECT_TRUE(plain.nameHash && plain.fileKey && plain.fileNonce);
        EXPECT_FALSE(plain.sealed || plain.sealPublic);
    }
}

TEST(LockedRemoteNamesTest, PlainViewFollowsTheKeys) {
    TempFolder folder;
    const auto keys = someKeys();
    LockedRemote remote(nullptr, std::nullopt, false, folder.path / "Locks");
    RemoteItem plainItem;
    plainItem.id = "p1";
    plainItem.name = "Plain.txt";
    plainItem.sealed = true;
    plainItem.sealPublic = "x";
    EXPECT_EQ(remote.plainItem(plainItem), plainItem);  // nothing sealed: unchanged, every field
    // The fallback takes the first six characters of the id. A shorter id such as "abc" is used
    // whole, while "abcdef123" gives "abcdef".
    EXPECT_EQ(remote.plainItem(lockedItem(keys, "Secret.txt", "abc")).name, "Encrypted item abc");
    EXPECT_EQ(remote.plainItem(lockedItem(someKeys('x'), "Secret.txt")).name, "Encrypted item abcdef");
    // Keys given later apply to the next call; the remote need not be rebuilt.
    remote.setKeys(keys);
    EXPECT_EQ(remote.plainItem(lockedItem(keys, "Secret.txt")).name, "Secret.txt");
}

TEST(NumberedNameTest, NumbersGoBeforeTheExtension) {
    struct Case {
        std::string name;
        int n;
        bool folder;
        std::string expected;
    };
    // The number goes before the last dot, unless that dot starts or ends the name or the item is
    // a folder. Numbers below 2 leave the name unchanged.
    const std::vector<Case> cases = {
        {"report.pdf", 2, false, "report 2.pdf"},
        {"archive.tar.gz", 3, false, "archive.tar 3.gz"},
        {"a.b", 2, false, "a 2.b"},
        {".profile", 2, false, ".profile 2"},
        {"Photos.library", 2, true, "Photos.library 2"},
        {"notes", 20, false, "notes 20"},
        {"trailing.", 2, false, "trailing. 2"},
        {"report.pdf", 1, false, "report.pdf"},
        {"report.pdf", 0, false, "report.pdf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(numberedName(c.name, c.n, c.folder), c.expected) << c.name << " " << c.n;
}

TEST(SavedSecretsTest, KeptSealedOwnerOnlyAndReusedWhileTheFileIsUnchanged) {
    TempFolder folder;
    const auto keys = someKeys();
    LockedRemote remote(nullptr, keys, true, folder.path / "Locks");
    const auto file = folder.path / "upload.bin";
    std::ofstream(file) << "contents";

    const FileSecrets first = remote.savedSecrets("client-1", file, keys);
    const auto saved = remote.secretsFileURL("client-1");
    EXPECT_EQ(saved.filename().string().size(), 64u + 5u);
    EXPECT_NE(remote.secretsFileURL("stream-client-1"), saved);
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const std::string text = files::readFile(saved);
    EXPECT_EQ(text.find(base64Standard(first.key)), std::string::npos) << "the raw file key is on disk";
    EXPECT_EQ(remote.savedSecrets("client-1", file, keys), first);

    // Secrets saved under other account keys do not open: new ones replace them.
    EXPECT_NE(remote.savedSecrets("client-1", file, someKeys('o')), first);
    // The call with the other account's keys has overwritten the file, so the first secrets are
    // gone even for their own keys, and a new set is made here and then reused.
    const FileSecrets again = remote.savedSecrets("client-1", file, keys);
    EXPECT_NE(again, first);
    EXPECT_EQ(remote.savedSecrets("client-1", file, keys), again);

    // A change of the modification time, even within the second, is a changed file.
    const auto stamp = std::filesystem::last_write_time(file);
    std::filesystem::last_write_time(file, stamp + std::chrono::milliseconds(1));
    EXPECT_NE(remote.savedSecrets("client-1", file, keys), again);

    // Streams compare the size only.
    const FileSecrets stream = remote.streamSecrets("s", 100, keys);
    EXPECT_EQ(remote.streamSecrets("s", 100, keys), stream);
    EXPECT_NE(remote.streamSecrets("s", 101, keys), stream);

    remote.forgetSecrets("client-1");
    EXPECT_FALSE(std::filesystem::exists(saved));
    remote.forgetSecrets("client-1");  // nothing left: quiet
    // A missing upload file fails before anything is saved, so no secrets file is left for it.
    EXPECT_THROW(remote.savedSecrets("gone", folder.path / "missing", keys), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(remote.secretsFileURL("gone")));
}

TEST(SavedSecretsTest, ASavedSizeThatIsNotAnExactIntegerIsNotTheUploads) {
    TempFolder folder;
    const auto keys = someKeys();
    LockedRemote remote(nullptr, keys, true, folder.path / "Locks");
    for (const std::string size : {"1234.5", "1e300", "-1e300", "\"1234\"", "null"}) {
        SCOPED_TRACE(size);
        // Each round starts without a saved file, so the secrets made next are recorded with the
        // integer size 1234.
        remote.forgetSecrets("stream-s");
        const FileSecrets first = remote.streamSecrets("s", 1234, keys);
        const auto file = remote.secretsFileURL("stream-s");
        std::string text = files::readFile(file);
        // The search relies on JSON written without a space after the colon. The assertion stops
        // the test if the layout changes, rather than letting it edit nothing.
        const auto at = text.find("\"size\":1234");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::string("\"size\":1234").size(), "\"size\":" + size);
        files::writeAtomically(file, text, files::privateFileMode);
        // The requested size is still 1234, so only the edited value can cause a mismatch. Cutting
        // 1234.5 down to an integer would wrongly match, and 1e300 does not fit a 64-bit integer.
        EXPECT_NE(remote.streamSecrets("s", 1234, keys), first);
    }
}

TEST(SavedSecretsTest, StaleSecretsAreRemovedWhenTheDriveStarts) {
    TempFolder folder;
    const auto keys = someKeys();
    const auto file = folder.path / "upload.bin";
    std::ofstream(file) << "contents";
    std::filesystem::path stale, fresh;
    // One hour past the lifetime, so the age is clearly over the limit.
    const auto longAgo =
        std::filesystem::file_time_type::clock::now() - LockedRemote::secretsLifetime - std::chrono::hours(1);
    {
        LockedRemote remote(nullptr, keys, true, folder.path / "Locks");
        remote.savedSecrets("old", file, keys);
        const FileSecrets made = remote.savedSecrets("used", file, keys);
        stale = remote.secretsFileURL("old");
        fresh = remote.secretsFileURL("used");
        // Made long ago but used again now: an upload still resuming keeps its secrets.
        std::filesystem::last_write_time(fresh, longAgo);
        // Reuse has to renew the file's modification time as well as return the same secrets;
        // otherwise the restart below would remove this file too.
        EXPECT_EQ(remote.savedSecrets("used", file, keys), made);
    }
    // Backdated after its last use, so nothing renews it before the restart.
    std::filesystem::last_write_time(stale, longAgo);
    // Construction alone does the cleanup: no method is called on this remote before the checks.
    LockedRemote restarted(nullptr, keys, true, folder.path / "Locks");
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(fresh));
}
