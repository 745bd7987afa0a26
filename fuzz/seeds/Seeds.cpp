// Writes the fuzz targets' first inputs with the project's own writers, so the fuzzers start
// from files and texts as the system makes them. Usage: fuzz_seeds <folder>; each target's
// seeds go to <folder>/<target>/.

#include "FileListBase.hpp"
#include "Platform/Ipc/Ipc.hpp"
#include "PrivacyAccount.hpp"
#include "ZarvoCore/API/SharedLink.hpp"
#include "ZarvoCore/Content/Staging.hpp"
#include "ZarvoCore/Content/XattrStore.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"
#include "ZarvoCore/FileList/DriveTree.hpp"
#include "ZarvoCore/FileList/FolderRefresh.hpp"
#include "ZarvoCore/FileList/KeepList.hpp"
#include "ZarvoCore/Foundation/CacheSettings.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ReportQueue.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Foundation/ZK/FileSecrets.hpp"
#include "ZarvoCore/Foundation/ZK/WireSecrets.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Privacy/PrivacyProgress.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"
#include "ZarvoCore/Transfers/StoppedUploads.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"
#include "ZarvoCore/Transfers/UploadStateStore.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

using namespace zarvo;
namespace fs = std::filesystem;

namespace {

// Writes the first inputs for the fuzz targets: each builder makes records with the project's own
// writers, or takes literal texts, and hands the bytes to seed, which numbers them per target.
// Targets that choose a reader by the first byte get it put in front by sealed or picked. Stores
// that only write to disk save into a scratch folder, and readAll brings their files back as
// bytes. main sets the output folder before the builders run, because seed builds its paths from
// it.
fs::path out;
// The next number per target; operator[] starts a new one at 0, so its files are seed-0, seed-1
// and so on. The counts start afresh with each run, so a second run into the same folder
// overwrites from seed-0 and leaves higher numbers in place.
std::map<std::string, int> counts;

void seed(const std::string& target, std::string_view bytes) {
    const fs::path folder = out / target;
    fs::create_directories(folder);
    std::ofstream file(folder / ("seed-" + std::to_string(counts[target]++)), std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

RemoteItem item(std::string id, std::string parent, std::string name, bool folder, std::int64_t version = 1) {
    RemoteItem r;
    r.id = std::move(id);
    r.parentId = std::move(parent);
    r.name = std::move(name);
    r.kind = folder ? RemoteItem::Kind::folder : RemoteItem::Kind::file;
    r.size = folder ? 0 : 1234;
    r.contentVersion = version;
    r.metadataVersion = 1;
    r.createdAt = 1767225600000;
    r.modifiedAt = 1767225601000;
    return r;
}

void fileListSeeds(const fs::path& scratch) {
    // Snapshots: empty, and a list with nested folders, local edits, unusual names.
    for (int variant = 0; variant < 2; ++variant) {
        // A folder for each variant, since a DriveTree loads the tree.json it is given and the
        // second list would otherwise start from the first.
        const fs::path folder = scratch / ("list" + std::to_string(variant));
        fs::create_directories(folder);
        DriveTree tree(folder / "tree.json");
        if (variant == 1) {
            fuzz::buildBaseList(tree);
            tree.apply({item("e", "d", "Ünïcödé \"quoted\"", true), item("g", "e", "tab\tname.txt", false, 4),
                        item("l", "root", "link", false)},
                       9, false);
            const auto n = tree.add("draft.txt", DriveNode::rootID, false);
            tree.update(n.id, [](DriveNode& d) {
                d.dirty = true;
                d.size = 77;
            });
        }
        tree.save(true);
        seed("snapshot", readAll(folder / "tree.json"));
    }
    // Journals beside the base list the journal target uses.
    const fs::path folder = scratch / "journal";
    fs::create_directories(folder);
    DriveTree tree(folder / "tree.json");
    fuzz::buildBaseList(tree);
    // The full save puts the base list in tree.json; the save(false) calls after it add their
    // changes to the journal beside it, the only file seeded here.
    tree.save(true);
    const auto a = tree.add("a", DriveNode::rootID, true);
    // Saving after each step gives the journal three separate saves: an added folder, a page from
    // the service, then a rename together with a removal.
    tree.save(false);
    tree.apply({item("x", "d", "x.bin", false, 7), item("f", "root", "moved.txt", false, 3)}, 12, true);
    tree.save(false);
    tree.update(a.id, [](DriveNode& d) {
        d.name = "renamed";
        d.metadataPending = true;
    });
    // The lookup's result is dereferenced at once, so this has to stay after the apply that brings
    // x in.
    tree.remove(tree.nodeWithRemoteID("x")->id);
    tree.save(false);
    seed("journal", readAll(DriveTree::journalURL(folder / "tree.json")));
}

void serviceSeeds() {
    ChangePage page{{item("d", "root", "Docs", true), item("f", "d", "a.txt", false)}, 42, true};
    RemoteItem gone = item("old", "d", "old.txt", false);
    gone.deleted = true;
    page.items.push_back(gone);
    const std::string pageText = page.toJson().dump();
    seed("change_page", pageText);
    // The service_answers target offers a body to all its decoders, so these seeds need no
    // selector byte and a body that fits one record type is enough.
    seed("service_answers", pageText);
    seed("service_answers", item("f", "d", "a.txt", false).toJson().dump());
    Account account{"acc", "someone@example.com", 100, 1000, 7, PrivateFiles::on, true};
    seed("service_answers", account.toJson().dump());
    seed("service_answers",
         R"({"blobKey":"k","url":"https://storage.example.com/b/k","partSize":8388608,"partCount":2})");
    seed("service_answers", R"({"error":"not_found","message":"The item no longer exists."})");
    seed("service_answers", "2025-03-01T12:00:00.250+01:00");
}

void sealedSeeds() {
    // The sealed target builds its own keys from the same bytes: 32 times 7 for the master key, 32
    // times 3 for the file key, 8 times 4 for the nonce. Changed on one side only, these texts
    // would be sealed under keys the target does not have.
    const ZK::Bytes master(32, 7);
    const auto keys = ZK::deriveKeys(master);
    const ZK::Bytes fileKey(32, 3);
    const ZK::Bytes fileNonce(8, 4);
    // The number is the case in the sealed target's switch, taken there modulo 16, so the calls
    // below have to follow the order of its cases.
    auto sealed = [](std::uint8_t which, std::string_view text) {
        std::string s(1, static_cast<char>(which));
        s.append(text);
        seed("sealed", s);
    };
    auto bytesText = [](const ZK::Bytes& b) { return std::string(b.begin(), b.end()); };
    sealed(0, ZK::b64(fileKey));
    sealed(1, ZK::lockName(keys, "Report.pdf"));
    sealed(2, ZK::wrapFileKey(keys, fileKey));
    sealed(3, bytesText(ZK::lockPiece(fileKey, fileNonce, 0, true, ZK::Bytes(40, 1))));
    sealed(4, bytesText(ZK::lockPreview(fileKey, ZK::Bytes(64, 2))));
    const ZK::Bytes recovery(32, 9);
    sealed(5, ZK::recoveryToText(recovery));
    // There is no NUL in front, so the target's split returns the whole text as its first half,
    // and reader 6 takes that as the wrap.
    sealed(6, ZK::wrapForRecovery(recovery, master));
    sealed(7, ZK::makeKeyCheck(keys));
    const auto grantKey = crypto::P256PrivateKey::generate();
    const auto asking = crypto::P256PrivateKey::generate();
    const auto grant = ZK::grantForDevice(master, asking.publicX963(), grantKey);
    // The target cuts at the first NUL. The NUL has to be a std::string of length one, because the
    // literal "\0" counts as empty text when it is appended.
    sealed(8, grant.macPublic + std::string(1, '\0') + grant.wrap);
    const auto drop = ZK::sealForDrop(asking.publicX963(), fileKey, "dropped.txt", grantKey);
    // Three fields take two NULs: the target splits off sealPublic first, then splits the rest
    // into the file key and the name.
    sealed(9, drop.sealPublic + std::string(1, '\0') + drop.fileKey + std::string(1, '\0') + drop.name);
    sealed(10, ZK::wrapDropPrivate(keys, asking));
    const auto share = ZK::makeShare(keys, fileKey, "shared.txt", ZK::Bytes(16, 5));
    sealed(11, share.keyWrap);
    sealed(12, share.sk + std::string(1, '\0') + share.wrap);
    sealed(13, base64Standard(fileKey));
    const FileSecrets secrets{fileKey, fileNonce};
    sealed(14, json::write(secrets.toJson()));
    const WireSecrets wire(secrets, keys, 10);
    sealed(15, wire.fileKey() + std::string(1, '\0') + wire.fileNonce());
}

void smallFileSeeds(const fs::path& scratch) {
    UploadStateStore store{scratch / "Uploads"};
    // 20 MiB in parts of 8 MiB makes three parts: 8, 8 and 4. Parts 1 and 2 have their tags, one
    // with quotes inside and one without, so the third is still to come.
    PendingUpload state{"blob-1", 8 << 20, 3, 20 << 20, {{1, "\"etag-1\""}, {2, "etag-2"}}, false};
    store.save(state, "k");
    seed("upload_state", readAll(store.fileURL("k")));

    Staging::StreamNote note{5 << 20, 2 << 20, 4096, false, true};
    seed("stream_note", note.encode());
    // The same note again with inMemory absent and closed set, so the decoder starts from both
    // forms of the optional field.
    note.inMemory.reset();
    note.closed = true;
    seed("stream_note", note.encode());

    seed("cache_names", "[\"item\",\"other\"]\nitem\n3-0\n3-1\n12-7\n.tmp-1\n");
    // Where the first seed has names such as 3-0 and 3-1, this one has 03-0, +3-1 and 3--2: a
    // lenient number parser like strtol takes the extra zero and signs and would read them as
    // numbers too.
    seed("cache_names", "[]\nr:1\n03-0\n+3-1\n3--2\n");

    for (const char* text :
         {"https://storage.example.com:8443/blobs/k%2Fx?sig=a%20b#f", "http://127.0.0.1:8787/v1/",
          "http://[::1]/a/../b", "Docs/Reports/2025.pdf", "../../etc/passwd", "a//b/./c"}) {
        seed("url_paths", text);
    }

    // The routing target cuts at the first two newlines and returns early if the second is
    // missing, so a GET without a body still ends in one. The login seed carries the email and
    // password of the account that target creates.
    for (const char* request :
         {"GET\n/health\n", "GET\n/me\n",
          "POST\n/items\n{\"parentId\":\"root\",\"name\":\"a.txt\",\"kind\":\"folder\"}",
          "GET\n/changes?since=0&limit=10\n", "GET\n/items/root/children\n",
          "POST\n/uploads\n{\"size\":10,\"name\":\"a.txt\",\"parentId\":\"root\"}",
          "POST\n/auth/login\n{\"email\":\"fuzz@example.com\",\"password\":\"correct horse\"}",
          "PATCH\n/items/x%2Fy\n{\"name\":\"b\"}", "PUT\n/storage/parts/k/1?sig=x\nbytes"}) {
        seed("service_routing", request);
    }
}

// A seed whose first byte picks the reader of a target that has several.
void picked(const std::string& target, std::uint8_t which, std::string_view text) {
    std::string s(1, static_cast<char>(which));
    s.append(text);
    seed(target, s);
}

void containerSeeds(const fs::path& scratch) {
    const fs::path container = scratch / "Container";
    // The saves below take no path, so the folder and ZARVO_CONTAINER have to be in place before
    // the first of them; that keeps their files in the scratch folder.
    fs::create_directories(container);
    ::setenv("ZARVO_CONTAINER", container.c_str(), 1);
    const Date at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'225'600'250));

    ZarvoDrive::Status status;
    status.pendingUploads = 2;
    status.uploading = "Docs/a.txt";
    status.lastSync = at;
    status.lastError = "The service didn\u2019t answer.";
    status.current = ZarvoDrive::UploadFile{"a.txt", "Docs/a.txt", 10 << 20, true};
    status.currentSent = 3 << 20;
    status.bytesPerSecond = 1.5e6;
    status.waiting = {{"b.bin", "b.bin", 7, false}};
    status.pendingPaths = {"Docs/a.txt", "b.bin"};
    status.finished = {{{"c.txt", "Docs/c.txt", 12, false}, at}};
    status.stoppablePaths = {"Docs/a.txt"};
    PrivacyProgress privacy(PrivateFiles::on);
    privacy.doneBytes = 5;
    privacy.totalBytes = 10;
    privacy.problem = PrivacyProgress::offlineText;
    status.privacy = privacy;
    status.recoveryKeyFiles = std::vector<std::string>{"Tandry Recovery Key.pdf"};
    status.driveVersion = "1.0";
    status.failedCopies =
        std::vector<ZarvoDrive::FailedCopy>{{"Docs/big.iso", at}, {"x/", at - std::chrono::hours(1)}};
    picked("container_state", 0, status.encode());
    picked("container_state", 0, ZarvoDrive::Status{}.encode());

    UploadSettings settings;
    settings.pausedUntil = at;
    settings.limitMbps = 20;
    settings.save();
    // Read back before the next save, which writes to the same file.
    picked("container_state", 1, readAll(SharedContainer::uploadSettingsFile()));
    UploadSettings{true, std::nullopt, std::nullopt}.save();
    picked("container_state", 1, readAll(SharedContainer::uploadSettingsFile()));

    StoppedUploads stopped;
    // The second time is one microsecond later than the first, a difference that is lost if times
    // are kept in whole milliseconds.
    stopped.paths = {{"Docs/a.txt", at}, {"Ünï/b c.bin", at + std::chrono::microseconds(1)}};
    stopped.copied = {"Docs/a.txt"};
    stopped.save();
    picked("container_state", 2, readAll(SharedContainer::stoppedUploadsFile()));
    StoppedUploads::recordDone({{"Docs/a.txt", "moved"}, {"b", "dropped"}, {"c", "gone"}}, {});
    picked("container_state", 3, readAll(SharedContainer::stopsDone()));

    KeepList keep;
    keep.ids = {"f", "d", "x-1"};
    keep.save();
    picked("container_state", 4, readAll(SharedContainer::keepListFile()));

    // The shift needs the 64-bit type: 20 << 30 is 20 GiB, more than a 32-bit int holds.
    CacheSettings::save(std::int64_t{20} << 30);
    picked("container_state", 5, readAll(SharedContainer::cacheSettingsFile()));
    CacheSettings::save(std::nullopt);
    picked("container_state", 5, readAll(SharedContainer::cacheSettingsFile()));

    const fs::path refresh = scratch / "Refresh";
    FolderRefresh::request({"", "Docs", "Docs/Sub", "Out", "Docs/Up", "../Outside"}, refresh);
    // One seed for each file the request left. A directory is listed in no fixed order, so the
    // numbers of these seeds can change between runs.
    for (const auto& entry : fs::directory_iterator(refresh))
        picked("container_state", 6, readAll(entry.path()));

    // Attribute file names as the store makes them, one per line, a tab before the contents.
    XattrStore xattrs(scratch / "Xattrs");
    std::string lines;
    for (const std::string& name :
         std::vector<std::string>{"user.mime_type", "user.Ünï", std::string(200, 'n')}) {
        const auto file = xattrs.fileFor(name, 7).filename().string();
        lines += file + "\tvalue\n";
        if (file.size() == 65) lines += file + ".name\t" + name + "\n";
    }
    // The length picks the item: the volume's root for one of the three.
    for (int more = 0; more < 3; ++more) picked("container_state", 7, lines + std::string(more, '\n'));
}

void reportSeeds(const fs::path& scratch) {
    const ReportQueue queue(scratch / "Reports");
    queue.add(DiagnosticReport(
        DiagnosticReport::Kind::error, DiagnosticReport::Source::drive, "recover: set aside 2 staged files",
        std::string("details"),
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'225'600'000))));
    for (const auto& file : queue.files()) picked("container_state", 8, readAll(file));
}

// A note beside a staged file as a copy cut off by a restart leaves them; the first byte says
// whether the item is listed, the next two give the staged size in KiB.
void recoverySeeds() {
    // In the first case the staged 64 KiB equal the note's first number, 64 << 10. The second is 1
    // KiB short of it, the sixth has size 0 and so no staged file, and the last has an item gone
    // from the list.
    const struct {
        bool listed;
        std::uint16_t kib;
        Staging::StreamNote note;
    } cases[] = {
        {true, 64, {64 << 10, 32 << 10, 16 << 10, true, std::nullopt}},
        {true, 63, {64 << 10, 32 << 10, 16 << 10, true, std::nullopt}},
        {true, 64, {64 << 10, 0, 16 << 10, false, std::nullopt}},
        {true, 64, {64 << 10, 32 << 10, 16 << 10, false, std::nullopt}},
        {true, 64, {64 << 10, 32 << 10, 16 << 10, true, true}},
        {true, 0, {0, 1, 0, true, std::nullopt}},
        {false, 64, {64 << 10, 32 << 10, 16 << 10, true, std::nullopt}},
    };
    for (const auto& c : cases) {
        // The target takes an even first byte as listed, hence 0 for true. The size goes high byte
        // first: 64 is written as the bytes 0 and 64, and read back as 64 * 1024 = 65536 bytes.
        std::string s(1, c.listed ? '\0' : '\1');
        s.push_back(static_cast<char>(c.kib >> 8));
        s.push_back(static_cast<char>(c.kib & 0xff));
        seed("staged_recovery", s + c.note.encode());
    }
}

void privacySeeds(const fs::path& scratch) {
    const auto& account = fuzz::privacyAccount();
    LockedRemote remote(nullptr, account.keys, true, scratch / "Secrets");
    (void)remote.streamSecrets("upload", fuzz::PrivacyAccount::uploadSize, account.keys);
    // The file is named after the id given to streamSecrets, with stream- in front, so the two
    // texts have to change together.
    picked("privacy_state", 0, readAll(remote.secretsFileURL("stream-upload")));

    const std::string hash = ZK::nameHash(account.keys, "Report.pdf");
    // The names come in pairs within one folder: Notes.txt and notes.TXT differ only in case, the
    // other two only in É as one character or as E with a combining accent. The escape \x01 ends
    // where it does because r is no hex digit; text starting with d would be drawn into it as
    // \x01d.
    picked("privacy_state", 1,
           "\x01root\tNotes.txt\nroot\tnotes.TXT\nd\t\u00C9t\u00E9.txt\nd\tE\u0301t\u00E9.txt\nroot\tx\t" +
               hash);
    picked("privacy_state", 1, std::string(1, '\0') + "root\tReport.pdf\t" + hash + "\nroot\treport.PDF");

    PrivacyProgress progress(PrivateFiles::off);
    progress.doneItems = 3;
    progress.totalItems = 9;
    progress.problem = PrivacyProgress::storageFullText;
    picked("privacy_state", 2, progress.toJson().dump());

    const std::string text = ZK::recoveryToText(account.recoveryKey);
    picked("privacy_state", 3, text);
    // The same key in lower case with spaces for dashes, so AB-CD would become "ab cd". The cast
    // to unsigned char is required because tolower is undefined for negative char values.
    std::string typed;
    for (char c : text)
        typed += c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    picked("privacy_state", 3, typed);
    picked("privacy_state", 3, ZK::recoveryToText(ZK::Bytes(ZK::recoveryKeyBytes, 1)));
    picked("privacy_state", 3, "Tandry Recovery Key 2.PDF");

    const std::string mk(account.masterKey.begin(), account.masterKey.end());
    const std::string recovery(account.recoveryKey.begin(), account.recoveryKey.end());
    const std::string nul(1, '\0');
    // Two layouts, each with '0' and '1' in front, give four seeds. The first has the master key
    // in field one; the second has it in field three, followed directly by the recovery key, and
    // again in field four. Fields without a key hold a dash.
    for (const char reachable : {'0', '1'}) {
        picked("privacy_state", 4, reachable + mk + nul + account.server.keyCheck + nul + "-" + nul + "-");
        picked("privacy_state", 4,
               reachable + std::string("-") + nul + account.server.keyCheck + nul + mk + recovery + nul + mk);
    }

    const auto asking = crypto::P256PrivateKey::generate();
    picked(
        "privacy_state", 5,
        R"([{"id":"d1","publicKey":")" + ZK::b64(asking.publicX963()) +
            R"(","label":"Laptop","expiresAt":1767225700000},{"id":"d0","publicKey":"x","label":"Old","expiresAt":1}])");
}

// Requests framed by the project's own sender, as the app and the drive send them.
void mountRequestSeeds() {
    // The gid 4294967296 is 2 to the power of 32, one more than 32 bits hold; cut to that width it
    // would become 0, the root group.
    for (const char* request : {R"({"op":"version"})", R"({"op":"mount","uid":1000,"gid":1000})",
                                R"({"op":"mount","uid":0,"gid":4294967296})", R"({"op":"unmount"})",
                                R"({"op":"restart"})", R"({"op":"other","x":[1,{"y":null}]})"}) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) continue;
        ipc::Fd a(pair[0]);
        ipc::Fd b(pair[1]);
        // Sender and reader share this thread, so the whole frame has to fit in the socket's
        // buffer before the loop below starts to read. Keep these requests small.
        ipc::send(a.get(), json::parse(request), std::chrono::seconds(5));
        ::shutdown(a.get(), SHUT_WR);
        std::string frame;
        char buffer[4096];
        // The shutdown above is what ends this loop: read returns 0 once the frame is drained.
        // Without it the call would block, since the sending end is still open. An error, -1, ends
        // the loop as well.
        for (ssize_t n; (n = ::read(b.get(), buffer, sizeof buffer)) > 0;)
            frame.append(buffer, static_cast<std::size_t>(n));
        seed("mount_requests", frame);
        seed("mount_requests", frame + " ");  // the other caller (the peer follows the length)
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
        return 2;
    }
    out = argv[1];
    const fs::path scratch = out / ".scratch";
    // Files left by a run that was cut off would be loaded by the stores and end up in the new
    // seeds.
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    fileListSeeds(scratch);
    serviceSeeds();
    sealedSeeds();
    smallFileSeeds(scratch);
    // container_state also gets seeds from reportSeeds, and its count runs on, so swapping the two
    // renumbers the files.
    containerSeeds(scratch);
    reportSeeds(scratch);
    recoverySeeds();
    privacySeeds(scratch);
    mountRequestSeeds();
    fs::remove_all(scratch);
    return 0;
}
