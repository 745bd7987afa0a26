// Writes and uploads through the encrypting remote: names, file keys and contents go out sealed
// while writes are locked; every answer comes back as its plain view.

#include "ZarvoCore/Privacy/LockedRemote.hpp"

#include "ZarvoCore/Content/LockedBlobSource.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/SmallRules.hpp"
#include "ZarvoCore/Privacy/DriveLock.hpp"
#include "ZarvoCore/Transfers/FileBlobSource.hpp"

namespace zarvo {

namespace {

// The one error that leads to a second, sealed attempt; other errors go to the caller unchanged.
bool refusedAsPlain(const APIError& e) {
    return e.kind() == APIError::Case::privateFilesOn;
}

}  // namespace

// The flag is set before the keys are looked at. Without keys this call throws, and so do later
// calls of wireName and uploadSource, instead of going out plain until the next refusal.
ZK::AccountKeys LockedRemote::lockAfterRefusal() {
    std::lock_guard g(stateLock_);
    state_.locksWrites = true;
    if (!state_.keys) throw DriveLock::Problem::needsUnlock();
    return *state_.keys;
}

// Keys and flag are copied under one lock so that they belong together; sealing runs after it is
// released. With the flag on and no keys this throws rather than falling back to a plain name.
WireName LockedRemote::wireName(const std::string& name) const {
    std::optional<ZK::AccountKeys> k;
    bool locked = false;
    {
        std::lock_guard g(stateLock_);
        k = state_.keys;
        locked = state_.locksWrites;
    }
    if (!locked) return WireName::plain(name);
    if (!k) throw DriveLock::Problem::needsUnlock();
    return WireName::locked(name, *k);
}

// The secrets are saved under key. Calling again with the same key and a file of the same size and
// modification time gives the same file key and nonce, so a resumed upload matches its stored
// pieces; a changed file gets fresh ones. Empty secrets mark plain contents.
LockedRemote::UploadSource LockedRemote::sourceFor(const std::filesystem::path& file, const std::string& key,
                                                   bool locked, const std::optional<ZK::AccountKeys>& keys) {
    if (!locked) return UploadSource{std::make_shared<FileBlobSource>(file), std::nullopt};
    if (!keys) throw DriveLock::Problem::needsUnlock();
    FileSecrets secrets = savedSecrets(key, file, *keys);
    auto sealed = std::make_shared<LockedBlobSource>(std::make_shared<FileBlobSource>(file), secrets);
    // Built while sealed still holds the source; the next line moves it away.
    WireSecrets wire(secrets, *keys, sealed->plainSize());
    return UploadSource{std::move(sealed), std::move(wire)};
}

LockedRemote::UploadSource LockedRemote::uploadSource(const std::filesystem::path& file,
                                                      const std::string& key) {
    std::optional<ZK::AccountKeys> k;
    bool locked = false;
    {
        std::lock_guard g(stateLock_);
        k = state_.keys;
        locked = state_.locksWrites;
    }
    return sourceFor(file, key, locked, k);
}

// current is the item as the service stores it, so a sealed name has to be opened before
// ConflictNaming can work the device name and the attempt number into it. After that, locked alone
// decides whether the finished name leaves sealed. Either step throws when it needs keys and has
// none.
WireName LockedRemote::conflictName(const RemoteItem& current, int attempt,
                                    const std::optional<ZK::AccountKeys>& keys, const std::string& device,
                                    bool locked) const {
    std::string name = current.name;
    if (current.nameHash) {
        if (!keys) throw DriveLock::Problem::needsUnlock();
        name = ZK::unlockName(*keys, current.name);
        if (!isUsableName(name)) name = fallbackName(current.id);
    }
    const std::string copy = ConflictNaming::name(name, device, attempt);
    if (!locked) return WireName::plain(copy);
    if (!keys) throw DriveLock::Problem::needsUnlock();
    return WireName::locked(copy, *keys);
}

SaveResult LockedRemote::plainResult(const SaveResult& result) const {
    if (result.kind == SaveResult::Kind::saved) return SaveResult::saved(plainItem(result.item));
    return SaveResult::conflict(plainItem(result.item), plainItem(result.copy.value_or(RemoteItem{})));
}

// ---- Folders, moves, deletions ----

RemoteItem LockedRemote::createFolder(const std::string& name, const std::string& parentId,
                                      const std::string& clientId, std::stop_token stop) {
    // wireName runs inside the lambda, so each run reads the flag afresh: the first may send
    // "Reports" plain, and the one after lockAfterRefusal sends it sealed. Both use the same
    // clientId.
    auto attempt = [&] { return inner_->createFolder(wireName(name), parentId, clientId, stop); };
    try {
        return plainItem(attempt());
    } catch (const APIError& e) {
        if (!refusedAsPlain(e)) throw;
    }
    // Called for the flag and for its throw when no keys are held; the keys it returns aren't
    // needed here. The second attempt is outside the try, so another refusal reaches the caller.
    lockAfterRefusal();
    return plainItem(attempt());
}

RemoteItem LockedRemote::move(const std::string& id, const std::string& name, const std::string& parentId,
                              std::stop_token stop) {
    // The extra call for the item is made only when no keys are held; with keys, wireName decides
    // the form.
    if (!keys()) {
        // Renaming a sealed name without the keys would replace it with one this computer made up.
        if (inner_->item(id, stop).nameHash) throw DriveLock::Problem::needsUnlock();
    }
    auto attempt = [&] { return inner_->move(id, wireName(name), parentId, stop); };
    try {
        return plainItem(attempt());
    } catch (const APIError& e) {
        if (!refusedAsPlain(e)) throw;
    }
    lockAfterRefusal();
    return plainItem(attempt());
}

void LockedRemote::remove(const std::string& id, std::optional<std::int64_t> baseContentVersion,
                          std::stop_token stop) {
    // Only an id and a version number go out, so there is nothing to seal and no retry.
    inner_->remove(id, baseContentVersion, stop);
}

void LockedRemote::removeFolderWithContents(const std::string& id, std::stop_token stop) {
    inner_->removeFolderWithContents(id, stop);
}

// ---- Uploads ----

RemoteItem LockedRemote::uploadNewFile(const std::filesystem::path& from, const std::string& name,
                                       const std::string& parentId, const std::string& clientId,
                                       Date modifiedAt, bool link, Progress* progress, std::stop_token stop) {
    // Each run builds source and name again, so the attempt after a refusal has a new, sealing
    // source over the file. clientId also names the saved secrets.
    auto attempt = [&] {
        UploadSource source = uploadSource(from, clientId);
        WireName wire = wireName(name);
        return inner_->uploadNewFile(source.source, wire, parentId, clientId, modifiedAt, source.secrets,
                                     link, progress, stop);
    };
    RemoteItem made;
    try {
        made = attempt();
    } catch (const APIError& e) {
        if (!refusedAsPlain(e)) throw;
        lockAfterRefusal();
        made = attempt();
    }
    // Reached only after success. When an attempt throws, the secrets file stays, so that a later
    // call with the same clientId can resume.
    forgetSecrets(clientId);
    return plainItem(made);
}

SaveResult LockedRemote::uploadContents(const std::string& id, const std::filesystem::path& from,
                                        std::int64_t baseContentVersion, Date modifiedAt,
                                        const std::string& deviceName, const std::string& resumeKey,
                                        Progress* progress, std::stop_token stop) {
    auto attempt = [&] {
        UploadSource source = uploadSource(from, resumeKey);
        std::optional<ZK::AccountKeys> k;
        bool locked = false;
        {
            std::lock_guard g(stateLock_);
            k = state_.keys;
            locked = state_.locksWrites;
        }
        // The callback holds copies of keys, flag and device name, because the shared state may
        // change while the upload runs.
        ConflictName name = [this, k, deviceName, locked](const RemoteItem& current, int n) {
            return conflictName(current, n, k, deviceName, locked);
        };
        return inner_->uploadContents(id, source.source, baseContentVersion, modifiedAt, source.secrets,
                                      resumeKey, name, progress, stop);
    };
    SaveResult result;
    try {
        result = attempt();
    } catch (const APIError& e) {
        if (!refusedAsPlain(e)) throw;
        lockAfterRefusal();
        result = attempt();
    }
    // A conflict counts as done too; only a throw keeps the secrets for a resume.
    forgetSecrets(resumeKey);
    return plainResult(result);
}

// ---- Streams (files still being written) ----

StreamBlob LockedRemote::uploadStreamBlob(std::shared_ptr<BlobSource> source, const std::string& key,
                                          Progress* progress, PartDone partDone, std::stop_token stop) {
    // The resume key starts with "stream|", the key of the secrets file with "stream-" (added by
    // streamSecrets). forgetStream builds both, so the three places must change together.
    const std::string resumeKey = "stream|" + key;
    std::optional<ZK::AccountKeys> k;
    bool locked = false;
    {
        std::lock_guard g(stateLock_);
        k = state_.keys;
        locked = state_.locksWrites;
    }
    // Nothing is retried here: a refusal goes to the caller. The blob carries secrets exactly when
    // its contents were sealed, and both commit methods go by that, not by the flag.
    if (!locked)
        return StreamBlob{inner_->uploadBlob(std::move(source), resumeKey, progress, partDone, stop), {}};
    if (!k) throw DriveLock::Problem::needsUnlock();
    // Read before source is moved into the sealing source. The saved secrets are matched by this
    // size alone, with no modification time compared.
    const std::int64_t size = source->size();
    FileSecrets secrets = streamSecrets(key, size, *k);
    auto sealed = std::make_shared<LockedBlobSource>(std::move(source), secrets);
    PartDone sealedDone;
    // Without the collector in between, the caller's partDone would receive ranges of the sealed
    // bytes instead of ranges of its own source.
    if (partDone) {
        auto collector = std::make_shared<LockedBlobSource::PlainProgress>(sealed, partDone);
        sealedDone = [collector](ByteRange r) { collector->sealedDone(r); };
    }
    std::string blobKey = inner_->uploadBlob(sealed, resumeKey, progress, sealedDone, stop);
    return StreamBlob{std::move(blobKey), WireSecrets(secrets, *k, sealed->plainSize())};
}

RemoteItem LockedRemote::commitStream(const StreamBlob& blob, const std::string& name,
                                      const std::string& parentId, const std::string& clientId,
                                      Date modifiedAt, std::stop_token stop) {
    // Sealed contents get a sealed name, whatever the flag says now.
    std::optional<WireName> wire;
    if (blob.secrets) {
        auto k = keys();
        if (!k) throw DriveLock::Problem::needsUnlock();
        wire = WireName::locked(name, *k);
    } else {
        // The reverse holds too: contents that went up plain get a plain name even if writes have
        // been locked since.
        wire = WireName::plain(name);
    }
    return plainItem(
        inner_->commitNew(blob.blobKey, *wire, parentId, clientId, modifiedAt, blob.secrets, stop));
}

SaveResult LockedRemote::commitStreamContents(const StreamBlob& blob, const std::string& id,
                                              std::int64_t baseContentVersion, Date modifiedAt,
                                              const std::string& deviceName, std::stop_token stop) {
    // Missing keys don't stop the commit here; conflictName throws only if a conflict makes it
    // need them.
    auto k = keys();
    const bool locked = blob.secrets.has_value();
    ConflictName name = [this, k, deviceName, locked](const RemoteItem& current, int n) {
        return conflictName(current, n, k, deviceName, locked);
    };
    return plainResult(
        inner_->commitContents(blob.blobKey, id, baseContentVersion, modifiedAt, blob.secrets, name, stop));
}

// The commit methods leave the saved secrets in place, so the caller ends a stream with this call.
void LockedRemote::forgetStream(const std::string& key) noexcept {
    inner_->forgetUpload("stream|" + key);
    forgetSecrets("stream-" + key);
}

}  // namespace zarvo
