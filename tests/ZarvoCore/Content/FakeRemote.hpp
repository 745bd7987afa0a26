/*
 * Hands out links whose path is the file's id behind a slash, and fetch cuts that slash off again
 * to find the bytes, so links and fetches meet in one map of files. One mutex guards the scripted
 * failures, the gate, the logs and the counters. A single condition variable announces changes of
 * the gate and of the fetch counters, which lets a test wait for a known state before it acts. A
 * fetch is logged first, then may be held at the gate, then may take a scripted failure, and reads
 * the file last. The account, item and upload operations throw std::logic_error, so a test that
 * strays into them fails loudly.
 */
#pragma once
// An in-memory remote for the content reader's tests: serves files by id through links,
// records every request, and lets a test script failures or hold fetches at a gate.

#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/ContentURL.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Foundation/DriveRemote.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

namespace zarvo::testing {

class FakeRemote : public DriveRemote {
  public:
    struct Fetch {
        std::string id;
        ByteRange range;
    };

    explicit FakeRemote(Clock& clock) : clock_(clock) {}

    // Adding an id again replaces both its bytes and its version, while links handed out earlier
    // keep the size and version they were made with.
    void addFile(const std::string& id, std::string bytes, std::int64_t version = 1) {
        std::lock_guard g(lock);
        files[id] = {std::move(bytes), version};
    }

    // The next fetches fail with these errors, one each, in order.
    void failNextFetches(std::vector<std::exception_ptr> errors) {
        std::lock_guard g(lock);
        // The errors queue up behind those still unused. A null pointer uses up one fetch and lets
        // it pass, so {null, error} fails the second fetch.
        for (auto& e : errors) fetchFailures.push_back(std::move(e));
    }

    // While closed, fetches wait (and end with CancellationError when stopped).
    void closeGate() {
        // No notify is needed here, because held fetches wait for the gate to open or for a stop,
        // not for it to close.
        std::lock_guard g(lock);
        gateOpen = false;
    }
    void openGate() {
        {
            // The inner scope releases the lock before the notify, so a woken fetch need not block
            // on it at once.
            std::lock_guard g(lock);
            gateOpen = true;
        }
        changed.notify_all();
    }
    // Waits (real time) until `n` fetches wait at the closed gate.
    bool waitForWaiting(int n) {
        std::unique_lock g(lock);
        // The count is of fetches held right now, so it falls again as they leave. After ten
        // seconds the result is false, which a test must check, instead of a hang.
        return changed.wait_for(g, std::chrono::seconds(10), [&] { return waiting >= n; });
    }
    bool waitForFetches(std::size_t n) {
        std::unique_lock g(lock);
        // Counts each fetch since construction, also those that later failed or were cancelled,
        // because the log entry is made on arrival.
        return changed.wait_for(g, std::chrono::seconds(10), [&] { return fetches.size() >= n; });
    }

    std::vector<Fetch> fetchLog() {
        // The log is copied under the lock, so the caller can look through it while other threads
        // go on fetching.
        std::lock_guard g(lock);
        return fetches;
    }
    int linkRequests() {
        std::lock_guard g(lock);
        return contentURLCalls;
    }
    std::vector<std::vector<std::string>> batchLog() {
        std::lock_guard g(lock);
        return batches;
    }

    // ---- DriveRemote ----

    ContentURL contentURL(const std::string& id, std::stop_token) override {
        std::lock_guard g(lock);
        ++contentURLCalls;
        return linkLocked(id);
    }

    std::vector<ContentURL> contentURLs(const std::vector<std::string>& ids, std::stop_token) override {
        std::lock_guard g(lock);
        // Recorded before the scripted failure is looked at, so a batch that fails still shows up
        // in batchLog.
        batches.push_back(ids);
        if (!batchFailures.empty()) {
            auto e = batchFailures.front();
            batchFailures.pop_front();
            if (e) std::rethrow_exception(e);
        }
        std::vector<ContentURL> out;
        for (const auto& id : ids) {
            // Unknown ids are left out without an error, so the answer can be shorter than the
            // request and callers must match by id, not by position. The single contentURL throws
            // notFound for the same id.
            if (files.count(id)) out.push_back(linkLocked(id));
        }
        return out;
    }

    std::string fetch(const Url& url, ByteRange range, std::stop_token stop) override {
        std::unique_lock g(lock);
        const std::string id = url.path.substr(1);
        fetches.push_back({id, range});
        ++active;
        maxActive = std::max(maxActive, active);
        changed.notify_all();
        // Declared after the lock guard and so destroyed before it: the counter drops and the
        // notify goes out with the mutex still held, on a normal return and on each throw alike.
        struct Leave {
            FakeRemote* r;
            ~Leave() {
                --r->active;
                r->changed.notify_all();
            }
        } leave{this};
        if (!gateOpen && (!holds || holds(range))) {
            ++waiting;
            // The high-water mark is taken under the same lock as the count, so a peak between two
            // looks by the test is not missed.
            maxWaiting = std::max(maxWaiting, waiting);
            changed.notify_all();
            // The callback must not take the lock. If the stop was requested already, it runs
            // inside this constructor, on a thread that holds the mutex, and locking again would
            // deadlock.
            std::stop_callback wake(stop, [this] { changed.notify_all(); });
            changed.wait(g, [&] { return gateOpen || stop.stop_requested(); });
            --waiting;
            // An open gate wins over a stop: when both are true on waking, the fetch carries on
            // and is not counted as cancelled.
            if (!gateOpen) {
                ++cancelledFetches;
                throw CancellationError();
            }
        }
        // Failures are taken after the gate, so with several held fetches they go out in the order
        // the fetches get through, not the order of arrival. A cancelled fetch uses none up.
        if (!fetchFailures.empty()) {
            auto e = fetchFailures.front();
            fetchFailures.pop_front();
            if (e) std::rethrow_exception(e);
        }
        const auto it = files.find(id);
        if (it == files.end()) throw APIError::server(404, "storage", "Storage read failed (404).");
        const std::string& bytes = it->second.first;
        const auto n = static_cast<std::int64_t>(bytes.size());
        // Both ends are clamped to the file's size. For 10 bytes, the range 8 to 20 gives 2 bytes
        // and 15 to 20 gives an empty string, not an error.
        const std::int64_t lo = std::min(range.lower, n), hi = std::min(range.upper, n);
        // Cuts the answer to half the clamped range, rounded down: 10 bytes become 5, and a single
        // byte becomes none.
        if (shortAnswers)
            return bytes.substr(static_cast<std::size_t>(lo), static_cast<std::size_t>((hi - lo) / 2));
        return bytes.substr(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo));
    }

    Account account(std::stop_token) override { throw std::logic_error("not used"); }
    ChangePage changes(std::int64_t, std::stop_token) override { throw std::logic_error("not used"); }
    RemoteItem createFolder(const std::string&, const std::string&, const std::string&,
                            std::stop_token) override {
        throw std::logic_error("not used");
    }
    RemoteItem item(const std::string&, std::stop_token) override { throw std::logic_error("not used"); }
    RemoteItem move(const std::string&, const std::string&, const std::string&, std::stop_token) override {
        throw std::logic_error("not used");
    }
    void remove(const std::string&, std::optional<std::int64_t>, std::stop_token) override {
        throw std::logic_error("not used");
    }
    RemoteItem uploadNewFile(const std::filesystem::path&, const std::string&, const std::string&,
                             const std::string&, Date, bool, Progress*, std::stop_token) override {
        throw std::logic_error("not used");
    }
    SaveResult uploadContents(const std::string&, const std::filesystem::path&, std::int64_t, Date,
                              const std::string&, const std::string&, Progress*, std::stop_token) override {
        throw std::logic_error("not used");
    }
    StreamBlob uploadStreamBlob(std::shared_ptr<BlobSource>, const std::string&, Progress*, PartDone,
                                std::stop_token) override {
        throw std::logic_error("not used");
    }
    RemoteItem commitStream(const StreamBlob&, const std::string&, const std::string&, const std::string&,
                            Date, std::stop_token) override {
        throw std::logic_error("not used");
    }
    SaveResult commitStreamContents(const StreamBlob&, const std::string&, std::int64_t, Date,
                                    const std::string&, std::stop_token) override {
        throw std::logic_error("not used");
    }
    // Does nothing instead of throwing like its neighbours, since an exception leaving a noexcept
    // function would end the process.
    void forgetStream(const std::string&) noexcept override {}

    // Public knobs (guarded by `lock`).
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::pair<std::string, std::int64_t>> files;  // id → bytes, version
    std::map<std::string, std::int64_t> linkVersion;                    // a version other than the file's
    std::deque<std::exception_ptr> fetchFailures;
    std::deque<std::exception_ptr> batchFailures;  // an empty pointer lets that batch pass
    bool shortAnswers = false;
    bool gateOpen = true;
    std::function<bool(ByteRange)> holds;  // which fetches the closed gate holds (all when empty)
    int waiting = 0;
    int maxWaiting = 0;
    int active = 0;
    int maxActive = 0;
    int cancelledFetches = 0;
    int contentURLCalls = 0;
    std::vector<Fetch> fetches;
    std::vector<std::vector<std::string>> batches;

  private:
    // The caller must hold the lock. It is not taken here because std::mutex cannot be locked
    // twice by one thread.
    ContentURL linkLocked(const std::string& id) {
        auto it = files.find(id);
        if (it == files.end()) throw APIError(APIError::Case::notFound);
        RemoteItem item;
        item.id = id;
        item.size = static_cast<std::int64_t>(it->second.first.size());
        // The count check comes first because operator[] alone would insert version 0 for an id
        // without an override.
        item.contentVersion = linkVersion.count(id) ? linkVersion[id] : it->second.second;
        Url url;
        url.scheme = "https";
        url.host = "storage.test";
        url.path = "/" + id;
        // The time comes from the clock given to the constructor, so a test that controls that
        // clock also controls the link's time limit.
        return ContentURL{item, url, clock_.now() + ContentURL::trustedFor};
    }

    // Held by reference, so the clock must outlive this object.
    Clock& clock_;
};

}  // namespace zarvo::testing
