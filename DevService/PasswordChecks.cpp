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
    std::int64_t seconds = std::max<std::int64_t>(1, (waitMs + 999) / 1000);
    return ApiError(429, "too_many_attempts",
                    fmt::format("Too many sign-in attempts. Try again in {} seconds.", seconds));
}

}  // namespace

PasswordChecks::PasswordChecks(PasswordCheckLimits limits) : limits_(limits) {}

bool PasswordChecks::run(const std::string& key, const std::function<std::int64_t()>& now,
                         const std::function<bool()>& check) {
    refuseIfBlocked(key, now());
    acquire();
    bool ok = false;
    try {
        // Failures of the checks that ran while this one waited may hold the key back by now.
        refuseIfBlocked(key, now());
        ok = check();
    } catch (...) {
        release();
        throw;
    }
    release();
    record(key, now(), ok);
    return ok;
}

void PasswordChecks::refuseIfBlocked(const std::string& key, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(key);
    if (it != failures_.end() && it->second.blockedUntilMs > nowMs)
        throw tooMany(it->second.blockedUntilMs - nowMs);
}

void PasswordChecks::acquire() {
    std::unique_lock lock(mutex_);
    if (running_ < limits_.concurrent) {
        ++running_;
        return;
    }
    if (waiting_ >= limits_.waiting) throw tooMany(1000);
    ++waiting_;
    bool got = turn_.wait_for(lock, std::chrono::milliseconds(limits_.waitMs),
                              [this] { return running_ < limits_.concurrent; });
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
    std::lock_guard lock(mutex_);
    if (ok) {
        failures_.erase(key);
        return;
    }
    auto it = failures_.find(key);
    if (it == failures_.end()) {
        if (failures_.size() >= limits_.trackedKeys) {
            // Forget the failures that no longer hold anyone back, else the oldest ones.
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
        it = failures_.emplace(key, Failures{}).first;
    } else if (nowMs - it->second.lastMs > limits_.maxDelayMs && it->second.blockedUntilMs <= nowMs) {
        // A failure long after the last one starts the count again.
        it->second.count = 0;
    }
    auto& f = it->second;
    ++f.count;
    f.lastMs = nowMs;
    if (f.count >= limits_.freeFailures) {
        int doublings = std::min(f.count - limits_.freeFailures, 20);
        std::int64_t delay = std::min(limits_.maxDelayMs, limits_.firstDelayMs << doublings);
        f.blockedUntilMs = nowMs + delay;
    }
}

std::optional<std::string> checkLogin(ServiceState& s, const std::string& email,
                                      const std::string& password) {
    // Unknown addresses cost the same time and count failures the same way as known ones, so answers do
    // not tell which addresses exist.
    static const PasswordHash dummy = hashPassword("not a password of anyone");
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
    return row->text(0);
}

bool checkAccountPassword(ServiceState& s, const std::string& accountId, const std::string& password) {
    auto row = s.db.one("SELECT pw_salt, pw_hash, pw_cost FROM accounts WHERE id = ?", {accountId});
    return s.passwordChecks.run(
        "a:" + accountId, [&s] { return s.nowMs(); },
        [&] {
            return row &&
                   verifyPassword(password, row->text(0), row->text(1), static_cast<int>(row->integer(2)));
        });
}

}  // namespace zarvo::devservice
