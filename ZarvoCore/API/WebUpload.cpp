/*
 * Reads and writes the progress of an upload made on another device and words it for display.
 * fromJson() accepts only the three known states, and title(), counter() and caption() choose
 * their text by that state. Sizes and remaining times go through fileSizeText() and
 * UploadWords::timeLeft(), which round for reading, so their output is not fit for calculation.
 */
#include "ZarvoCore/API/WebUpload.hpp"

#include "ZarvoCore/Records/Wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zarvo {

std::string_view rawValue(WebUpload::State state) {
    switch (state) {
        case WebUpload::State::adding:
            return "adding";
        case WebUpload::State::paused:
            return "paused";
        case WebUpload::State::done:
            return "done";
    }
    return "adding";
}

// The inverse of rawValue(): a new state needs its word in both, or an upload written by toJson()
// can't be read back.
std::optional<WebUpload::State> webUploadState(std::string_view raw) {
    if (raw == "adding") return WebUpload::State::adding;
    if (raw == "paused") return WebUpload::State::paused;
    if (raw == "done") return WebUpload::State::done;
    return std::nullopt;
}

WebUpload WebUpload::fromJson(const nlohmann::json& j, std::string_view path) {
    json::Object o(wire::object(j, path), std::string(path));
    WebUpload u;
    u.id = o.string("id");
    u.device = o.string("device");
    u.files = o.int32("files");
    u.doneFiles = o.int32("doneFiles");
    u.loaded = o.int64("loaded");
    u.total = o.int64("total");
    u.secondsLeft = o.optionalInt32("secondsLeft");
    const auto state = webUploadState(o.string("state"));
    if (!state) throw DecodingError(o.childPath("state"), "not a known upload state");
    u.state = *state;
    return u;
}

nlohmann::json WebUpload::toJson() const {
    nlohmann::json j = {{"id", id},
                        {"device", device},
                        {"files", files},
                        {"doneFiles", doneFiles},
                        {"loaded", loaded},
                        {"total", total},
                        {"state", std::string(rawValue(state))}};
    if (secondsLeft) j["secondsLeft"] = *secondsLeft;
    return j;
}

double WebUpload::fraction() const {
    // Done comes first so that a finished upload of 0 bytes shows as full; the next test then
    // keeps the division away from a total of 0.
    if (state == State::done) return 1;
    if (total <= 0) return 0;
    return std::min(static_cast<double>(loaded) / static_cast<double>(total), 1.0);
}

std::string WebUpload::shortDevice() const {
    // Matches by prefix, so "Android tablet" is shortened to "Android". caption() compares the
    // full `device` instead, since it has to tell a tablet from a phone.
    return device.rfind("Android", 0) == 0 ? "Android" : device;
}

std::string WebUpload::title() const {
    switch (state) {
        case State::adding:
            return "Uploading from " + shortDevice();
        case State::paused:
            return device == "browser" ? "Paused in browser" : "Paused on " + shortDevice();
        case State::done:
            return "Added from " + shortDevice();
    }
    return {};
}

std::string WebUpload::counter() const {
    if (files < 2) {
        double p;
        if (state == State::done)
            p = 100;
        else if (total < 1)
            p = 0;
        else
            p = std::min(static_cast<double>(loaded) / static_cast<double>(total), 1.0) * 100;
        // Rounded down, so 999 of 1000 bytes shows 99% and 100% appears only when everything is
        // loaded or the state is done.
        return fmt::format("{}%", static_cast<std::int64_t>(std::floor(p)));
    }
    // While running, this counts the file being worked on: 2 done of 5 gives "3 of 5". The cap
    // keeps 5 done of 5 from reading "6 of 5".
    const int n = state == State::done ? std::min(doneFiles, files) : std::min(doneFiles + 1, files);
    return fmt::format("{} of {}", n, files);
}

std::string WebUpload::caption() const {
    switch (state) {
        case State::adding:
            return fileSizeText(loaded) + " of " + fileSizeText(total) + " \u00b7 " +
                   UploadWords::timeLeft(secondsLeft ? std::optional<double>(*secondsLeft) : std::nullopt);
        case State::paused:
            if (device == "browser") return "Resume in that browser";
            if (device == "iPad" || device == "Android tablet") return "Resume on your tablet";
            return "Resume on your phone";
        case State::done:
            if (files == 1) return "1 file \u00b7 " + fileSizeText(total);
            return fmt::format("{} files \u00b7 ", files) + fileSizeText(total);
    }
    return {};
}

std::string UploadWords::timeLeft(std::optional<double> s) {
    if (!s) return "Starting\u2026";
    if (!(*s >= 5)) return "Almost done";  // below 5, and any estimate that is not a number
    // Rounds up to a multiple of 5 so the text changes less often: 42 gives 9 steps of 5, "45 s
    // left". Minutes and hours round up too, so 61 seconds is "2 min left".
    if (*s < 60) return fmt::format("{} s left", static_cast<std::int64_t>(std::ceil(*s / 5) * 5));
    if (*s < 3600) return fmt::format("{} min left", static_cast<std::int64_t>(std::ceil(*s / 60)));
    // Estimates past any real length still give a whole number of hours.
    return fmt::format("{} h left", static_cast<std::int64_t>(std::min(std::ceil(*s / 3600), 9.0e18)));
}

// Uses decimal units, 1000 bytes to the KB, with more decimals for larger units and trailing zeros
// removed: 1500000 gives "1.5 MB".
std::string fileSizeText(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    const bool negative = bytes < 0;
    const double value = std::fabs(static_cast<double>(bytes));
    const std::string sign = negative ? "-" : "";
    if (value < 1000)
        return sign + fmt::format("{} {}", static_cast<std::int64_t>(value), value == 1 ? "byte" : "bytes");
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const int decimals[] = {0, 1, 2, 2, 2, 2};
    int unit = 0;
    double scaled = value / 1000;
    for (;;) {
        const double factor = std::pow(10.0, decimals[unit]);
        const double rounded = std::round(scaled * factor) / factor;
        // Tests the rounded number, so a size just under a unit moves up: 999950 bytes rounds to
        // 1000 KB, goes round again and becomes "1 MB". EB is the last unit, so the loop ends
        // there whatever the number.
        if (rounded < 1000 || unit == 5) {
            std::string text = fmt::format("{:.{}f}", rounded, decimals[unit]);
            // Zeros are stripped only after a decimal point; without this test "100" KB would
            // shrink to "1".
            if (text.find('.') != std::string::npos) {
                while (text.back() == '0') text.pop_back();
                if (text.back() == '.') text.pop_back();
            }
            return sign + text + " " + units[unit];
        }
        scaled /= 1000;
        ++unit;
    }
}

}  // namespace zarvo
