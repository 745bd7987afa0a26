// Upkeep that runs every half minute: sign-in codes and checkouts past their
// time, uploads never committed, and trash past its days. Files go only after
// the database no longer refers to them.

#include "DevService/S3Contents.hpp"
#include "DevService/ServiceState.hpp"
#include "Platform/Log/Log.hpp"

#include <atomic>
#include <set>

namespace zarvo::devservice {

namespace fs = std::filesystem;

void sweep(ServiceState& s) {
    std::int64_t now = s.nowMs();
    std::vector<std::string> uploads, blobs, thumbs;
    {
        Transaction tx(s.db);
        s.db.run("DELETE FROM auth_codes WHERE expires_at < ?", {now});
        s.db.run("DELETE FROM checkouts WHERE expires_at < ?", {now});
        // Failures that hold no one back and no longer count toward a lockout.
        s.db.run("DELETE FROM password_failures WHERE blocked_until_ms <= ? AND last_ms < ?",
                 {now, now - PasswordCheckLimits{}.maxDelayMs});
        for (auto& r : s.db.query("SELECT blob_key FROM uploads WHERE expires_at < ?", {now})) {
            uploads.push_back(r.text(0));
        }
        s.db.run("DELETE FROM uploads WHERE expires_at < ?", {now});
        std::int64_t keepUntil = now - s.options.trashDays * 24 * 3600 * 1000;
        for (auto& op :
             s.db.query("SELECT DISTINCT trash_op FROM items WHERE deleted = 1 AND trash_root = 1 AND "
                        "purged = 0 AND trashed_at < ?",
                        {keepUntil})) {
            for (auto& r : s.db.query("SELECT id, blob_key FROM items WHERE trash_op = ?", {op.text(0)})) {
                thumbs.push_back(r.text(0));
                if (!r.isNull(1)) blobs.push_back(r.text(1));
            }
            s.db.run(
                "UPDATE items SET purged = 1, blob_key = NULL, stored_size = 0, client_id = NULL WHERE "
                "trash_op = ?",
                {op.text(0)});
        }
        tx.commit();
    }
    s.durable();  // files go only once the database's forgetting them is on disk
    for (const auto& key : uploads) s.contents->removeUpload(key);
    for (const auto& key : blobs) s.contents->removeBlob(key);
    for (const auto& id : thumbs) s.contents->removeThumb(id);
    if (auto* s3 = s.contents->s3()) {
        s3->sweepRetired();
        // Listing a whole bucket is not for every half minute.
        static std::atomic<std::int64_t> lastOrphanPass{0};
        std::int64_t hour = now / 3600000;
        if (lastOrphanPass.exchange(hour) != hour) removeOrphans(s);
    }
    if (!uploads.empty() || !blobs.empty()) {
        log::logger("DevService")
            .info("upkeep dropped {} expired uploads and {} blobs from the trash", uploads.size(),
                  blobs.size());
    }
}

void removeOrphans(ServiceState& s, std::chrono::seconds minAge) {
    std::set<std::string> known, open;
    for (auto& r : s.db.query("SELECT blob_key FROM items WHERE blob_key IS NOT NULL"))
        known.insert(r.text(0));
    for (auto& r : s.db.query("SELECT blob_key FROM uploads")) open.insert(r.text(0));
    s.contents->removeOrphans(known, open, minAge, s.nowMs());
}

}  // namespace zarvo::devservice
