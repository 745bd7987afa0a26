/*
 * Checks a typed server address in two stages: address() turns the text into a Url, and check()
 * then asks that server's health endpoint what it is. Both report trouble as a Failure that pairs
 * a Problem with text for the user, and the first test that fails decides which one. check() takes
 * its Url as given and repeats none of the tests in address(), so typed text has to pass through
 * address() first.
 */
#include "ZarvoCore/API/ServerCheck.hpp"

#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

namespace zarvo {
namespace {

constexpr const char* example = "https://drive.example.com";

ServerCheck::Failure failure(ServerCheck::Problem problem, std::string text) {
    return ServerCheck::Failure{problem, std::move(text)};
}

// The result is a view into `s`, so the text behind it must outlive it. Once a first character to
// keep is found, the search from the end finds one too: " ab " starts at 1, ends at 2 and keeps 2
// characters.
std::string_view trimmed(std::string_view s) {
    constexpr std::string_view space = " \t\r\n";
    const auto start = s.find_first_not_of(space);
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(space) - start + 1);
}

}  // namespace

std::string ServerCheck::hostText(const Url& address) {
    // Appended piece by piece: GCC 12 sees an overlap that isn't there in "[" + host + "]".
    std::string host;
    // An IPv6 host has colons of its own, so brackets set it apart from the port: host "::1" with
    // port 8080 gives "[::1]:8080".
    const bool bracketed = address.host.find(':') != std::string::npos;
    if (bracketed) host.append(1, '[');
    host.append(address.host);
    if (bracketed) host.append(1, ']');
    if (address.port) host.append(1, ':').append(std::to_string(*address.port));
    return host;
}

std::variant<Url, ServerCheck::Failure> ServerCheck::address(std::string_view typed) {
    const std::string_view text = trimmed(typed);
    if (text.empty())
        return failure(Problem::badAddress,
                       std::string("Enter your server\u2019s address, such as ") + example + ".");
    std::string full(text);
    // Looks for "://" and not for a lone colon, because a host with a port has one too:
    // "localhost:8080" still gets the https prefix.
    if (full.find("://") == std::string::npos) full = "https://" + full;
    auto url = Url::parse(full);
    if (!url || url->host.empty() || (url->scheme != "https" && url->scheme != "http"))
        return failure(Problem::badAddress,
                       std::string("That isn\u2019t a server address. Enter one such as ") + example + ".");
    if (url->query || url->fragment)
        return failure(Problem::badAddress,
                       "Enter the server\u2019s address alone, without \u201c?\u201d or \u201c#\u201d and "
                       "what follows.");
    if (!url->isSecureOrLoopback())
        return failure(
            Problem::notEncrypted,
            "Tandry talks to another computer only over an encrypted connection. Use the server\u2019s "
            "https:// address (http:// is only for a server on this computer).");
    // usableServer() has the last word, and its Url is returned in place of the one parsed here,
    // so callers get the form the configuration accepts.
    auto usable = ZarvoConfig::usableServer(url->toString());
    if (!usable)
        return failure(Problem::badAddress,
                       std::string("That isn\u2019t a server address. Enter one such as ") + example + ".");
    return *usable;
}

std::optional<ServerCheck::Failure> ServerCheck::check(const Url& address, http::Session& session,
                                                       std::chrono::milliseconds timeout,
                                                       std::stop_token stop) {
    const std::string host = hostText(address);
    http::Request request;
    request.url = address.appendingSegment("health").toString();
    request.timeout = timeout;
    http::Response response;
    try {
        // Only a TransportError becomes a Failure; other exceptions from the session pass through
        // to the caller. A transport code without a case of its own counts as unreachable.
        response = session.perform(request, stop);
    } catch (const http::TransportError& e) {
        switch (e.code()) {
            case http::TransportCode::serverCertificateUntrusted:
                return failure(
                    Problem::badCertificate,
                    "The certificate of " + host +
                        " isn\u2019t valid or isn\u2019t trusted by this computer, so Tandry won\u2019t "
                        "connect to it. Ask the server\u2019s owner to set up a trusted certificate.");
            case http::TransportCode::secureConnectionFailed:
                return failure(Problem::badCertificate,
                               "Tandry couldn\u2019t make a secure connection to " + host +
                                   ". Check that the address is right and that the server takes https://.");
            case http::TransportCode::cannotFindHost:
            case http::TransportCode::dnsLookupFailed:
                return failure(Problem::unreachable,
                               "Tandry couldn\u2019t find a server named " + host + ". Check the address.");
            case http::TransportCode::cannotParseResponse:
            case http::TransportCode::badServerResponse:
            case http::TransportCode::cannotDecodeContentData:
                return failure(Problem::notAService,
                               host + " answered, but it isn\u2019t a Tandry server. Check the address.");
            default:
                return failure(Problem::unreachable, "Tandry couldn\u2019t reach " + host +
                                                         ". Check the address, your connection, and that the "
                                                         "server is running.");
        }
    }
    // The body is judged before the status: a stranger's 404 page is notAService, while a Tandry
    // service answering 503 is unavailable. Anything thrown while parsing or reading the body
    // leaves `named` false.
    bool named = false;
    try {
        const auto doc = json::parse(response.body);
        named = doc.is_object() && doc.value("service", std::string()) == "tandry";
    } catch (const std::exception&) {
        named = false;
    }
    if (!named)
        return failure(Problem::notAService,
                       host + " answered, but it isn\u2019t a Tandry server. Check the address.");
    if (response.status != 200)
        return failure(Problem::unavailable,
                       "The Tandry server at " + host +
                           " can\u2019t take sign-ins right now. Try again later, or ask its "
                           "owner.");
    return std::nullopt;
}

}  // namespace zarvo
