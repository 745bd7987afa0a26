#pragma once
// Whether an address the user typed for another server leads to a Tandry service, asked before
// the app keeps it: the text must make a usable address (https, or http to this computer only),
// and the service's health answer there must name itself a Tandry service. Every failure comes
// with a text for the user that says what went wrong and what to do.

#include "Platform/Http/Http.hpp"
#include "Platform/Url/Url.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace zarvo {

struct ServerCheck {
    enum class Problem {
        badAddress,      // not an address a server can be chosen by
        notEncrypted,    // plain http to another computer
        unreachable,     // no answer: no such host, nothing listening, no network, too slow
        badCertificate,  // the https connection can't be trusted
        notAService,     // something answered, but not a Tandry service
        unavailable,     // a Tandry service that says it can't work right now
    };
    struct Failure {
        Problem problem;
        std::string text;
        bool operator==(const Failure&) const = default;
    };

    static constexpr std::chrono::milliseconds standardTimeout{15000};

    // The typed text as a server's address: spaces around it are dropped, "https://" is assumed
    // when it names no scheme, and a trailing "/" goes.
    static std::variant<Url, Failure> address(std::string_view typed);

    // Asks GET <address>/health; none when a Tandry service answers there.
    static std::optional<Failure> check(const Url& address, http::Session& session,
                                        std::chrono::milliseconds timeout = standardTimeout,
                                        std::stop_token stop = {});

    // How an address is named in texts: host, and the port when it names one.
    static std::string hostText(const Url& address);
};

}  // namespace zarvo
