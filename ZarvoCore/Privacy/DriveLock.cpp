/*
 * Builds the drive's encrypting remote from the account's setting and whatever master key the key
 * manager can load and prove. With private files off, most key failures still give a remote, only
 * one without account keys.
 */
#include "ZarvoCore/Privacy/DriveLock.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "ZarvoCore/Privacy/KeyManager.hpp"
#include "ZarvoCore/Privacy/LockedRemote.hpp"

namespace zarvo {

std::shared_ptr<LockedRemote> DriveLock::remote(std::shared_ptr<LockableRemote> inner, KeyManager* keys,
                                                const std::optional<Account>& account,
                                                const std::filesystem::path& directory,
                                                std::optional<PrivateFiles> lastKnown, std::stop_token stop) {
    // The saved setting counts only when there is no account record; a record with an empty
    // setting counts as not on.
    const std::optional<PrivateFiles> setting = account ? account->privateFiles : lastKnown;
    const bool on = setting == PrivateFiles::on;
    std::optional<ZK::AccountKeys> accountKeys;
    if (keys) {
        try {
            accountKeys = ZK::deriveKeys(keys->loadMasterKey(stop));
        } catch (const KeyManager::Problem& p) {
            switch (p.which()) {
                case KeyManager::Problem::Case::noKeys:
                    break;
                case KeyManager::Problem::Case::notOnThisMac:
                case KeyManager::Problem::Case::keychainUnavailable:
                    if (on) throw Problem::needsUnlock();
                    break;
                default:
                    throw;
            }
        } catch (const CancellationError&) {
            // A cancelled start ends here even with private files off; the next handler would
            // otherwise swallow it and build a remote without keys.
            throw;
        } catch (...) {
            if (on) throw;
        }
    }
    return std::make_shared<LockedRemote>(std::move(inner), std::move(accountKeys), on, directory / "Locks");
}

}  // namespace zarvo
