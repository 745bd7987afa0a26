/*
 * Calls go straight to the wrapped remote, with two of them, the account call and the change-page
 * request, first checking a stored error. A test sets or clears that error from its own thread
 * while an engine may be calling from others, so a mutex guards it and the request count is
 * atomic. The error stays in force until it is replaced; a failing call does not use it up.
 * Uploads, moves, removals and content reads don't look at it, so they still reach the wrapped
 * remote while change pages fail.
 */
#pragma once
// A remote that passes every call to a real one, counts the change-page requests and can be
// told to fail them (and the account call) with a chosen error.

#include "ZarvoCore/Foundation/ContentURL.hpp"
#include "ZarvoCore/Foundation/DriveRemote.hpp"
#include "ZarvoCore/Records/Account.hpp"
#include "ZarvoCore/Records/ChangePage.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

namespace zarvo::testing {

class ScriptedRemote final : public DriveRemote {
  public:
    explicit ScriptedRemote(std::shared_ptr<DriveRemote> inner) : inner_(std::move(inner)) {}

    // Change pages and account calls fail with `error` from now on; none: they pass through.
    void failWith(std::exception_ptr error) {
        // Applies to calls that check after this point; one already past its check still goes on
        // to the wrapped remote. A null pointer ends the failing.
        std::lock_guard hold(lock_);
        error_ = std::move(error);
    }
    // Counts from construction and is never reset, so a test that wants the requests of one phase
    // compares two readings.
    int changeRequests() const { return changes_.load(); }

    Account account(std::stop_token stop) override {
        throwIfFailing();
        return inner_->account(stop);
    }
    ChangePage changes(std::int64_t since, std::stop_token stop) override {
        // Counted before the check, so failed requests count too: two failing calls and then one
        // that passes give 3.
        ++changes_;
        throwIfFailing();
        return inner_->changes(since, stop);
    }
    ContentURL contentURL(const std::string& id, std::stop_token stop) override {
        return inner_->contentURL(id, stop);
    }
    std::string fetch(const Url& url, ByteRange range, std::stop_token stop) override {
        return inner_->fetch(url, range, stop);
    }
    RemoteItem createFolder(const std::string& name, const std::string& parentId, const std::string& clientId,
                            std::stop_token stop) override {
        return inner_->createFolder(name, parentId, clientId, stop);
    }
    RemoteItem item(const std::string& id, std::stop_token stop) override { return inner_->item(id, stop); }
    RemoteItem move(const std::string& id, const std::string& name, const std::string& parentId,
                    std::stop_token stop) override {
        return inner_->move(id, name, parentId, stop);
    }
    void remove(const std::string& id, std::optional<std::int64_t> baseContentVersion,
                std::stop_token stop) override {
        inner_->remove(id, baseContentVersion, stop);
    }
    RemoteItem uploadNewFile(const std::filesystem::path& from, const std::string& name,
                             const std::string& parentId, const std::string& clientId, Date modifiedAt,
                             bool link, Progress* progress, std::stop_token stop) override {
        return inner_->uploadNewFile(from, name, parentId, clientId, modifiedAt, link, progress, stop);
    }
    SaveResult uploadContents(const std::string& id, const std::filesystem::path& from,
                              std::int64_t baseContentVersion, Date modifiedAt, const std::string& deviceName,
                              const std::string& resumeKey, Progress* progress,
                              std::stop_token stop) override {
        return inner_->uploadContents(id, from, baseContentVersion, modifiedAt, deviceName, resumeKey,
                                      progress, stop);
    }
    // The source and the callback are taken by value and moved on, so nothing here keeps them
    // alive after the call.
    StreamBlob uploadStreamBlob(std::shared_ptr<BlobSource> source, const std::string& key,
                                Progress* progress, PartDone partDone, std::stop_token stop) override {
        return inner_->uploadStreamBlob(std::move(source), key, progress, std::move(partDone), stop);
    }
    RemoteItem commitStream(const StreamBlob& blob, const std::string& name, const std::string& parentId,
                            const std::string& clientId, Date modifiedAt, std::stop_token stop) override {
        return inner_->commitStream(blob, name, parentId, clientId, modifiedAt, stop);
    }
    SaveResult commitStreamContents(const StreamBlob& blob, const std::string& id,
                                    std::int64_t baseContentVersion, Date modifiedAt,
                                    const std::string& deviceName, std::stop_token stop) override {
        return inner_->commitStreamContents(blob, id, baseContentVersion, modifiedAt, deviceName, stop);
    }
    // Being noexcept, this could not pass on a scripted error: a throw here would end the program.
    void forgetStream(const std::string& key) noexcept override { inner_->forgetStream(key); }

  private:
    void throwIfFailing() {
        std::exception_ptr error;
        {
            std::lock_guard hold(lock_);
            // The copy shares ownership of the exception, so it stays valid if failWith replaces
            // the stored one before the rethrow.
            error = error_;
        }
        // Rethrowing a null pointer is undefined, so the check is required and null serves as "not
        // failing".
        if (error) std::rethrow_exception(error);
    }

    std::shared_ptr<DriveRemote> inner_;
    std::mutex lock_;
    std::exception_ptr error_;
    std::atomic<int> changes_{0};
};

}  // namespace zarvo::testing
