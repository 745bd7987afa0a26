#pragma once
// Rules over the item table that several route groups share: names and their
// conflict keys, folder checks, creation of items, and claiming uploaded blobs.

#include "DevService/ServiceState.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zarvo::devservice {

// An id or key from a path or body: 1 to 64 characters of [A-Za-z0-9_-]; 400 otherwise.
void checkId(const std::string& id, const char* what = "id");

// Checks a name (and its optional hash) as the service stores it; 400 when it
// could not be one path component.
void checkName(const std::string& name, const std::optional<std::string>& nameHash);
// Items of one folder may not share this key: the hash for sealed names, else
// the name under NFC and case folding.
std::string nameKey(const std::string& name, const std::optional<std::string>& nameHash);

std::string itemSelect(const std::string& where);
std::optional<DbRow> findItem(ServiceState& s, const std::string& accountId, const std::string& id);
// The item when it exists and is not deleted; 404 otherwise.
DbRow liveItem(ServiceState& s, const std::string& accountId, const std::string& id);
// 404 unless the id names a live folder of the account ("root" included).
void requireFolder(ServiceState& s, const std::string& accountId, const std::string& id);
std::optional<DbRow> nameTaken(ServiceState& s, const std::string& accountId, const std::string& parentId,
                               const std::string& key, const std::string& exceptId = {});

// A finished upload handed to an item: its size; the upload record is gone afterwards.
// 409 upload_expired when the key is unknown, 400 when its bytes are not all there.
std::int64_t claimBlob(ServiceState& s, const std::string& accountId, const std::string& blobKey,
                       const std::optional<std::string>& replaces = std::nullopt);

// Before a commit that names a blob: the S3 store learns only here that a single PUT arrived, and moves its
// bytes where the item will hold them (the folder store's PUT route did that already). Runs outside any
// transaction; what it cannot settle the commit answers as before.
void settleUpload(ServiceState& s, const std::string& accountId, const nlohmann::json& body);

struct Created {
    nlohmann::json item;
    bool created = false;
};
// POST items: a folder, or a file over an uploaded blob. Runs in the caller's transaction.
Created createItem(ServiceState& s, const std::string& accountId, const nlohmann::json& body);

// Bytes held by the account's uploads that are neither committed nor expired.
std::int64_t reservedBytes(ServiceState& s, const std::string& accountId);
// Quota check for a change of stored bytes by delta, counting open reservations; 403 quota_exceeded.
void checkQuota(ServiceState& s, const std::string& accountId, std::int64_t delta);

std::string newItemId();

}  // namespace zarvo::devservice
