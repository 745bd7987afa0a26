#pragma once
// An upload that runs from the service's web pages or from a phone or tablet, as the service
// lists it, with the texts the application shows for it; and the wording of time left.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

struct WebUpload {
    enum class State { adding, paused, done };

    std::string id;
    std::string device;
    int files = 0;
    int doneFiles = 0;
    std::int64_t loaded = 0;
    std::int64_t total = 0;
    std::optional<int> secondsLeft;
    State state = State::adding;

    bool operator==(const WebUpload&) const = default;

    // Strict: every field but "secondsLeft" required; an unknown state fails. Throws DecodingError.
    static WebUpload fromJson(const nlohmann::json& j, std::string_view path = {});
    nlohmann::json toJson() const;

    double fraction() const;
    std::string shortDevice() const;
    std::string title() const;
    std::string counter() const;
    std::string caption() const;
};

std::string_view rawValue(WebUpload::State state);
std::optional<WebUpload::State> webUploadState(std::string_view raw);

struct UploadWords {
    static std::string timeLeft(std::optional<double> seconds);
};

// A byte count as file sizes are shown: decimal units ("Zero KB", "512 bytes", "12 KB", "3.4 MB",
// "1.25 GB").
std::string fileSizeText(std::int64_t bytes);

}  // namespace zarvo
