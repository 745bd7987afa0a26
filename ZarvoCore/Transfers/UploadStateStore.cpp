#include "ZarvoCore/Transfers/UploadStateStore.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"

#include <charconv>

namespace zarvo {

std::filesystem::path UploadStateStore::fileURL(const std::string& resumeKey) const {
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
            if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
            p.etags[number] = json::asString(value, "etags." + name);
        }
        p.completed = o.boolean("completed");
        return p;
    } catch (...) {
        return std::nullopt;
    }
}

void UploadStateStore::save(const PendingUpload& state, const std::string& resumeKey) const noexcept {
    try {
        files::tryCreateDirectories(directory);
        json::Json j = json::Json::object();
        j["blobKey"] = state.blobKey;
        j["partSize"] = state.partSize;
        j["partCount"] = state.partCount;
        j["size"] = state.size;
        j["etags"] = json::Json::object();
        for (const auto& [n, etag] : state.etags) j["etags"][std::to_string(n)] = etag;
        j["completed"] = state.completed;
        files::tryWriteAtomically(fileURL(resumeKey), json::write(j), 0600);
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
