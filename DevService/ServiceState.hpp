#pragma once
// What the route groups of the service share: options, the database, the blob
// files, the URL-signing secret, the clock and the injected faults.

#include "DevService/BlobStore.hpp"
#include "DevService/ContentStore.hpp"
#include "DevService/Database.hpp"
#include "DevService/DevService.hpp"
#include "DevService/Faults.hpp"
#include "DevService/GroupSync.hpp"
#include "DevService/PasswordChecks.hpp"
#include "DevService/Router.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zarvo::devservice {

// One storage plan of the fixed plan table.
struct Plan {
    const char* id;
    const char* name;
    std::int64_t storageBytes;
    std::int64_t priceCents;
    bool isPrivate;
};
extern const Plan kPlans[];
extern const std::size_t kPlanCount;
const Plan* findPlan(const std::string& id);

// scrypt cost (N); with r = 8 one hash takes 32 MiB and about 0.2 s.
constexpr int kPasswordCost = 32768;
constexpr std::int64_t kTooManyLockedFiles = 50000;

struct ServiceState {
    ServiceOptions options;
    std::string baseUrl;  // "http://host:port", set once the port is known
    Database db;
    BlobStore blobs;
    GroupSync syncs;
    std::string signingKey;
    // Where contents live: the folder store over `blobs`, or an S3 bucket.
    std::unique_ptr<ContentStore> contents;
    Faults faults;
    PasswordChecks passwordChecks;
    std::atomic<std::int64_t> clockOffsetMs{0};
    // How many requests wait for changes right now; set by the server.
    std::function<std::size_t()> heldRequests;

    explicit ServiceState(ServiceOptions o);

    std::int64_t nowMs() const;

    // Before an answer: this thread's commits, and the folders named, are on disk. Requests
    // answering at the same time share the syncs. Throws when a sync fails.
    void durable(const std::vector<std::filesystem::path>& folders = {});

    // Signed storage URLs: "<base>/storage/<kind>/<key>...?expires=<s>&sig=<mac>".
    std::string signedUrl(const std::string& method, const std::string& path,
                          std::int64_t lifetimeSeconds) const;
    // Checks the signature and the expiry of a storage request; throws 403.
    void checkSignature(const RequestContext& ctx, const std::string& method, const std::string& path) const;

    // Account helpers.
    nlohmann::json accountJson(const std::string& accountId);
    std::int64_t usedBytes(const std::string& accountId);
    std::int64_t quotaBytes(const std::string& accountId);
    bool privateFilesOn(const std::string& accountId);
    // The next number of the account's change feed.
    std::int64_t nextSeq(const std::string& accountId);
    // The accounts whose change number this thread moved since it last asked, with the number.
    static std::vector<std::pair<std::string, std::int64_t>> takeMovedAccounts();
};

// Brings the tables to this program's schema; refuses a database a newer program made.
void migrate(Database& db);
int latestSchemaVersion();
// Password failures counted in the database, for every instance that shares it.
std::unique_ptr<PasswordChecks::Ledger> databaseLedger(Database& db);

// Columns of an item row, in the order itemJson() reads them.
extern const char* const kItemColumns;
nlohmann::json itemJson(const DbRow& row);
// The root folder has no row of its own; its dates are those of the account.
nlohmann::json rootJson(std::int64_t accountCreatedAt);

// Password hashing with scrypt: slow and memory-hard, never stored in the clear.
struct PasswordHash {
    std::string salt;  // base64url
    std::string hash;  // base64url
    int cost = kPasswordCost;
};
PasswordHash hashPassword(const std::string& password, int cost = kPasswordCost);
bool verifyPassword(const std::string& password, const std::string& salt, const std::string& hash, int cost);
// Rationed checks (429 when refused): the account of an e-mail when the password is its own; whether a
// password is the account's.
std::optional<std::string> checkLogin(ServiceState& s, const std::string& email, const std::string& password);
bool checkAccountPassword(ServiceState& s, const std::string& accountId, const std::string& password);

// Route groups.
void registerAccountRoutes(Router& router, ServiceState& state);
void registerKeyRoutes(Router& router, ServiceState& state);
void registerItemRoutes(Router& router, ServiceState& state);
void registerUploadRoutes(Router& router, ServiceState& state);
void registerStorageRoutes(Router& router, ServiceState& state);
void registerShareRoutes(Router& router, ServiceState& state);
void registerMiscRoutes(Router& router, ServiceState& state);
void registerWebRoutes(Router& router, ServiceState& state);
void registerTestRoutes(Router& router, ServiceState& state);

// The injected fault that matched the running request, if any (test faults only).
const Fault* activeFault();

// The storage's part of --check: a line saying what was checked; throws when it does not work.
std::string checkStorage(ServiceState& state);

// Periodic upkeep: expired uploads, trash past its time, old sign-in codes.
void sweep(ServiceState& state);
// Stored contents that no record refers to (left by a crash between the two), at least minAge old.
void removeOrphans(ServiceState& state, std::chrono::seconds minAge = std::chrono::seconds(0));

}  // namespace zarvo::devservice
