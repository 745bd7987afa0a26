// Uploads that run from the service's web pages or a phone, listed and dismissed.

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Records/Wire.hpp"

namespace zarvo {

std::vector<WebUpload> ZarvoAPI::webUploads(std::stop_token stop) {
    const auto answer = send("GET", {"web-uploads"}, {}, std::nullopt, true, stop);
    return wire::requiredArray<WebUpload>(
        answer, "uploads", "",
        [](const nlohmann::json& e, const std::string& p) { return WebUpload::fromJson(e, p); });
}

void ZarvoAPI::removeWebUpload(const std::string& id, std::stop_token stop) {
    send("DELETE", {"web-uploads", id}, {}, std::nullopt, true, stop);
}

}  // namespace zarvo
