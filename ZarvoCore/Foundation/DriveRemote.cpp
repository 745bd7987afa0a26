#include "ZarvoCore/Foundation/DriveRemote.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "ZarvoCore/Foundation/ContentURL.hpp"

namespace zarvo {

std::vector<ContentURL> DriveRemote::contentURLs(const std::vector<std::string>& ids, std::stop_token stop) {
    std::vector<ContentURL> links;
    for (const auto& id : ids) {
        try {
            links.push_back(contentURL(id, stop));
        } catch (const CancellationError&) {
            // Cancellation ends the whole call rather than skipping every remaining id.
            throw;
        } catch (...) {
            // An id without a link is simply missing from the result.
        }
    }
    return links;
}

void DriveRemote::uploadPreview(const RemoteItem&, const std::string&, std::stop_token) {}

ChangeWait DriveRemote::waitForChanges(std::int64_t, std::chrono::seconds, std::stop_token) {
    return {};
}

RemoteItem DriveRemote::uploadNewFile(const std::filesystem::path& from, const std::string& name,
                                      const std::string& parentId, const std::string& clientId,
                                      Date modifiedAt, Progress* progress, std::stop_token stop) {
    return uploadNewFile(from, name, parentId, clientId, modifiedAt, false, progress, std::move(stop));
}

}  // namespace zarvo
