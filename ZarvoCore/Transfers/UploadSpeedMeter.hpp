#pragma once
// Measures upload sessions (stretches during which uploads keep running): bytes, active time,
// the best throughput held over a few seconds and the share of time a polite rate was in force.
// A session that ended and was large enough becomes a speed report. A plain value owned by one
// loop; times are seconds on one clock.

#include "Platform/Clock/Date.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

struct UploadSpeedMeter {
    struct Sample {
        double at = 0;
        std::int64_t sent = 0;
        bool operator==(const Sample&) const = default;
    };

    struct Session {
        std::int64_t bytes = 0;
        double seconds = 0;
        double peakBytesPerSecond = 0;
        double gentleShare = 0;
        std::string network;
        bool limited = false;
        int transfers = 0;

        bool operator==(const Session&) const = default;
        json::Json toJson() const;
        // Strict: all seven keys required. Throws json::JsonError.
        static Session fromJson(const json::Json& value);
        // The speed report of the session, made at `now`.
        DiagnosticReport report(Date now) const;
        DiagnosticReport report() const;
    };

    static constexpr double activeGap = 5;
    static constexpr double peakWindow = 10;
    static constexpr double peakSpan = 8;
    static constexpr double quietEnd = 10;
    static constexpr std::int64_t reportBytes = 20'971'520;
    static constexpr double reportSeconds = 10;
    static constexpr int sessionTransfers = 10;

    std::optional<Sample> first;
    std::optional<Sample> last;
    std::vector<Sample> window;
    double seconds = 0;
    double gentleSeconds = 0;
    double peak = 0;

    // One sample while uploads run; `gentle` when an automatic rate was in force.
    void uploading(double at, std::int64_t sent, bool gentle);
    // While nothing uploads: ends the session after ten quiet seconds and returns it when it was
    // large enough to report.
    std::optional<Session> idle(double at, const std::string& network, bool limited);
};

}  // namespace zarvo
