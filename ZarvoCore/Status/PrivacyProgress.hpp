#pragma once
// How far turning private files on or off has come, as the sweep publishes it and the status
// file carries it to the application.

#include "ZarvoCore/Records/Account.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

struct PrivacyProgress {
    PrivateFiles target = PrivateFiles::on;
    std::int64_t doneBytes = 0;
    std::int64_t totalBytes = 0;
    std::int64_t doneItems = 0;
    std::int64_t totalItems = 0;
    std::int64_t waitingForSpace = 0;
    std::int64_t waitingForStorage = 0;
    std::int64_t later = 0;
    std::int64_t changed = 0;
    // Items in the trash still in the other form. The service changes nothing in the trash: they
    // wait until they're restored, and don't keep the run from finishing. Left out of the JSON
    // when 0, and read as 0 when absent.
    std::int64_t inTrash = 0;
    bool needsKeys = false;
    std::optional<std::string> problem;
    bool finished = false;
    bool ended = false;

    // Texts of `problem`.
    static constexpr const char* storageFullText = "Your Tandry storage is full";
    static constexpr const char* uploadsPausedText = "Uploads are paused";
    static constexpr const char* needsKeysText = "This computer needs your recovery key";
    static constexpr const char* offlineText = "Waiting for the internet";
    static constexpr const char* retryText = "Trying again in a moment";
    static constexpr const char* inTrashText = "Items in the trash wait until they\u2019re restored";

    // A run toward `target` with nothing counted yet.
    explicit PrivacyProgress(PrivateFiles target = PrivateFiles::on) : target(target) {}

    bool operator==(const PrivacyProgress&) const = default;

    // Every key but "problem" is required; a missing or mistyped one fails the whole record
    // (DecodingError).
    static PrivacyProgress fromJson(const nlohmann::json& j, std::string_view path = {});
    nlohmann::ordered_json toJson() const;
};

}  // namespace zarvo
