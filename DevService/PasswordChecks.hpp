#pragma once
// Password checks are slow and memory-hard on purpose (scrypt, 32 MiB each), so
// they are rationed: a few run at once while others wait their turn for a
// bounded time, and an account (or address) that keeps failing is refused for
// a while that doubles with each further failure. Both answer 429. The failures are kept in a
// ledger: the service's is its database, so every instance holds back the same accounts.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zarvo::devservice {

struct PasswordCheckLimits {
    int concurrent = 4;           // checks running at once
    int waiting = 32;             // checks waiting for a turn; more are refused at once
    std::int64_t waitMs = 10000;  // longest wait for a turn
    int freeFailures = 5;         // failures before an account is slowed
    std::int64_t firstDelayMs = 30000;
    std::int64_t maxDelayMs = 15 * 60 * 1000;
    std::size_t trackedKeys = 10000;  // accounts with recent failures kept in memory
};

class PasswordChecks {
  public:
    struct Failures {
        int count = 0;
        std::int64_t lastMs = 0;
        std::int64_t blockedUntilMs = 0;
    };

    // Where failures are counted. `update` reads a key's failures, lets `change` set them (none:
    // forget the key) and stores them, as one step against other updates of the key.
    class Ledger {
      public:
        virtual ~Ledger() = default;
        virtual std::optional<Failures> find(const std::string& key) = 0;
        virtual void update(const std::string& key,
                            const std::function<void(std::optional<Failures>&)>& change) = 0;
    };

    // Without a ledger, failures are kept in memory (at most `trackedKeys` of them).
    explicit PasswordChecks(PasswordCheckLimits limits = {}, std::unique_ptr<Ledger> ledger = nullptr);
    void useLedger(std::unique_ptr<Ledger> ledger) { ledger_ = std::move(ledger); }

    // Runs one check for the key (an account id or an e-mail key): throws ApiError 429 when the key is still
    // held back or no turn comes in time; otherwise the check's result, remembered. `now` is the service's
    // clock in milliseconds.
    bool run(const std::string& key, const std::function<std::int64_t()>& now,
             const std::function<bool()>& check);

  private:
    void refuseIfBlocked(const std::string& key, std::int64_t nowMs);
    void acquire();
    void release();
    void record(const std::string& key, std::int64_t nowMs, bool ok);

    PasswordCheckLimits limits_;
    std::mutex mutex_;
    std::condition_variable turn_;
    int running_ = 0;
    int waiting_ = 0;
    std::unique_ptr<Ledger> ledger_;
};

}  // namespace zarvo::devservice
