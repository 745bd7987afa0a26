/*
 * Turns HTTP answers and transport failures into one error type whose user-facing sentence is
 * fixed when the object is built. An HTTP answer is sorted by status first and then, for some
 * statuses, by the service's error code; what matches no case becomes `server`, which carries
 * status, code and message. Transport failures take a second path that yields an exception
 * pointer, and an HTTP-layer error is first translated to the class's own transport codes. Nothing
 * here keeps shared state, so the functions may be called in any order.
 */
#include "ZarvoCore/Foundation/APIError.hpp"

#include "Platform/Clock/Cancellation.hpp"
#include "Platform/Http/Http.hpp"

#include <fmt/format.h>

namespace zarvo {
namespace {

// Only `server` reads the last three parameters. A message wins over the built text: status 503
// with code "busy" and no message gives "Server error 503 (busy).", while with a message the
// status and code don't show in the text.
std::string describe(APIError::Case c, int status, const std::string& code,
                     const std::optional<std::string>& message) {
    switch (c) {
        case APIError::Case::server:
            if (message) return *message;
            return fmt::format("Server error {} ({}).", status, code);
        case APIError::Case::unauthorized:
            return "Your session has expired. Please sign in again.";
        case APIError::Case::invalidCredentials:
            return "Email or password is incorrect.";
        case APIError::Case::wrongPassword:
            return "Your password is incorrect.";
        case APIError::Case::notFound:
            return "The item no longer exists.";
        case APIError::Case::nameConflict:
            return "An item with that name already exists.";
        case APIError::Case::directoryNotEmpty:
            return "The folder is not empty.";
        case APIError::Case::quotaExceeded:
            return "Your Tandry storage is full.";
        case APIError::Case::fileTooLarge:
            return "This file is too large.";
        case APIError::Case::versionConflict:
            return "The file changed on another device.";
        case APIError::Case::privateFilesOn:
            return "Your files are encrypted now. Tandry will try again.";
        case APIError::Case::updateRequired:
            return "Update Tandry to keep using your files.";
        case APIError::Case::sharedFile:
            return "Files with a share link stay as they are for now.";
        case APIError::Case::uploadExpired:
            return "The upload expired and will restart.";
        case APIError::Case::offline:
            return "Can't reach Tandry. Check your internet connection.";
    }
    // Reached only for a value outside the enumerators, so that the function returns a text even
    // then.
    return "Server error.";
}

}  // namespace

// A plain `server` gets status 0 and code "unknown", which reads "Server error 0 (unknown).";
// other cases get an empty code.
APIError::APIError(Case c) : APIError(c, 0, c == Case::server ? "unknown" : "", std::nullopt) {}

APIError::APIError(Case c, int status, std::string code, std::optional<std::string> message)
    : case_(c), status_(status), code_(std::move(code)), message_(std::move(message)) {
    // Built from the members, because the `code` and `message` parameters have been moved from by
    // now. what() returns a pointer into this string, so it is valid only while the error object
    // lives.
    description_ = describe(case_, status_, code_, message_);
}

APIError APIError::server(int status, std::string code, std::optional<std::string> message) {
    return APIError(Case::server, status, std::move(code), std::move(message));
}

// 401, 404, 413 and 426 always give a case of their own, whatever the code. 403 and 409 do so only
// for known codes and otherwise fall through to `server`: 403 with "forbidden" ends as server(403,
// "forbidden", message). The plain cases drop the service's message and use their fixed sentence.
APIError APIError::fromResponse(int status, const std::optional<std::string>& code,
                                const std::optional<std::string>& message) {
    const std::string c = code.value_or("");
    // Tells a missing code from an empty one, which `c` alone can't: a missing code becomes
    // "unknown" at the end, an empty one stays empty.
    const bool hasCode = code.has_value();
    switch (status) {
        case 401:
            if (hasCode && c == "invalid_credentials") return APIError(Case::invalidCredentials);
            return APIError(Case::unauthorized);
        case 403:
            if (hasCode && c == "wrong_password") return APIError(Case::wrongPassword);
            if (hasCode && c == "quota_exceeded") return APIError(Case::quotaExceeded);
            break;
        case 404:
            return APIError(Case::notFound);
        case 409:
            if (!hasCode) break;
            if (c == "name_conflict") return APIError(Case::nameConflict);
            if (c == "directory_not_empty") return APIError(Case::directoryNotEmpty);
            if (c == "version_conflict" || c == "metadata_conflict") return APIError(Case::versionConflict);
            if (c == "private_files_update") return APIError(Case::privateFilesOn);
            if (c == "shared_file") return APIError(Case::sharedFile);
            if (c == "upload_expired") return APIError(Case::uploadExpired);
            // Stays a `server` error, so callers can recognise it by code() and the service's own
            // message survives. The sentence below fills in only when no message came.
            if (c == "plan_too_small")
                return server(409, c,
                              message
                                  ? message
                                  : std::optional<std::string>("You’re using more than this plan holds."));
            break;
        case 413:
            return APIError(Case::fileTooLarge);
        case 426:
            return APIError(Case::updateRequired);
        default:
            break;
    }
    return server(status, hasCode ? c : "unknown", message);
}

// The result can be stored or handed on before it is thrown. Cancellation becomes a different
// type, so code that handles failures must expect it beside APIError. The description is used only
// for `other`.
std::exception_ptr APIError::transportError(TransportCode code, std::string description) {
    switch (code) {
        case TransportCode::cancelled:
            return std::make_exception_ptr(CancellationError());
        case TransportCode::notConnectedToInternet:
        case TransportCode::networkConnectionLost:
        case TransportCode::timedOut:
        case TransportCode::cannotFindHost:
        case TransportCode::cannotConnectToHost:
        case TransportCode::dnsLookupFailed:
        case TransportCode::internationalRoamingOff:
        case TransportCode::dataNotAllowed:
        case TransportCode::secureConnectionFailed:
            return std::make_exception_ptr(APIError(Case::offline));
        case TransportCode::other:
            break;
    }
    // Status 0 marks that no HTTP status is involved. The description is passed as the message, so
    // it becomes the user-facing text as it stands.
    return std::make_exception_ptr(server(0, "network", std::move(description)));
}

// std::rethrow_exception doesn't return, which keeps the [[noreturn]] promise.
void APIError::throwTransportError(TransportCode code, std::string description) {
    std::rethrow_exception(transportError(code, std::move(description)));
}

std::exception_ptr APIError::transportError(const http::TransportError& error) {
    using H = http::TransportCode;
    // Codes not listed below keep this value and so end as `server` with code "network".
    TransportCode code = TransportCode::other;
    switch (error.code()) {
        case H::cancelled:
            code = TransportCode::cancelled;
            break;
        case H::notConnectedToInternet:
            code = TransportCode::notConnectedToInternet;
            break;
        case H::networkConnectionLost:
            code = TransportCode::networkConnectionLost;
            break;
        case H::timedOut:
            code = TransportCode::timedOut;
            break;
        case H::cannotFindHost:
            code = TransportCode::cannotFindHost;
            break;
        case H::cannotConnectToHost:
            code = TransportCode::cannotConnectToHost;
            break;
        case H::dnsLookupFailed:
            code = TransportCode::dnsLookupFailed;
            break;
        case H::secureConnectionFailed:
            code = TransportCode::secureConnectionFailed;
            break;
        default:
            break;
    }
    // The HTTP layer's texts never name the URL, so the text may travel in the error.
    return transportError(code, http::describe(error.code()));
}

// Plain cases are equal by case alone. For `server` all three details count: two errors with
// status 500 and the same code differ if only one has a message. The description is derived from
// these fields, so it needs no comparison.
bool APIError::operator==(const APIError& other) const {
    if (case_ != other.case_) return false;
    if (case_ != Case::server) return true;
    return status_ == other.status_ && code_ == other.code_ && message_ == other.message_;
}

// Returns string literals, so the pointer stays valid for the whole run and must not be freed. A
// new case needs an entry here as well as in describe(), or it is logged as "unknown".
const char* name(APIError::Case c) {
    switch (c) {
        case APIError::Case::server:
            return "server";
        case APIError::Case::unauthorized:
            return "unauthorized";
        case APIError::Case::invalidCredentials:
            return "invalidCredentials";
        case APIError::Case::wrongPassword:
            return "wrongPassword";
        case APIError::Case::notFound:
            return "notFound";
        case APIError::Case::nameConflict:
            return "nameConflict";
        case APIError::Case::directoryNotEmpty:
            return "directoryNotEmpty";
        case APIError::Case::quotaExceeded:
            return "quotaExceeded";
        case APIError::Case::fileTooLarge:
            return "fileTooLarge";
        case APIError::Case::versionConflict:
            return "versionConflict";
        case APIError::Case::privateFilesOn:
            return "privateFilesOn";
        case APIError::Case::updateRequired:
            return "updateRequired";
        case APIError::Case::sharedFile:
            return "sharedFile";
        case APIError::Case::uploadExpired:
            return "uploadExpired";
        case APIError::Case::offline:
            return "offline";
    }
    return "unknown";
}

}  // namespace zarvo
