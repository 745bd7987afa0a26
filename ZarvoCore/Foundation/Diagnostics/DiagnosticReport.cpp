/*
 * Builds diagnostic reports, converts them to and from JSON, and strips secrets from text. The
 * constructor stamps each report with the version held in process-wide state, so setProgramVersion
 * has to run before the first report that should carry it. toJson and fromJson share the kind and
 * source spellings through the text functions. withoutSecrets stands apart: the constructor stores
 * message and details as given, so callers apply it themselves.
 */
#include "ZarvoCore/Foundation/Diagnostics/DiagnosticReport.hpp"

#include "Platform/Crash/SystemInfo.hpp"
#include "Platform/Json/Dates.hpp"

#include <mutex>

#ifndef ZARVO_VERSION_TEXT
#define ZARVO_VERSION_TEXT ""
#endif
#ifndef ZARVO_BUILD_TEXT
#define ZARVO_BUILD_TEXT ""
#endif

namespace zarvo {
namespace {

struct ProgramVersion {
    std::mutex lock;
    std::string shortVersion = ZARVO_VERSION_TEXT;
    std::string build = ZARVO_BUILD_TEXT;
};

ProgramVersion& programVersionState() {
    static ProgramVersion* state = new ProgramVersion();  // never destroyed: reports may be made during exit
    return *state;
}

bool isUrlCharacter(char c) {
    // Punctuation such as a comma or closing bracket counts as part of the run, so it is redacted
    // along with a token or query it touches.
    return c > ' ' && c != '"' && c != '\'' && c != '<' && c != '>' && c != '`' && c != 0x7f;
}

}  // namespace

DiagnosticReport::DiagnosticReport(Kind kind, Source source, std::string message,
                                   std::optional<std::string> details, Date occurredAt)
    : kind(kind),
      source(source),
      message(std::move(message)),
      details(std::move(details)),
      appVersion(programVersion()),
      osVersion(crash::osVersionText()),
      occurredAt(json::millisFromDate(occurredAt)) {}

std::string DiagnosticReport::programVersion() {
    auto& state = programVersionState();
    // Both parts are read under one lock, so a report cannot pair a new short version with an old
    // build.
    std::lock_guard guard(state.lock);
    return (state.shortVersion.empty() ? "?" : state.shortVersion) + " (" +
           (state.build.empty() ? "?" : state.build) + ")";
}

void DiagnosticReport::setProgramVersion(std::optional<std::string> shortVersion,
                                         std::optional<std::string> build) {
    auto& state = programVersionState();
    std::lock_guard guard(state.lock);
    // An absent part clears the stored one instead of keeping the built-in value, and
    // programVersion then shows "?" for it.
    state.shortVersion = shortVersion.value_or("");
    state.build = build.value_or("");
}

std::string_view kindText(DiagnosticReport::Kind kind) {
    switch (kind) {
        case DiagnosticReport::Kind::crash:
            return "crash";
        case DiagnosticReport::Kind::hang:
            return "hang";
        case DiagnosticReport::Kind::error:
            return "error";
        case DiagnosticReport::Kind::speed:
            return "speed";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new kind lacks its text.
    return "error";
}

std::string_view sourceText(DiagnosticReport::Source source) {
    // Everything but app reads as "drive", so a third source needs its own case here and in
    // sourceFromText. The text also names the crash record file.
    return source == DiagnosticReport::Source::app ? "app" : "drive";
}

std::optional<DiagnosticReport::Kind> kindFromText(std::string_view text) {
    using K = DiagnosticReport::Kind;
    // A kind missing from this list could be written by toJson but not read back.
    for (K k : {K::crash, K::hang, K::error, K::speed}) {
        if (kindText(k) == text) return k;
    }
    return std::nullopt;
}

std::optional<DiagnosticReport::Source> sourceFromText(std::string_view text) {
    if (text == "app") return DiagnosticReport::Source::app;
    if (text == "drive") return DiagnosticReport::Source::drive;
    return std::nullopt;
}

json::Json DiagnosticReport::toJson() const {
    json::Json j = json::Json::object();
    j["kind"] = std::string(kindText(kind));
    j["source"] = std::string(sourceText(source));
    j["message"] = message;
    json::setOptional(j, "details", details);
    j["appVersion"] = appVersion;
    j["osVersion"] = osVersion;
    j["occurredAt"] = occurredAt;
    return j;
}

DiagnosticReport DiagnosticReport::fromJson(const json::Json& value) {
    json::Object o(value);
    // Starts from the default constructor, not the stamping one, so the versions and time stay
    // those of the run that made the report.
    DiagnosticReport r;
    auto kind = kindFromText(o.string("kind"));
    if (!kind) throw json::JsonError("kind", "unknown report kind");
    auto source = sourceFromText(o.string("source"));
    if (!source) throw json::JsonError("source", "unknown report source");
    r.kind = *kind;
    r.source = *source;
    r.message = o.string("message");
    r.details = o.optionalString("details");
    r.appVersion = o.string("appVersion");
    r.osVersion = o.string("osVersion");
    r.occurredAt = o.int64("occurredAt");
    return r;
}

std::string withoutSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Bearer tokens: keep the word, drop the token.
        static constexpr std::string_view bearer = "Bearer ";
        if (text.compare(i, bearer.size(), bearer) == 0) {
            out += bearer;
            i += bearer.size();
            std::size_t end = i;
            while (end < text.size() && isUrlCharacter(text[end])) ++end;
            // The marker appears only if something was dropped; "Bearer " at the end of the text
            // stays as it is.
            if (end > i) out += "<redacted>";
            i = end;
            continue;
        }
        // URLs: scheme "://" authority path [?query] [#fragment].
        if (text.compare(i, 3, "://") == 0) {
            out += "://";
            i += 3;
            std::size_t end = i;
            while (end < text.size() && isUrlCharacter(text[end])) ++end;
            std::string_view url = text.substr(i, end - i);
            std::size_t slash = url.find('/');
            std::string_view authority = url.substr(0, slash);
            // The last "@" counts, so a password that itself holds one is covered whole:
            // "me:p@w@host" leaves only "host".
            if (auto at = authority.rfind('@'); at != std::string_view::npos) {
                out += "<redacted>@";
                url.remove_prefix(at + 1);
            }
            // Searched after the user part is removed, because the index applies to the shortened
            // `url`. The first of the two marks ends the copy, so a fragment behind a query goes
            // with it.
            std::size_t cut = url.find_first_of("?#");
            out += url.substr(0, cut);
            if (cut != std::string_view::npos) out += url[cut] == '?' ? "?<redacted>" : "#<redacted>";
            i = end;
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace zarvo
