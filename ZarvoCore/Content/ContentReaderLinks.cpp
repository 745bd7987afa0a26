// Content links ahead of reads: gathered batches, renewal before expiry, and the pause the
// service asks for with HTTP 429.

#include "ZarvoCore/Content/ContentReader.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Log/Log.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace zarvo {

// Callers hold lock_, since this reads state_.urls. freshUntil sets how strict the test is:
// prepare passes the present moment, keepLinksReady a later one, so a link that still works can
// already count as needed. A link kept for another content version counts as missing however long
// it has left.
bool ContentReader::needsLink(const FileRef& file, Date freshUntil) const {
    auto it = state_.urls.find(file.remoteID);
    if (it == state_.urls.end()) return true;
    return it->second.expires < freshUntil || it->second.item.contentVersion != file.version;
}

// Runs under the caller's lock_. The new link goes in first and pruning follows in two steps:
// expired links go, and only if the table is still too big do live ones go, those closest to
// expiry first.
void ContentReader::keepLink(const std::string& remoteID, const ContentURL& link) {
    state_.urls[remoteID] = link;
    if (state_.urls.size() <= keptLinks) return;
    const Date now = clock_.now();
    std::erase_if(state_.urls, [&](const auto& entry) { return entry.second.expires < now; });
    if (state_.urls.size() <= keptLinks) return;
    // Down to three quarters, so that the next batches don't sort the table again.
    std::vector<std::pair<Date, std::string>> byExpiry;
    byExpiry.reserve(state_.urls.size());
    for (const auto& [id, kept] : state_.urls) byExpiry.emplace_back(kept.expires, id);
    // If keptLinks were 100 and 101 links were still live, drop would be 101 - 75 = 26.
    const std::size_t drop = state_.urls.size() - keptLinks * 3 / 4;
    // A full sort isn't needed: this only brings the entries that expire first to the front, in no
    // particular order.
    std::nth_element(byExpiry.begin(), byExpiry.begin() + static_cast<std::ptrdiff_t>(drop), byExpiry.end());
    for (std::size_t i = 0; i < drop; ++i) state_.urls.erase(byExpiry[i].second);
}

// Gives no value both during a pause and after a failed request, so callers can't tell the two
// apart and just stop. lock_ is free during the request, so other threads can go on using the kept
// links meanwhile.
std::optional<std::vector<ContentURL>> ContentReader::fetchLinks(const std::vector<FileRef>& files,
                                                                 std::stop_token stop) {
    {
        std::lock_guard guard(lock_);
        // The pause runs on monotonic time, so setting the system clock neither shortens nor
        // extends it.
        if (state_.linksPausedUntil && *state_.linksPausedUntil > clock_.monotonicNow()) return std::nullopt;
    }
    std::vector<std::string> ids;
    ids.reserve(files.size());
    for (const auto& f : files) ids.push_back(f.remoteID);
    try {
        auto links = remote_.contentURLs(ids, stop);
        std::lock_guard guard(lock_);
        for (const auto& l : links) keepLink(l.item.id, l);
        return links;
    } catch (const APIError& e) {
        // Only this status starts a pause. Other errors are swallowed here and leave the next call
        // free to ask at once.
        if (e.kind() == APIError::Case::server && e.status() == 429) {
            log::logger("Reader").info("server asked to slow down: links wait {} s",
                                       std::chrono::seconds(linksPause).count());
            std::lock_guard guard(lock_);
            state_.linksPausedUntil = clock_.monotonicNow() + linksPause;
        }
    } catch (...) {
    }
    return std::nullopt;
}

void ContentReader::prepare(const std::vector<FileRef>& files, std::stop_token stop) {
    std::vector<FileRef> wanted;
    {
        std::lock_guard guard(lock_);
        const Date now = clock_.now();
        for (const auto& f : files) {
            if (needsLink(f, now)) wanted.push_back(f);
            // At most one batch per call: files after the one that fills it are not looked at.
            if (wanted.size() == linkBatch) break;
        }
    }
    if (wanted.empty()) return;
    auto links = fetchLinks(wanted, stop);
    if (!links) return;
    for (const auto& l : *links) {
        if (l.item.size > 0) {
            try {
                // The links are already kept by now, so a failure here costs nothing. Only the
                // first link with content is tried, whether or not it succeeds.
                remote_.fetch(l.url, {0, 1}, stop);
            } catch (...) {
            }
            break;
        }
    }
}

// Only gathers files and wakes linksWorker, so the caller never waits for the network.
void ContentReader::prepareSoon(const std::vector<FileRef>& files) {
    bool schedule = false;
    {
        std::lock_guard guard(lock_);
        if (state_.linksPausedUntil && *state_.linksPausedUntil > clock_.monotonicNow()) return;
        for (const auto& f : files) {
            if (state_.toPrepare.size() >= linkBatch) break;
            if (auto it = state_.urls.find(f.remoteID); it != state_.urls.end() && usable(it->second, f))
                continue;
            // Keyed by remote ID, so a file asked for twice takes one place and the later
            // reference wins.
            state_.toPrepare[f.remoteID] = f;
        }
        // One wake covers a whole batch: while prepareScheduled is set, further calls just add
        // their files.
        if (!state_.toPrepare.empty() && !state_.prepareScheduled) {
            state_.prepareScheduled = true;
            schedule = true;
        }
    }
    if (schedule) linksWork_.notify_all();
}

void ContentReader::linksWorker(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock guard(lock_);
            // This wait returns false only when a stop is requested with nothing scheduled.
            if (!linksWork_.wait(guard, stop, [&] { return state_.prepareScheduled; })) return;
        }
        // Sleeping without lock_ lets more prepareSoon calls join the batch.
        clock_.sleepFor(prepareDelay, stop, Clock::Timeline::monotonic);
        if (stop.stop_requested()) return;
        std::vector<FileRef> files;
        {
            std::lock_guard guard(lock_);
            for (auto& [id, f] : state_.toPrepare) files.push_back(std::move(f));
            state_.toPrepare.clear();
            // Cleared under the same lock as the table, so a file added afterwards schedules a new
            // round instead of being left behind.
            state_.prepareScheduled = false;
        }
        prepare(files, stop);
    }
}

void ContentReader::keepLinksReady(const std::vector<FileRef>& files, std::stop_token stop) {
    std::vector<FileRef> due;
    {
        std::lock_guard guard(lock_);
        const Date soon = clock_.now() + renewalMargin;
        for (const auto& f : files) {
            if (needsLink(f, soon)) due.push_back(f);
        }
    }
    for (std::size_t start = 0; start < due.size(); start += linkBatch) {
        if (stop.stop_requested()) return;
        const auto stopAt = std::min(due.size(), start + linkBatch);
        std::vector<FileRef> batch(due.begin() + static_cast<std::ptrdiff_t>(start),
                                   due.begin() + static_cast<std::ptrdiff_t>(stopAt));
        // A pause or failure ends the whole renewal; links from earlier batches stay kept.
        if (!fetchLinks(batch, stop)) return;
    }
}

}  // namespace zarvo
