/*
 * Holds the service's shared state and the helpers that request handling builds on. Construction
 * prepares the data folder, the database, the signing key and the content store, then migrates the
 * database. Afterwards the methods sign and check storage links, read account figures and hand out
 * sequence numbers, which are also noted per thread until takeMovedAccounts collects them. Free
 * functions turn database rows into JSON and hash or check passwords.
 */
#include "DevService/ServiceState.hpp"

#include "DevService/Crypto.hpp"
#include "DevService/S3Contents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace zarvo::devservice {

namespace fs = std::filesystem;

// The operands are widened before the shift because 10 << 30 is 10,737,418,240, more than a 32-bit
// int can hold.
const Plan kPlans[] = {
    {"free", "Free", std::int64_t(10) << 30, 0, false},
    {"plus", "Plus", std::int64_t(200) << 30, 299, false},
    {"pro", "Pro", std::int64_t(2) << 40, 999, false},
    {"private", "Private", std::int64_t(2) << 40, 1299, true},
};
const std::size_t kPlanCount = sizeof kPlans / sizeof kPlans[0];

// The pointer leads into the static table and stays valid for the life of the program; an unknown
// id gives nullptr, which callers must test.
const Plan* findPlan(const std::string& id) {
    for (const auto& p : kPlans) {
        if (id == p.id) return &p;
    }
    return nullptr;
}

namespace {

// A missing file and one that is not exactly 32 bytes long both give nullopt. For a file of the
// wrong size, loadSigningKey then tries to place a new key, finds the name taken, and ends with
// the "not valid" error without overwriting it.
std::optional<std::string> readKey(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (key.size() != 32) return std::nullopt;
    return key;
}

// The secret that signs storage URLs: the settings' (shared by every instance), else one kept in
// the data folder, readable by its owner only. Instances that share the data folder and start
// together end up with the same one: the first file placed wins and the others read it.
std::string loadSigningKey(const std::string& configured, const fs::path& dataDir) {
    if (!configured.empty()) return configured;
    auto path = dataDir / "signing.key";
    if (auto key = readKey(path)) return *key;
    std::string key = randomBytes(32);
    auto tmp = dataDir / ("signing.key." + randomToken(6) + ".tmp");
    // O_EXCL refuses an existing file, and mode 0600 applies from creation, so the key is at no
    // moment readable by others.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write the signing key");
    // A short write counts as failure. The fsync comes before the link so that the final name does
    // not lead to a key whose bytes have not been flushed.
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // link fails when the name exists, where rename would replace a key that another instance may
    // already be using.
    bool placed = ok && ::link(tmp.c_str(), path.c_str()) == 0;
    // Saved at once because unlink may change errno. It means something just when link was tried,
    // hence the test of ok beside EEXIST.
    int linkError = errno;
    ::unlink(tmp.c_str());
    if (!placed && !(ok && linkError == EEXIST)) throw std::runtime_error("cannot write the signing key");
    syncDirectory(dataDir);
    if (placed) return key;
    // Another instance placed its key first; returning ours would make links that the other
    // instances reject.
    auto theirs = readKey(path);
    if (!theirs) throw std::runtime_error("the signing key in the data folder is not valid");
    return *theirs;
}

// A new data folder is made for its owner alone. An existing one keeps its mode (it may be a shared
// folder such as /tmp) and is taken only when it is empty or already holds the service's data.
fs::path prepareDataDir(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        // Missing parents get default permissions; the 0700 mode applies to the last folder alone.
        if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
        // EEXIST is accepted because another instance may make the folder between the exists check
        // and this call.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::runtime_error(
                fmt::format("cannot make the data folder {}: {}", dir.string(), std::strerror(errno)));
        }
        return dir;
    }
    if (!fs::is_directory(dir)) {
        throw std::runtime_error(fmt::format("the data folder {} is not a folder", dir.string()));
    }
    // Any one of these names marks the folder as the service's own, so a start that was cut short
    // after writing just the key can be repeated.
    bool ours =
        fs::exists(dir / "service.db") || fs::exists(dir / "signing.key") || fs::exists(dir / "storage");
    if (!ours && !fs::is_empty(dir)) {
        throw std::runtime_error(
            fmt::format("the folder {} is not empty and holds no data of this service; give --data an empty "
                        "or new folder",
                        dir.string()));
    }
    return dir;
}

}  // namespace

// Members are initialized in the order the class declares them, whatever the order of this list.
// The options must come first, and prepareDataDir, which runs inside db's initializer, must come
// before loadSigningKey writes into the folder. makeFolderContents receives this object while it
// is still being constructed.
ServiceState::ServiceState(ServiceOptions o)
    : options(std::move(o)),
      db(options.database, prepareDataDir(options.dataDir)),
      blobs(options.storage.folder.empty() ? options.dataDir / "storage" : options.storage.folder),
      signingKey(loadSigningKey(options.signingKey, options.dataDir)),
      contents(options.s3 ? std::unique_ptr<ContentStore>(std::make_unique<S3Contents>(*options.s3))
                          : makeFolderContents(*this)) {
    migrate(db);
    passwordChecks.useLedger(databaseLedger(db));
}

// Syncs the given folders, plus the database log when a commit is still unsynced, in a single
// call. A failure throws, so a caller that gets past this line may report the data as stored.
void ServiceState::durable(const std::vector<std::filesystem::path>& folders) {
    auto paths = folders;
    if (Database::takeUnsyncedCommit()) {
        if (auto log = db.logPath()) paths.push_back(*log);
    }
    if (!syncs.sync(paths)) throw std::runtime_error("the service's storage could not be synced");
}

// The offset shifts the service's clock as a whole: signedUrl and checkSignature both use this
// time, so links age with it.
std::int64_t ServiceState::nowMs() const {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return now + clockOffsetMs.load();
}

// The MAC covers method, path and expiry, so a GET link does not work for PUT or for another path.
// With nowMs at 1,700,000,000,000 and a lifetime of 3600, expires is 1,700,003,600 seconds.
std::string ServiceState::signedUrl(const std::string& method, const std::string& path,
                                    std::int64_t lifetimeSeconds) const {
    std::int64_t expires = nowMs() / 1000 + lifetimeSeconds;
    std::string mac = base64Url(hmacSha256(signingKey, fmt::format("{}\n{}\n{}", method, path, expires)));
    return fmt::format("{}{}?expires={}&sig={}", baseUrl, path, expires, mac);
}

void ServiceState::checkSignature(const RequestContext& ctx, const std::string& method,
                                  const std::string& path) const {
    auto expires = ctx.query("expires");
    auto sig = ctx.query("sig");
    // Eighteen digits stay below the int64_t limit of about 9.2e18, so std::stoll further down
    // cannot overflow.
    if (!expires || !sig || expires->empty() || expires->size() > 18) {
        throw ApiError(403, "signature", "The link is not signed.");
    }
    // With digits alone, std::stoll can neither throw nor stop partway through the text.
    for (char c : *expires) {
        if (c < '0' || c > '9') throw ApiError(403, "signature", "The link is not signed.");
    }
    // Signs the expiry text as received, not a parsed number, so even an added leading zero breaks
    // the match. The path must be the same text that signedUrl was given.
    std::string expected =
        base64Url(hmacSha256(signingKey, fmt::format("{}\n{}\n{}", method, path, *expires)));
    if (!constantTimeEqual(expected, *sig))
        throw ApiError(403, "signature", "The link's signature does not match.");
    // Tested after the signature, so "expired" is told just for links this service signed. The
    // comparison is strict: a link with expires=100 still works at 100.9 s and fails from 101 s.
    if (std::stoll(*expires) < nowMs() / 1000) throw ApiError(403, "expired", "The link has expired.");
}

// An account without a usage row counts as having used nothing.
std::int64_t ServiceState::usedBytes(const std::string& accountId) {
    auto row = db.one("SELECT used_bytes FROM account_usage WHERE account_id = ?", {accountId});
    return row ? row->integer(0) : 0;
}

// An unknown account gets a quota of 0 and no error.
std::int64_t ServiceState::quotaBytes(const std::string& accountId) {
    auto row = db.one("SELECT quota_bytes FROM accounts WHERE id = ?", {accountId});
    return row ? row->integer(0) : 0;
}

bool ServiceState::privateFilesOn(const std::string& accountId) {
    auto row = db.one("SELECT private_files FROM accounts WHERE id = ?", {accountId});
    return row && row->text(0) == "on";
}

namespace {
// Each thread has its own map, so no lock is needed, but takeMovedAccounts must run on the thread
// that called nextSeq. Entries left behind would show up in that thread's next take.
thread_local std::map<std::string, std::int64_t> movedAccounts;
}

// Raising and reading the number in one statement keeps two callers from getting the same value. A
// missing account matches no row and throws before anything is noted.
std::int64_t ServiceState::nextSeq(const std::string& accountId) {
    auto row = db.one("UPDATE accounts SET seq = seq + 1 WHERE id = ? RETURNING seq", {accountId});
    if (!row) throw notFound("The account no longer exists.");
    // A new entry starts at 0 and the maximum is kept, so an account that got 41 and then 42 is
    // noted once, with 42.
    auto& moved = movedAccounts[accountId];
    moved = std::max(moved, row->integer(0));
    return row->integer(0);
}

// Empties the map as it reads: a second call without a nextSeq in between returns nothing. Entries
// come ordered by account id.
std::vector<std::pair<std::string, std::int64_t>> ServiceState::takeMovedAccounts() {
    std::vector<std::pair<std::string, std::int64_t>> out(movedAccounts.begin(), movedAccounts.end());
    movedAccounts.clear();
    return out;
}

// A missing account is answered with 401, as a session that has ended, whereas nextSeq reports it
// as not found.
nlohmann::json ServiceState::accountJson(const std::string& accountId) {
    auto row =
        db.one("SELECT id, email, quota_bytes, seq, private_files FROM accounts WHERE id = ?", {accountId});
    if (!row) throw ApiError(401, "unauthorized", "Your session has expired. Please sign in again.");
    return {{"id", row->text(0)},
            {"email", row->text(1)},
            {"usedBytes", usedBytes(accountId)},
            {"quotaBytes", row->integer(2)},
            {"seq", row->integer(3)},
            {"privateFiles", row->text(4)},
            {"beta", false}};
}

// itemJson reads these columns by position, from id at 0 to link at 15. A column added or moved
// here needs the same change there.
const char* const kItemColumns =
    "id, parent_id, name, kind, size, content_version, metadata_version, created_at, modified_at, deleted, "
    "name_hash, file_key, file_nonce, sealed, seal_public, link";

nlohmann::json itemJson(const DbRow& row) {
    nlohmann::json j = {{"id", row.text(0)},
                        {"parentId", row.text(1)},
                        {"name", row.text(2)},
                        {"kind", row.text(3)},
                        {"size", row.integer(4)},
                        {"contentVersion", row.integer(5)},
                        {"metadataVersion", row.integer(6)},
                        {"createdAt", row.integer(7)},
                        {"modifiedAt", row.integer(8)},
                        {"deleted", row.integer(9) != 0}};
    // From here on the columns may be null; a null one is left out of the JSON, so clients see a
    // missing member and not a null.
    if (!row.isNull(10)) j["nameHash"] = row.text(10);
    if (!row.isNull(11)) j["fileKey"] = row.text(11);
    if (!row.isNull(12)) j["fileNonce"] = row.text(12);
    if (!row.isNull(13)) j["sealed"] = row.integer(13) != 0;
    if (!row.isNull(14)) j["sealPublic"] = row.text(14);
    if (!row.isNull(15)) j["link"] = row.integer(15) != 0;
    return j;
}

// The root is built here and not read from a row. It is its own parent, so code that walks up the
// parents must stop at "root" or it would loop forever.
nlohmann::json rootJson(std::int64_t accountCreatedAt) {
    return {{"id", "root"},
            {"parentId", "root"},
            {"name", ""},
            {"kind", "folder"},
            {"size", 0},
            {"contentVersion", 0},
            {"metadataVersion", 0},
            {"createdAt", accountCreatedAt},
            {"modifiedAt", accountCreatedAt},
            {"deleted", false}};
}

// scrypt gets the raw salt, while the struct holds it as base64 text. A fresh salt makes equal
// passwords hash differently, so a check needs the salt and cost kept alongside the hash.
PasswordHash hashPassword(const std::string& password, int cost) {
    PasswordHash h;
    std::string salt = randomBytes(16);
    h.salt = base64Url(salt);
    h.hash = base64Url(scrypt(password, salt, cost, 32));
    h.cost = cost;
    return h;
}

bool verifyPassword(const std::string& password, const std::string& salt, const std::string& hash, int cost) {
    auto rawSalt = base64Decode(salt);
    auto rawHash = base64Decode(hash);
    // Unreadable stored values count as a wrong password. An empty hash is refused because a
    // zero-length comparison would tell nothing about the password, and the cost limit of
    // 1,048,576 bounds the memory and time scrypt may take.
    if (!rawSalt || !rawHash || rawHash->empty() || cost < 2 || cost > (1 << 20)) return false;
    // Derives as many bytes as the stored hash has, so hashes of another length than the current
    // 32 can still be checked.
    return constantTimeEqual(scrypt(password, *rawSalt, cost, rawHash->size()), *rawHash);
}

}  // namespace zarvo::devservice
