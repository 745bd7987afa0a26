/*
 * Turns mount options and the signed-in account into a volume ready to be served, or into an error
 * with a message for the user. load() builds in order of need: sign-in, cache configuration, API
 * client, account, keys, the encrypting remote, the engine over that remote, then the privacy
 * sweep and the volume. A missing or unreadable token, or a remote that can't be opened, returns
 * no volume, while an account request that fails falls back on what was saved here. StartupTrace
 * records each stage for the watchdog started near the top, and each return is preceded by its
 * finish().
 */
#include "FileSystemExtension/ZarvoFileSystem.hpp"

#include "Platform/Http/Http.hpp"
#include "ZarvoCore/API/HurriedKeysRemote.hpp"
#include "ZarvoCore/API/TokenStore.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Content/ChunkStore.hpp"
#include "ZarvoCore/Foundation/CacheSettings.hpp"
#include "ZarvoCore/Foundation/Diagnostics/CrashReports.hpp"
#include "ZarvoCore/Foundation/Diagnostics/ErrorReporter.hpp"
#include "ZarvoCore/Foundation/Diagnostics/StartupTrace.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Foundation/TimeLimits.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"
#include "ZarvoCore/Privacy/DriveLock.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"
#include "ZarvoCore/Privacy/PrivacySweep.hpp"
#include "ZarvoCore/Privacy/SecretStore.hpp"
#include "ZarvoCore/Transfers/PoliteUploads.hpp"

#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include <charconv>
#include <chrono>
#include <thread>

namespace zarvo {

namespace {

// An unsigned 32-bit decimal: an optional "+", digits only.
std::optional<std::uint32_t> idValue(std::string_view text) {
    // Only one sign is dropped: "+501" gives 501, while "++501" and a lone "+" give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Catches a number too large for 32 bits: 4294967295 is taken, 4294967296 is refused rather
    // than wrapped.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The process-wide keyring stores outlive every load.
template <class T, class U>
std::shared_ptr<T> unowned(U& object) {
    // Aliases an empty shared_ptr: the result points at the object but has no owner behind it, so
    // dropping the last copy deletes nothing. The object must outlive every copy.
    return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

std::string deviceName() {
    // Zeroed, and one byte longer than what gethostname is given, so a name cut short still ends
    // in a null.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "Computer";
}

}  // namespace

ZarvoFileSystem::ZarvoFileSystem() : log_(log::logger("ZarvoFS")) {}

// Starts from the ids of the process and lets each valid option overwrite them, the last one
// winning. A malformed value leaves the id as it was: "-u 501 -o uid=502,gid=x" gives uid 502 and
// the process's own gid.
ZarvoVolume::Owner ZarvoFileSystem::mountOwner(const std::vector<std::string>& options) {
    ZarvoVolume::Owner owner{static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())};
    for (std::size_t i = 0; i < options.size(); ++i) {
        const auto& option = options[i];
        if (option != "-u" && option != "-g" && option != "-o") continue;
        // An option at the very end with no value after it changes nothing.
        if (i + 1 >= options.size()) break;
        // Steps over the value, so that one reading "-u" is not taken for the next option.
        const std::string& value = options[++i];
        if (option == "-u") {
            if (auto id = idValue(value)) owner.uid = *id;
        } else if (option == "-g") {
            if (auto id = idValue(value)) owner.gid = *id;
        } else {
            std::string_view rest(value);
            while (!rest.empty()) {
                // With "ro,uid=501" the first round takes "ro", which has no "=" and is skipped,
                // and leaves "uid=501"; the second finds no comma, takes the rest whole and ends
                // the loop.
                auto comma = rest.find(',');
                auto itemText = rest.substr(0, comma);
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                auto equals = itemText.find('=');
                // Skips a bare word, "=501" and "uid=", so key and value both have text below.
                if (equals == std::string_view::npos || equals == 0 || equals + 1 == itemText.size())
                    continue;
                auto key = itemText.substr(0, equals);
                auto id = idValue(itemText.substr(equals + 1));
                if (!id) continue;
                if (key == "uid") owner.uid = *id;
                if (key == "gid") owner.gid = *id;
            }
        }
    }
    return owner;
}

ZarvoFileSystem::Loaded ZarvoFileSystem::load(const std::vector<std::string>& options) {
    std::string optionText;
    for (const auto& o : options) optionText += (optionText.empty() ? "" : " ") + o;
    log_.info("load {} options {}", ZarvoConfig::mountPoint().string(), optionText);
    SharedContainer::createContainer();
    auto trail = StartupTrace::file();
    StartupTrace::begin("load: start");
    // From here on the watchdog may end the process if the load takes too long. A new early return
    // below needs StartupTrace::finish() before it, as the others have.
    StartupTrace::watch(trail, 10, 50, [] { StartupTrace::giveUpAndExit(); });

    StartupTrace::note("sign-in: reading the keychain");
    // Read once here; later requests use the token in hand and read again only after a 401.
    std::optional<std::string> token;
    try {
        token = TokenStore::shared().token();
    } catch (const TokenUnreadable& e) {
        // Kept apart from having no token, because the user is told something different: here the
        // store failed, and whether someone is signed in is unknown.
        log_.error("the keyring can't be reached");
        StartupTrace::note("sign-in: the keyring can't be reached, stopped");
        StartupTrace::finish();
        return {nullptr, filesystem::Error::accessDenied, e.what()};
    }
    // The token read above only settles whether to go on; the API client below asks TokenStore for
    // itself.
    if (!token) {
        log_.error("not signed in");
        StartupTrace::note("sign-in: none, stopped");
        StartupTrace::finish();
        return {nullptr, filesystem::Error::accessDenied,
                "Not signed in: sign in with the Tandry app first."};
    }

    auto capacity = CacheSettings::diskCapacity(SharedContainer::url());
    ZarvoDrive::Configuration configuration(SharedContainer::driveDirectory(), deviceName(),
                                            CacheSettings::load(capacity));
    configuration.reporter = &ErrorReporter::shared();
    // rm -rf removes a folder's items one by one and the folder last: held for a quiet second,
    // their deletes go as one delete of the folder.
    configuration.deleteQuiet = std::chrono::seconds(1);
    // The time between sync passes, for tests and measurements that must see what brings a change.
    if (const char* poll = std::getenv("ZARVO_POLL_SECONDS"); poll != nullptr) {
        int seconds = 0;
        const auto* end = poll + std::strlen(poll);
        // The whole text must be a number in range: "30" is taken, while "30s", "0" and an empty
        // value keep the configured interval.
        if (auto [at, error] = std::from_chars(poll, end, seconds);
            error == std::errc() && at == end && seconds >= 1 && seconds <= 86400) {
            configuration.pollInterval = std::chrono::seconds(seconds);
        } else {
            log_.error(
                "ZARVO_POLL_SECONDS must be a whole number of seconds from 1 to 86400; it is left at {} s",
                std::chrono::duration_cast<std::chrono::seconds>(configuration.pollInterval).count());
        }
    }
    // The rest after a copy in one go, for measurements that compare it with the ordinary rest.
    if (const char* rest = std::getenv("ZARVO_COPY_REST_MS"); rest != nullptr) {
        int millis = -1;
        const auto* end = rest + std::strlen(rest);
        // Zero is valid here, unlike for the poll interval, so the starting value of -1 lies
        // outside the range.
        if (auto [at, error] = std::from_chars(rest, end, millis);
            error == std::errc() && at == end && millis >= 0 && millis <= 60'000) {
            configuration.inOneGoDelay = std::chrono::milliseconds(millis);
        } else {
            log_.error(
                "ZARVO_COPY_REST_MS must be a whole number of milliseconds from 0 to 60000; it is left at 0");
        }
    }
    // Applies the choice as it stands at load; the status task follows later changes.
    CrashReports::follow(DiagnosticReport::Source::drive, ErrorReporter::shared(),
                         ErrorReporter::reportsAllowed());

    auto api = std::make_shared<ZarvoAPI>(
        ZarvoConfig::apiBaseURL(), http::Session::shared(), [] { return TokenStore::shared().token(); },
        TokenStore::clientOptions());
    auto owner = mountOwner(options);

    StartupTrace::note("account: asking the server");
    std::optional<Account> account;
    try {
        // Gives the server 10 s. Any failure, not only a timeout, ends in the catch below with
        // `account` empty, so the drive can still open without a connection.
        account =
            waitingAtMost(std::chrono::seconds(10), [&](std::stop_token stop) { return api->me(stop); });
        StartupTrace::note("account: ok");
    } catch (...) {
        StartupTrace::note("account: no answer in time, using saved");
    }
    // The server's answer comes first, then the id saved by an earlier load. Saving it again below
    // is what lets a later load without an answer find its keys.
    auto accountID = account ? std::optional<std::string>(account->id) : SharedContainer::lastUserID();
    if (accountID) SharedContainer::setLastUserID(accountID);

    // The keys are read from this computer's keyring; the service is asked at most 10 s per call so
    // a slow service can't hold the load past the watchdog.
    std::unique_ptr<KeyManager> keys;
    // With no id from either source, `keys` stays null and the remote below is given a null
    // pointer.
    if (accountID)
        keys = std::make_unique<KeyManager>(
            *accountID, std::make_shared<HurriedKeysRemote>(api, std::chrono::seconds(10)),
            unowned<SecretStore>(KeychainSecretStore::local()),
            unowned<SecretStore>(KeychainSecretStore::icloud()));

    StartupTrace::note("keys: unlocking");
    // Always the encrypting remote: it passes plain items through, so one drive serves accounts
    // with private files on, off or half converted.
    std::shared_ptr<LockedRemote> remote;
    try {
        // `keys` is destroyed when load() returns, so its pointer is only lent for this call.
        // `account` may be empty here, which is why the saved private-files marker goes along.
        remote = DriveLock::remote(api, keys.get(), account, SharedContainer::driveDirectory(),
                                   SharedContainer::privateFiles());
    } catch (const std::exception& e) {
        // A DriveLock::Problem gets a fixed sentence the user can understand; other exceptions
        // speak for themselves.
        std::string description =
            dynamic_cast<const DriveLock::Problem*>(&e)
                ? "private files are on for this account, and this computer has no keys for them"
                : e.what();
        log_.error("private files: can't open the drive yet: {}", description);
        // Only the trace gets the shortened text; the log and the returned message carry it whole.
        StartupTrace::note("load: stopped: " + description.substr(0, 120));
        StartupTrace::finish();
        return {nullptr, filesystem::Error::accessDenied, "The drive can't be opened: " + description + "."};
    }
    StartupTrace::note(std::string("keys: done (") + (remote->hasKeys() ? "unlocked" : "none") + ")");

#ifndef NDEBUG
    // In builds with assertions on, a marker file makes the load hang here for good, so that the
    // watchdog can be seen ending it.
    std::error_code ignored;
    if (std::filesystem::exists(SharedContainer::testHangMarker(), ignored)) {
        StartupTrace::note("test: hanging on purpose");
        while (true) std::this_thread::sleep_for(std::chrono::seconds(60));
    }
#endif

    auto drive = ZarvoDrive::create(remote, configuration);
    StartupTrace::note("drive: made from this computer's saved files");
    StartupTrace::note("system: told the drive is ready");
    if (account) {
        // An answer that doesn't state the setting leaves the saved marker alone.
        if (account->privateFiles) SharedContainer::setPrivateFiles(account->privateFiles);
    } else {
        // No answer: writes are sealed as last saved here, or, when nothing is saved, when the keys are here.
        auto saved = SharedContainer::privateFiles();
        // "Off" saved here wins even when keys are present; with nothing saved, having keys is
        // enough to seal writes.
        remote->setLocksWrites(saved ? *saved == PrivateFiles::on : remote->hasKeys());
    }
    StartupTrace::note("load: ready");
    StartupTrace::finish();

    // One sweep for the life of the drive; its copies work in the drive's folder, and it asks the
    // engine whether uploads may go.
    auto container = SharedContainer::url();
    // Shared, because the volume's two privacy callbacks below each hold it and keep it alive
    // after load() returns. The free-space callback copies the container's path for the same
    // reason.
    auto sweep = std::make_shared<PrivacySweep>(
        remote, SharedContainer::driveDirectory(),
        [container] { return ChunkStore::systemFreeSpace(container); }, drive->privacyRules());
    ZarvoVolume::Privacy privacy;
    privacy.remote = remote;
    privacy.progress = [sweep] { return sweep->progress(); };
    privacy.sweep = [sweep](PrivateFiles target, std::stop_token stop) { return sweep->run(target, stop); };
    // Worked out from empty Sources, separately from the address the API client was given; only
    // its host is used.
    const Url fallback = ZarvoConfig::apiBaseURL(ZarvoConfig::Sources{});
    auto polite =
        ZarvoVolume::politeUploads(drive, *api, SharedContainer::reportsDirectory(), fallback.host, {});
    auto volume = std::make_shared<ZarvoVolume>(drive, api, owner, std::move(privacy), std::move(polite));
    // On success the error value carries no meaning: the program's main() looks at whether there
    // is a volume.
    return {volume, filesystem::Error::io, {}};
}

}  // namespace zarvo
