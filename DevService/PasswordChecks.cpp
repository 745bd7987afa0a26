/*
 * Gates password verification for sign-in by e-mail and for re-checking a known account. Both
 * entry points load the stored hash first, then pass a closure to `run`, which looks up the key's
 * block, takes one of the limited slots, looks again, verifies, gives the slot back and records
 * the outcome. Slots are counted per `PasswordChecks` object, while failures live in a ledger,
 * either a map in memory or a database table. Refusals leave as a 429 `ApiError`, so a plain false
 * result means that the check ran and failed.
 */
#include "DevService/PasswordChecks.hpp"

#include "DevService/Router.hpp"
#include "DevService/ServiceState.hpp"
#include "Platform/Text/Text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace zarvo::devservice {

namespace {

ApiError tooMany(std::int64_t waitMs) {
    // Rounds up, so a client that waits the stated time is not early: 1001 ms gives 2 seconds. The
    // floor of 1 keeps a wait of 0 from being announced as 0 seconds.
    std::int64_t seconds = std::max<std::int64_t>(1, (waitMs + 999) / 1000);
    return ApiError(429, "too_many_attempts",
                    fmt::format("Too many sign-in attempts. Try again in {} seconds.", seconds));
}

// The failures of one process, pruned to the limit.
class MemoryLedger final : public PasswordChecks::Ledger {
  public:
    explicit MemoryLedger(const PasswordCheckLimits& limits) : limits_(limits) {}

    std::optional<PasswordChecks::Failures> find(const std::string& key) override {
        std::lock_guard lock(mutex_);
        auto it = failures_.find(key);
        if (it == failures_.end()) return std::nullopt;
        return it->second;
    }

    void update(const std::string& key,
                const std::function<void(std::optional<PasswordChecks::Failures>&)>& change) override {
        // Held while `change` runs, which makes read, change and store one step. `change` must not
        // call back into this ledger, because the mutex is not recursive.
        std::lock_guard lock(mutex_);
        std::optional<PasswordChecks::Failures> f;
        if (auto it = failures_.find(key); it != failures_.end()) f = it->second;
        change(f);
        if (!f) {
            failures_.erase(key);
            return;
        }
        // Only a new key can grow the map, so a known key is updated without pruning even when the
        // map is full.
        if (!failures_.count(key) && failures_.size() >= limits_.trackedKeys) {
            // Forget the failures that no longer hold anyone back, else the oldest ones.
            std::int64_t nowMs = f->lastMs;
            // An entry goes only when its block is over and its last failure is older than
            // `maxDelayMs`. `record` would restart the count of such a key anyway, so nothing is
            // lost.
            std::erase_if(failures_, [&](const auto& entry) {
                return entry.second.blockedUntilMs <= nowMs &&
                       nowMs - entry.second.lastMs > limits_.maxDelayMs;
            });
            if (failures_.size() >= limits_.trackedKeys) {
                auto oldest = std::min_element(
                    failures_.begin(), failures_.end(),
                    [](const auto& a, const auto& b) { return a.second.lastMs < b.second.lastMs; });
                failures_.erase(oldest);
            }
        }
        failures_[key] = *f;
    }

  private:
    PasswordCheckLimits limits_;
    std::mutex mutex_;
    std::map<std::string, PasswordChecks::Failures> failures_;
};

// The failures in the service's database, seen by every instance that shares it.
class DatabaseLedger final : public PasswordChecks::Ledger {
  public:
    explicit DatabaseLedger(Database& db) : db_(db) {}

    std::optional<PasswordChecks::Failures> find(const std::string& key) override {
        auto row =
            db_.one("SELECT count, last_ms, blocked_until_ms FROM password_failures WHERE key = ?", {key});
        if (!row) return std::nullopt;
        return PasswordChecks::Failures{static_cast<int>(row->integer(0)), row->integer(1), row->integer(2)};
    }

    void update(const std::string& key,
                const std::function<void(std::optional<PasswordChecks::Failures>&)>& change) override {
        Transaction tx(db_);
        // Read inside the transaction, so that the count being raised is the one the write below
        // replaces. With a read outside it, two instances could both see 4 failures and both store
        // 5.
        auto f = find(key);
        change(f);
        if (!f) {
            db_.run("DELETE FROM password_failures WHERE key = ?", {key});
        } else {
            db_.run(
                "INSERT INTO password_failures (key, count, last_ms, blocked_until_ms) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (key) DO UPDATE SET count = excluded.count, last_ms = excluded.last_ms, "
                "blocked_until_ms = excluded.blocked_until_ms",
                {key, f->count, f->lastMs, f->blockedUntilMs});
        }
        tx.commit();
    }

  private:
    // Not owned: the database must outlive this ledger.
    Database& db_;
};

}  // namespace

std::unique_ptr<PasswordChecks::Ledger> databaseLedger(Database& db) {
    return std::make_unique<DatabaseLedger>(db);
}

PasswordChecks::PasswordChecks(PasswordCheckLimits limits, std::unique_ptr<Ledger> ledger)
    : limits_(limits), ledger_(ledger ? std::move(ledger) : std::make_unique<MemoryLedger>(limits)) {}

bool PasswordChecks::run(const std::string& key, const std::function<std::int64_t()>& now,
                         const std::function<bool()>& check) {
    // Turns a blocked key away before it takes a slot or a place among the waiting.
    refuseIfBlocked(key, now());
    acquire();
    bool ok = false;
    // The second look sits inside the try because the slot is already held: a refusal here must
    // give it back too. An exception skips `record`, so a check that could not finish counts
    // neither as a failure nor as a success.
    try {
        // Failures of the checks that ran while this one waited may hold the key back by now.
        refuseIfBlocked(key, now());
        ok = check();
    } catch (...) {
        release();
        throw;
    }
    release();
    // The clock is read again, so a block starts from the end of the check and not from before the
    // wait.
    record(key, now(), ok);
    return ok;
}

void PasswordChecks::refuseIfBlocked(const std::string& key, std::int64_t nowMs) {
    auto f = ledger_->find(key);
    if (f && f->blockedUntilMs > nowMs) throw tooMany(f->blockedUntilMs - nowMs);
}

void PasswordChecks::acquire() {
    std::unique_lock lock(mutex_);
    if (running_ < limits_.concurrent) {
        ++running_;
        return;
    }
    if (waiting_ >= limits_.waiting) throw tooMany(1000);
    ++waiting_;
    // Waiters have no fixed order: a newcomer may take a freed slot before the woken thread gets
    // the mutex. The predicate then sends that thread back to sleep for the rest of its time.
    bool got = turn_.wait_for(lock, std::chrono::milliseconds(limits_.waitMs),
                              [this] { return running_ < limits_.concurrent; });
    // Lowered before the timeout is thrown, otherwise each timed-out waiter would use up a waiting
    // place for good.
    --waiting_;
    if (!got) throw tooMany(1000);
    ++running_;
}

void PasswordChecks::release() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    turn_.notify_one();
}

void PasswordChecks::record(const std::string& key, std::int64_t nowMs, bool ok) {
    ledger_->update(key, [&](std::optional<Failures>& f) {
        if (ok) {
            // An empty value tells the ledger to drop the key, so one success clears the whole
            // count.
            f.reset();
            return;
        }
        if (!f) {
            f = Failures{};
        } else if (nowMs - f->lastMs > limits_.maxDelayMs && f->blockedUntilMs <= nowMs) {
            // A failure long after the last one starts the count again.
            f->count = 0;
        }
        ++f->count;
        f->lastMs = nowMs;
        if (f->count >= limits_.freeFailures) {
            // With the default limits the 5th failure blocks for 30 s, the 6th for 60 s and the
            // 9th for 480 s; the 10th would give 960 s and is cut to 900 s. The count keeps
            // growing past that, so the shift is capped at 20 to keep the product within 64 bits.
            int doublings = std::min(f->count - limits_.freeFailures, 20);
            f->blockedUntilMs = nowMs + std::min(limits_.maxDelayMs, limits_.firstDelayMs << doublings);
        }
    });
}

std::optional<std::string> checkLogin(ServiceState& s, const std::string& email,
                                      const std::string& password) {
    // Unknown addresses cost the same time and count failures the same way as known ones, so answers do
    // not tell which addresses exist.
    static const PasswordHash dummy = hashPassword("not a password of anyone");
    // Spellings that differ only in case or Unicode composition share one key, and so one failure
    // count.
    std::string key = text::caseFold(text::nfc(email));
    auto row = s.db.one("SELECT id, pw_salt, pw_hash, pw_cost FROM accounts WHERE email_key = ?", {key});
    bool ok = s.passwordChecks.run(
        "e:" + key, [&s] { return s.nowMs(); },
        [&] {
            if (!row) {
                verifyPassword(password, dummy.salt, dummy.hash, dummy.cost);
                return false;
            }
            return verifyPassword(password, row->text(1), row->text(2), static_cast<int>(row->integer(3)));
        });
    if (!ok) return std::nullopt;
    // `row` is set here, since the check returns false without one.
    return row->text(0);
}

bool checkAccountPassword(ServiceState& s, const std::string& accountId, const std::string& password) {
    auto row = s.db.one("SELECT pw_salt, pw_hash, pw_cost FROM accounts WHERE id = ?", {accountId});
    return s.passwordChecks.run(
        "a:" + accountId, [&s] { return s.nowMs(); },
        [&] {
            // An id without an account yields false and is recorded as a failure under that id.
            return row &&
                   verifyPassword(password, row->text(0), row->text(1), static_cast<int>(row->integer(2)));
        });
}

}  // namespace zarvo::devservice
