/*
 * Keeps the resume state of each upload in its own JSON file and gives it back only when it is
 * whole and consistent. save() and load() find the file through the same hash of the resume key,
 * and load() passes what it read through isSound() before returning it. pruneStale() goes by file
 * names and modification times alone and never opens a state file.
 */
#include "ZarvoCore/Transfers/UploadStateStore.hpp"
#include "Platform/Log/Log.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"

#include <charconv>

namespace zarvo {

bool PendingUpload::isSound() const {
    if (partSize <= 0 || partCount < 1 || size < 0) return false;
    std::int64_t covered = 0;
    // The numbers can come from a file, and a product that wrapped around could slip through the
    // comparisons below.
    if (__builtin_mul_overflow(partSize, static_cast<std::int64_t>(partCount), &covered)) return false;
    if (covered < size) return false;
    // The last piece starts inside the blob (an empty blob is one empty piece).
    const std::int64_t lastStart = covered - partSize;
    // For 25 bytes in pieces of 10, three pieces fit (the last starts at 20); two cover only 20
    // bytes, and a fourth would start at 30, past the end.
    if (lastStart >= size && !(size == 0 && partCount == 1)) return false;
    for (const auto& [n, etag] : etags)
        if (n < 1 || n > partCount) return false;
    return true;
}

std::filesystem::path UploadStateStore::fileURL(const std::string& resumeKey) const {
    // The hash gives a name of fixed length whatever characters the key holds; pruneStale()
    // recognises state files by that length.
    return directory / (crypto::hex(crypto::sha256(crypto::view(resumeKey))) + ".json");
}

std::optional<PendingUpload> UploadStateStore::load(const std::string& resumeKey) const noexcept {
    try {
        auto text = files::tryReadFile(fileURL(resumeKey), 1 << 20);
        if (!text) return std::nullopt;
        auto j = json::parse(*text);
        json::Object o(j);
        PendingUpload p;
        p.blobKey = o.string("blobKey");
        p.partSize = o.int64("partSize");
        p.partCount = o.int32("partCount");
        p.size = o.int64("size");
        json::Object etags = o.object("etags");
        for (const auto& [name, value] : etags.json().items()) {
            int number = 0;
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
            // The whole name has to be a number: "12x" or an empty name discards the entire state,
            // not just that entry.
            if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
            p.etags[number] = json::asString(value, "etags." + name);
        }
        p.completed = o.boolean("completed");
        // Checked last because the allowed piece numbers depend on the count read above.
        if (!p.isSound()) return std::nullopt;
        return p;
    } catch (...) {
        return std::nullopt;
    }
}

void UploadStateStore::save(const PendingUpload& state, const std::string& resumeKey) const noexcept {
    try {
        (void)files::tryCreateDirectories(directory);
        json::Json j = json::Json::object();
        j["blobKey"] = state.blobKey;
        j["partSize"] = state.partSize;
        j["partCount"] = state.partCount;
        j["size"] = state.size;
        j["etags"] = json::Json::object();
        // JSON object keys are text, so piece numbers are written as decimals, which load() parses
        // back.
        for (const auto& [n, etag] : state.etags) j["etags"][std::to_string(n)] = etag;
        j["completed"] = state.completed;
        if (!files::tryWriteAtomically(fileURL(resumeKey), json::write(j), 0600))
            log::logger("Uploads").notice(
                "could not keep the resume state of an upload; it starts over if stopped");
    } catch (...) {
    }
}

void UploadStateStore::pruneStale(Date now, std::chrono::seconds olderThan) const noexcept {
    try {
        const auto limit =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) - olderThan;
        for (const auto& entry : files::listFolder(directory)) {
            const std::string name = entry.path().filename().string();
            // 64 hex digits plus the five characters of ".json", as fileURL() builds them;
            // unrelated files in the folder are left alone.
            const bool state = name.size() == 64 + 5 && name.ends_with(".json");
            if (!state && !files::isTemporaryName(name)) continue;
            const auto status = files::tryFileStatus(entry.path());
            if (!status || !status->regular) continue;
            // With the default age, a file last written eight days ago goes and one from six days
            // ago stays.
            if (std::chrono::seconds(status->modifiedSeconds) < limit) files::removeIfPresent(entry.path());
        }
    } catch (...) {
    }
}

void UploadStateStore::remove(const std::string& resumeKey) const noexcept {
    try {
        files::removeIfPresent(fileURL(resumeKey));
    } catch (...) {
    }
}

}  // namespace zarvo
