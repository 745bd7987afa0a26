// The private-files state as this computer reads it back: the saved secrets of a locked upload,
// the name book a sweep fills from the service's items, the sweep's progress record, recovery key
// text a user types, the keyring's key items, and the devices that wait to be let in. The first
// byte picks the reader; the rest is its input. Every reader answers or fails with its own error,
// never a crash; secrets that resume an upload are always whole and stay the same.

#include "FuzzSupport.hpp"
#include "PrivacyAccount.hpp"
#include "ZarvoCore/Privacy/DeviceApproval.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Privacy/NameBook.hpp"
#include "ZarvoCore/Privacy/PrivacyProgress.hpp"
#include "ZarvoCore/Privacy/RecoveryKeyFile.hpp"
#include "ZarvoCore/Records/Wire.hpp"

#include <map>
#include <vector>

using namespace zarvo;

namespace {

std::vector<std::string_view> split(std::string_view in, char at) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start <= in.size();) {
        const auto end = std::min(in.find(at, start), in.size());
        out.push_back(in.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

const fuzz::PrivacyAccount& account() {
    return fuzz::privacyAccount();
}

class MemorySecrets final : public SecretStore {
  public:
    std::optional<std::string> read(const std::string& name) override {
        auto it = items.find(name);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void write(const std::string& name, std::string_view bytes) override { items[name] = std::string(bytes); }
    void remove(const std::string& name) noexcept override { items.erase(name); }

    std::map<std::string, std::string> items;
};

// The service that can't be reached.
struct Offline : std::exception {};

class Keys final : public KeysRemote {
  public:
    bool reachable = true;
    std::optional<ServerKeys> accountKeys(std::stop_token) override {
        if (!reachable) throw Offline();
        return account().server;
    }
    ServerKeys setAccountKeys(const ServerKeys&, const std::string&, std::stop_token) override {
        throw KeyManagerProblem();
    }
    void replaceRecovery(const std::string&, const std::string&, std::stop_token) override {}
};

class Devices final : public DevicesRemote {
  public:
    std::vector<WaitingDevice> devices;
    std::vector<WaitingDevice> waitingDevices(std::stop_token) override { return devices; }
    void allowDevice(const std::string&, const std::string&, const std::string&, std::stop_token) override {}
    void denyDevice(const std::string&, std::stop_token) override { throw DeviceApprovalGone(); }
};

struct Manager {
    std::shared_ptr<Keys> remote = std::make_shared<Keys>();
    std::shared_ptr<MemorySecrets> local = std::make_shared<MemorySecrets>();
    std::shared_ptr<MemorySecrets> synced = std::make_shared<MemorySecrets>();
    std::shared_ptr<KeyManager> keys = std::make_shared<KeyManager>("user", remote, local, synced);
};

// Saved secrets of a locked upload, as a resumed stream reads them.
void savedSecrets(std::string_view in) {
    static LockedRemote remote(nullptr, account().keys, true, fuzz::scratch() / "Secrets");
    const std::string key = "upload";
    fuzz::writeFile(remote.secretsFileURL("stream-" + key), in);
    const FileSecrets first = remote.streamSecrets(key, fuzz::PrivacyAccount::uploadSize, account().keys);
    if (first.key.size() != ZK::fileKeyBytes || first.nonce.size() != ZK::fileNonceBytes)
        fuzz::fail("saved secrets of the wrong size resume an upload");
    (void)ZK::lockPiece(first.key, first.nonce, 0, true, ZK::Bytes(16, 1));
    if (remote.streamSecrets(key, fuzz::PrivacyAccount::uploadSize, account().keys) != first)
        fuzz::fail("a resumed upload changes its secrets");
}

// Items of the service as lines "parent<TAB>name[<TAB>name hash]"; the second byte picks the form.
void nameBook(std::string_view in) {
    if (in.empty()) return;
    const PrivateFiles target = in[0] % 2 == 0 ? PrivateFiles::on : PrivateFiles::off;
    std::vector<RemoteItem> items;
    int n = 0;
    for (const auto line : split(in.substr(1), '\n')) {
        const auto fields = split(line, '\t');
        if (fields.size() < 2) continue;
        RemoteItem item;
        item.id = "i" + std::to_string(n++);
        item.parentId = std::string(fields[0]);
        item.name = std::string(fields[1]);
        if (fields.size() > 2) item.nameHash = std::string(fields[2]);
        items.push_back(std::move(item));
    }
    NameBook book(target, items, account().keys);
    for (const auto& item : items) {
        (void)book.owner(item.name, item.parentId);
        const std::string renamed = item.name + " 2";
        book.record(item, renamed);
        if (book.owner(renamed, item.parentId) != item.id) fuzz::fail("a recorded name has another owner");
        book.markTaken(item.name, item.parentId);
        if (book.owner(item.name, item.parentId) != NameBook::unknownHolder)
            fuzz::fail("a name marked taken is free");
    }
}

void progress(std::string_view in) {
    PrivacyProgress p;
    try {
        p = PrivacyProgress::fromJson(wire::parse(in));
    } catch (const DecodingError&) {
        return;
    }
    if (PrivacyProgress::fromJson(wire::parse(p.toJson().dump())) != p)
        fuzz::fail("a progress record reads back differently");
}

// Text a user types as the recovery key (and the name of a file that may hold it).
void recoveryText(std::string_view in) {
    (void)RecoveryKeyFile::looksLike(in);
    if (auto key = ZK::recoveryFromText(in)) {
        if (key->size() != ZK::recoveryKeyBytes) fuzz::fail("a recovery key of the wrong size");
        if (ZK::recoveryFromText(ZK::recoveryToText(*key)) != key)
            fuzz::fail("a recovery key's text reads back differently");
    }
    Manager m;
    try {
        const auto keys = m.keys->recover(in);
        if (keys != account().keys) fuzz::fail("a recovery opened other keys");
    } catch (const KeyManager::Problem& p) {
        if (p.which() != KeyManager::Problem::Case::badRecoveryText &&
            p.which() != KeyManager::Problem::Case::wrongKey)
            fuzz::fail("a recovery failed for another reason");
    }
}

// The keyring's items as another program (or an older version) left them: the local master
// key, the last key check, a pending set-up, the synced master key; NUL between them. The first
// byte says whether the service answers.
void keyringItems(std::string_view in) {
    if (in.empty()) return;
    const auto fields = split(in.substr(1), '\0');
    auto field = [&](std::size_t i) -> std::optional<std::string> {
        if (i >= fields.size() || fields[i] == "-") return std::nullopt;
        return std::string(fields[i]);
    };
    Manager m;
    m.remote->reachable = in[0] % 2 == 0;
    if (auto v = field(0)) m.local->items[m.keys->masterKeyItem()] = *v;
    if (auto v = field(1)) m.local->items[m.keys->checkItem()] = *v;
    if (auto v = field(2)) m.local->items[m.keys->pendingItem()] = *v;
    if (auto v = field(3)) m.synced->items[m.keys->masterKeyItem()] = *v;
    try {
        const auto masterKey = m.keys->loadMasterKey();
        if (masterKey != account().masterKey && m.remote->reachable)
            fuzz::fail("a master key that fails the check");
    } catch (const KeyManager::Problem&) {
    } catch (const Offline&) {
        // No usable key check saved.
    }
    try {
        if (auto text = m.keys->resumePendingSetUp(account().server)) {
            if (ZK::recoveryFromText(*text) != account().recoveryKey)
                fuzz::fail("a set-up resumed with another key");
        }
        const auto pending = m.keys->pendingKeys();
        if (pending.recoveryKey.size() != ZK::recoveryKeyBytes)
            fuzz::fail("a pending recovery key of the wrong size");
    } catch (const KeyManager::Problem&) {
    }
}

// The service's list of devices waiting to be let in; the first one is let in, the next denied.
void waitingDevices(std::string_view in) {
    auto devices = std::make_shared<Devices>();
    try {
        const auto body = wire::parse(in);
        if (!body.is_array()) return;
        for (const auto& d : body) devices->devices.push_back(WaitingDevice::fromJson(d));
    } catch (const DecodingError&) {
        return;
    }
    Manager m;
    m.local->items[m.keys->masterKeyItem()] =
        std::string(account().masterKey.begin(), account().masterKey.end());
    DeviceApproval approval(std::make_shared<KeyManagerDeviceKeys>(m.keys), devices);
    const Date now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'225'600'000));
    const auto waiting = approval.waiting(now);
    for (const auto& d : waiting) (void)d.matchCode();
    if (waiting.empty()) return;
    try {
        (void)approval.allow(waiting.front());
    } catch (const ZK::Failure&) {
    } catch (const crypto::CryptoError&) {
    }
    (void)approval.deny(waiting.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view in = fuzz::text(data + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            savedSecrets(in);
            break;
        case 1:
            nameBook(in);
            break;
        case 2:
            progress(in);
            break;
        case 3:
            recoveryText(in);
            break;
        case 4:
            keyringItems(in);
            break;
        case 5:
            waitingDevices(in);
            break;
    }
    return 0;
}
