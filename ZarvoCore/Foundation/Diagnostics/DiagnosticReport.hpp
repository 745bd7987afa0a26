#pragma once
// One failure or measurement that the makers should see, kept as a JSON file in the Reports
// folder until the application sends it.

#include "Platform/Clock/Date.hpp"
#include "Platform/Json/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

struct DiagnosticReport {
    enum class Kind { crash, hang, error, speed };
    enum class Source { app, drive };

    Kind kind = Kind::error;
    Source source = Source::app;
    std::string message;
    std::optional<std::string> details;
    std::string appVersion;
    std::string osVersion;
    std::int64_t occurredAt = 0;  // milliseconds since 1970

    DiagnosticReport() = default;
    // Fills the versions from this program and the system; `occurredAt` is the date in
    // milliseconds, halves away from zero.
    DiagnosticReport(Kind kind, Source source, std::string message, std::optional<std::string> details,
                     Date occurredAt);

    bool operator==(const DiagnosticReport&) const = default;

    // "<short version> (<build>)" of this program, "?" for a part that is not known.
    static std::string programVersion();
    // Each program stamps its own version at start; none leaves the built-in value.
    static void setProgramVersion(std::optional<std::string> shortVersion, std::optional<std::string> build);

    // The JSON object of the report ("details" left out when absent).
    json::Json toJson() const;
    // Strict: every key but "details" required; an unknown kind or source fails. Throws
    // json::JsonError.
    static DiagnosticReport fromJson(const json::Json& value);
};

std::string_view kindText(DiagnosticReport::Kind kind);
std::string_view sourceText(DiagnosticReport::Source source);
std::optional<DiagnosticReport::Kind> kindFromText(std::string_view text);
std::optional<DiagnosticReport::Source> sourceFromText(std::string_view text);

// Removes what must never reach a report from a text: the query and fragment of URLs
// (signed links carry their signature there), user names and passwords in URLs, and bearer
// tokens.
std::string withoutSecrets(std::string_view text);

}  // namespace zarvo
