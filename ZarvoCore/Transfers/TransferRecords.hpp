#pragma once
// Small records and helpers the transfer side of the service client passes between its steps.

#include "Platform/Url/Url.hpp"
#include "ZarvoCore/Foundation/ZK/WireSecrets.hpp"
#include "ZarvoCore/Records/RemoteItem.hpp"
#include "ZarvoCore/Transfers/BlobSource.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo {

// The service's reservation of storage for one upload: one PUT to `url`, or pieces.
struct Reservation {
    std::string blobKey;
    std::optional<Url> url;
    std::optional<std::int64_t> partSize;
    std::optional<int> partCount;

    static Reservation fromJson(const nlohmann::json& j, std::string_view path = {});
};

// The outcome of saving new contents into an existing item.
struct SaveResult {
    enum class Kind { saved, conflict };
    Kind kind = Kind::saved;
    RemoteItem item;                 // saved: the updated item; conflict: the item as the server has it
    std::optional<RemoteItem> copy;  // conflict: the new item holding the uploaded contents

    static SaveResult saved(RemoteItem item) {
        return SaveResult{Kind::saved, std::move(item), std::nullopt};
    }
    static SaveResult conflict(RemoteItem current, RemoteItem copy) {
        return SaveResult{Kind::conflict, std::move(current), std::move(copy)};
    }
    const RemoteItem& current() const { return item; }
};

// An uploaded stream waiting for its commit.
struct StreamBlob {
    std::string blobKey;
    std::optional<WireSecrets> secrets;  // the sealed file's secrets; none for a plain upload

    bool operator==(const StreamBlob&) const = default;
};

// The body of one commit, as the commit batcher takes it.
struct JSONBody {
    nlohmann::json value = nlohmann::json::object();
};

// Why one piece PUT is tried again.
class TransferRetry : public std::runtime_error {
  public:
    enum class Case { storage, damaged, stalled };
    TransferRetry(Case c, int status = 0);
    Case which() const { return case_; }
    int status() const { return status_; }

  private:
    Case case_;
    int status_;
};

namespace transfer {

// The caller's key, "|", the file's size, "|", its modification time in seconds since 1970
// (shortest text that reads back, always with a fraction). Throws std::system_error when the
// file's attributes cannot be read.
std::string resumeKey(const std::string& key, const std::filesystem::path& file);

// Standard base64 of the MD5 of the source's bytes [offset, offset + length), read 1 MiB at a time.
std::string pieceDigest(BlobSource& source, std::int64_t offset, std::int64_t length);

// Passes 200-299; anything else throws APIError.server(status, "storage", "Storage transfer failed (N).").
void checkStorageAnswer(long status);

}  // namespace transfer
}  // namespace zarvo
