#pragma once
// The decision made once when the drive starts: which keys the encrypting remote gets, whether
// it seals writes, and where it keeps the secrets of locked uploads.

#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/Records/Account.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

namespace zarvo {

class KeyManager;
class LockedRemote;

struct DriveLock {
    // The account keys are needed and this computer does not hold them.
    class Problem : public std::exception {
      public:
        enum class Case { needsUnlock };
        explicit Problem(Case c = Case::needsUnlock) : case_(c) {}
        static Problem needsUnlock() { return Problem(Case::needsUnlock); }
        Case which() const { return case_; }
        const char* what() const noexcept override { return "needs unlock"; }
        bool operator==(const Problem& o) const { return case_ == o.case_; }

      private:
        Case case_;
    };

    // The remote the drive works through. `keys` is none when no account id is known here;
    // `account` none when the service did not answer; `lastKnown` the setting saved on this
    // computer. Throws Problem::needsUnlock when private files are on and no key is at hand.
    static std::shared_ptr<LockedRemote> remote(std::shared_ptr<LockableRemote> inner, KeyManager* keys,
                                                const std::optional<Account>& account,
                                                const std::filesystem::path& directory,
                                                std::optional<PrivateFiles> lastKnown,
                                                std::stop_token stop = {});
};

}  // namespace zarvo
