// The saved secrets of locked uploads: a resumed upload must seal its remaining pieces with the
// same file key and nonce as the pieces already stored. One small JSON file per upload key, 0600,
// holding the file key sealed with the account's wrap key (never the raw key), removed once the
// upload is committed.

#include "ZarvoCore/Privacy/LockedRemote.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"

#include <nlohmann/json.hpp>

namespace zarvo {

namespace {

std::optional<LockedRemote::Saved> decodeSaved(const std::string& text, const ZK::AccountKeys& keys) {
    try {
        // Strict reading: a size that is not an exact 64-bit integer is not the upload's.
        const auto j = json::parse(text);
        const json::Object o(j);
        const json::Object secrets = o.object("secrets");
        LockedRemote::Saved saved;
        saved.secrets.key = ZK::unwrapFileKey(keys, secrets.string("key"));
        auto nonce = fromBase64Standard(secrets.string("nonce"));
        if (!nonce || nonce->size() != ZK::fileNonceBytes || saved.secrets.key.size() != ZK::fileKeyBytes)
            return std::nullopt;
        saved.secrets.nonce = std::move(*nonce);
        saved.size = o.int64("size");
        saved.modified = o.number("modified");
        return saved;
    } catch (...) {
        // Unreadable, another format, or sealed under other account keys: no saved secrets.
        return std::nullopt;
    }
}

std::string encodeSaved(const LockedRemote::Saved& saved, const ZK::AccountKeys& keys) {
    nlohmann::json j = {
        {"secrets",
         {{"key", ZK::wrapFileKey(keys, saved.secrets.key)}, {"nonce", base64Standard(saved.secrets.nonce)}}},
        {"size", saved.size},
        {"modified", saved.modified},
    };
    return j.dump();
}

}  // namespace

std::filesystem::path LockedRemote::secretsFileURL(const std::string& key) const {
    std::string name;
    for (const auto& h : hexBytes(crypto::sha256(crypto::view(key)))) name += h;
    return directory_ / (name + ".json");
}

FileSecrets LockedRemote::secretsFor(const std::string& fileKey, std::int64_t size, double modified,
                                     bool compareModified, const ZK::AccountKeys& keys) {
    const auto path = secretsFileURL(fileKey);
    if (auto text = files::tryReadFile(path, 64 * 1024)) {
        if (auto saved = decodeSaved(*text, keys)) {
            if (saved->size == size && (!compareModified || saved->modified == modified)) {
                std::error_code ec;
                std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now(), ec);
                return saved->secrets;
            }
        }
    }
    Saved fresh{FileSecrets::fresh(), size, compareModified ? modified : 0};
    // Saved before the first piece is sealed, so no piece ever goes out under unsaved secrets.
    files::writeAtomically(path, encodeSaved(fresh, keys), files::privateFileMode);
    return fresh.secrets;
}

FileSecrets LockedRemote::savedSecrets(const std::string& key, const std::filesystem::path& file,
                                       const ZK::AccountKeys& keys) {
    const files::FileStatus status = files::fileStatus(file);
    const double modified =
        static_cast<double>(status.modifiedSeconds) + static_cast<double>(status.modifiedNanoseconds) / 1e9;
    return secretsFor(key, status.size, modified, true, keys);
}

FileSecrets LockedRemote::streamSecrets(const std::string& key, std::int64_t size,
                                        const ZK::AccountKeys& keys) {
    return secretsFor("stream-" + key, size, 0, false, keys);
}

void LockedRemote::forgetSecrets(const std::string& key) noexcept {
    files::removeIfPresent(secretsFileURL(key));
}

void LockedRemote::removeStaleSecrets() noexcept {
    try {
        const auto now = std::filesystem::file_time_type::clock::now();
        for (const auto& entry : files::listFolder(directory_)) {
            std::error_code ec;
            if (!entry.is_regular_file(ec)) continue;
            const auto written = entry.last_write_time(ec);
            if (ec) continue;
            const bool leftover = files::isTemporaryName(entry.path().filename().string());
            if (leftover || now - written > secretsLifetime) files::removeIfPresent(entry.path());
        }
    } catch (...) {
    }
}

}  // namespace zarvo
