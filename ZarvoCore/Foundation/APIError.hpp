#pragma once
// The service client's error: every answer outside 200-299 and every transport failure ends in
// one of these cases, each with the sentence the programs show to the user.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace zarvo {
namespace http {
class TransportError;
}

class APIError : public std::exception {
  public:
    enum class Case {
        server,
        unauthorized,
        invalidCredentials,
        wrongPassword,
        notFound,
        nameConflict,
        directoryNotEmpty,
        quotaExceeded,
        fileTooLarge,
        versionConflict,
        privateFilesOn,
        updateRequired,
        sharedFile,
        uploadExpired,
        offline,
    };

    // The transport failures the mapping tells apart (the URL-loading error codes).
    enum class TransportCode {
        cancelled,
        notConnectedToInternet,
        networkConnectionLost,
        timedOut,
        cannotFindHost,
        cannotConnectToHost,
        dnsLookupFailed,
        internationalRoamingOff,
        dataNotAllowed,
        secureConnectionFailed,
        other,
    };

    // A plain case. For `server` use server(...).
    explicit APIError(Case c);

    static APIError server(int status, std::string code, std::optional<std::string> message);

    // The case for an HTTP answer: status, the `error` code of the service's error body, its
    // `message`. Codes compare exactly.
    static APIError fromResponse(int status, const std::optional<std::string>& code,
                                 const std::optional<std::string>& message);

    // The error to throw for a transport failure: CancellationError for `cancelled`, `offline`
    // for the connectivity codes, else `server` with status 0, code "network" and the description.
    static std::exception_ptr transportError(TransportCode code, std::string description);
    [[noreturn]] static void throwTransportError(TransportCode code, std::string description);
    // The same for a failure of the HTTP layer.
    static std::exception_ptr transportError(const http::TransportError& error);

    Case kind() const { return case_; }
    int status() const { return status_; }                                  // `server` only
    const std::string& code() const { return code_; }                       // `server` only
    const std::optional<std::string>& message() const { return message_; }  // `server` only

    // The user-facing text; never empty.
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const APIError& other) const;

  private:
    APIError(Case c, int status, std::string code, std::optional<std::string> message);

    Case case_;
    int status_ = 0;
    std::string code_;
    std::optional<std::string> message_;
    std::string description_;
};

// A case's name ("notFound"), for logs.
const char* name(APIError::Case c);

}  // namespace zarvo
