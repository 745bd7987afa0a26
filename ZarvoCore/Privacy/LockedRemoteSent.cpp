// Change pages, and the items that outside senders sealed for the account's drop box: opened
// here and re-keyed on the service so that they become ordinary locked items.

#include "ZarvoCore/Privacy/LockedRemote.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"

namespace zarvo {

namespace {

log::Logger& remoteLog() {
    return log::logger("LockedRemote");
}

// Also the number of sealed names sent with each unseal: "report.pdf", "report 2.pdf" and so on up
// to "report 20.pdf".
constexpr int candidateCount = 20;

}  // namespace

ChangePage LockedRemote::changes(std::int64_t since, std::stop_token stop) {
    if (keys()) {
        bool check = false;
        {
            std::lock_guard g(sentLock_);
            check = sent_.check;
        }
        if (check) openAllSent(stop);
    }
    ChangePage page = inner_->changes(since, stop);
    std::vector<RemoteItem> items;
    items.reserve(page.items.size());
    for (const auto& item : page.items) {
        // A sealed item that can't be opened is left out of the page rather than shown with a
        // sealed name. A deleted one skips the opening, so its removal still reaches the caller.
        if (item.sealed.value_or(false) && !item.deleted) {
            if (auto opened = openSent(item, stop)) items.push_back(plainItem(*opened));
        } else {
            items.push_back(plainItem(item));
        }
    }
    return page.with(std::move(items));
}

void LockedRemote::openAllSent(std::stop_token stop) {
    {
        // Cleared before the listing, not after the loop: openSent sets it again when it is cut
        // short, and clearing it at the end would lose that request.
        std::lock_guard g(sentLock_);
        sent_.check = false;
    }
    std::vector<RemoteItem> listed;
    try {
        listed = inner_->sealedItems(stop);
    } catch (...) {
        // A failed listing, cancellation included, doesn't stop the change page; the next call of
        // changes tries again.
        std::lock_guard g(sentLock_);
        sent_.check = true;
        return;
    }
    for (const auto& item : listed) {
        {
            std::lock_guard g(sentLock_);
            if (sent_.failed.count(item.id)) continue;
        }
        openSent(item, stop);
    }
}

// Only a wrap that exists is reused; a remembered "none" is asked for again. The lock is free
// during the call, so two tasks may both fetch, and the later answer stays.
std::optional<std::string> LockedRemote::dropWrap(std::stop_token stop) {
    {
        std::lock_guard g(sentLock_);
        if (sent_.dropWrap && *sent_.dropWrap) return *sent_.dropWrap;
    }
    auto answer = inner_->dropPrivateWrap(stop);
    std::lock_guard g(sentLock_);
    sent_.dropWrap = answer;
    return answer;
}

// Without keys or without the sealing fields the item is skipped but not marked failed, so a later
// call can still open it. Being offline or cancelled sets check for another pass. Any other error
// puts the id in failed, and later calls return at once.
std::optional<RemoteItem> LockedRemote::openSent(const RemoteItem& item, std::stop_token stop) {
    auto k = keys();
    if (!k) return std::nullopt;
    if (!item.sealPublic || !item.fileKey) return std::nullopt;
    {
        std::lock_guard g(sentLock_);
        if (sent_.failed.count(item.id)) return std::nullopt;
    }
    try {
        auto wrap = dropWrap(stop);
        if (!wrap) throw DriveError(DriveError::Case::ioFailed);
        ZK::DroppedItem dropped = ZK::openDropAnyName(*k, *wrap, *item.sealPublic, *item.fileKey, item.name);
        // A sender chooses the name: one that cannot be a file name here becomes the fallback.
        const std::string name = isUsableName(dropped.name) ? dropped.name : fallbackName(item.id);
        std::vector<WireName> candidates;
        candidates.reserve(candidateCount);
        // The service gets only sealed names and can't number them itself, so every candidate is
        // sealed here; n = 1 is the name unchanged.
        for (int n = 1; n <= candidateCount; ++n) {
            candidates.push_back(WireName::locked(numberedName(name, n, false), *k));
        }
        // Only the file key is wrapped anew, under the account's keys; the contents aren't sent
        // again.
        const std::string fileKey = ZK::wrapFileKey(*k, dropped.fileKey);
        return inner_->unseal(item.id, candidates, fileKey, stop);
    } catch (const APIError& e) {
        if (e.kind() == APIError::Case::offline) {
            std::lock_guard g(sentLock_);
            sent_.check = true;
            return std::nullopt;
        }
        remoteLog().error("a sent file couldn't be opened: {}", e.what());
    } catch (const CancellationError&) {
        std::lock_guard g(sentLock_);
        sent_.check = true;
        return std::nullopt;
    } catch (const std::exception& e) {
        remoteLog().error("a sent file couldn't be opened: {}", e.what());
    } catch (...) {
        remoteLog().error("a sent file couldn't be opened: unknown error");
    }
    std::lock_guard g(sentLock_);
    sent_.failed.insert(item.id);
    return std::nullopt;
}

std::set<std::string> LockedRemote::failedSent() const {
    std::lock_guard g(sentLock_);
    return sent_.failed;
}

}  // namespace zarvo
