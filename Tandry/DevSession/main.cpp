// tandry-dev-session: the sign-in and the keyring's token for scripts and tests that run a
// developer session against the local service. The sign-in goes through the service's own page
// with the app's proof key, and the token is kept through the app's own token store, so no
// script knows the keyring item's attributes or the sign-in's steps.

#include "Platform/Http/Http.hpp"
#include "Platform/Url/Url.hpp"
#include "Tandry/AppModel/BrowserSignIn.hpp"
#include "ZarvoCore/API/TokenStore.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"
#include "ZarvoCore/Foundation/ZarvoConfig.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The exit statuses listed at the end are what scripts branch on, so they have to agree with the
// fail() calls and bare returns below.
constexpr const char* usage =
    "Usage: tandry-dev-session sign-in EMAIL [DEVICE]\n"
    "       tandry-dev-session store\n"
    "       tandry-dev-session token [--accepted]\n"
    "       tandry-dev-session forget\n"
    "\n"
    "The developer session's sign-in, for scripts and tests run against the local\n"
    "service at ZARVO_API (default http://127.0.0.1:8787; never the server chosen\n"
    "in the app).\n"
    "\n"
    "  sign-in  signs EMAIL in through the service's sign-in page, as the app does\n"
    "           (password on the first line of standard input; DEVICE names this\n"
    "           computer, default \"dev session\"), and prints the session token\n"
    "  store    keeps the token on standard input in the keyring, where the app and\n"
    "           the drive read it\n"
    "  token    prints the keyring's token; with --accepted only when the service\n"
    "           takes it. Exits 1 when there is none\n"
    "  forget   removes the keyring's token\n"
    "\n"
    "Exits 1 when the service refuses (a wrong password, a token it does not take),\n"
    "2 on a wrong command line, 3 when the keyring or the service can't be reached.\n";

using namespace zarvo;

// Messages go to standard error so that standard output carries nothing but a token; handing the
// status back lets a caller write `return fail(...)`.
int fail(int status, const std::string& text) {
    std::fprintf(stderr, "tandry-dev-session: %s\n", text.c_str());
    return status;
}

// A last line without a newline is read as well, and one trailing carriage return is dropped, so
// "abc\r\n" gives "abc". Empty input gives an empty string, which both callers turn into status 2.
std::string firstLine(std::istream& in) {
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The person's steps on the page: the form, filled in and sent. The page answers a redirect to
// the app's address with the one-time code; the app's own attempt checks it and the token
// exchange follows as in the app.
int signIn(const std::string& email, const std::string& device) {
    const std::string password = firstLine(std::cin);
    if (password.empty()) return fail(2, "no password on standard input");
    const Url service = ZarvoConfig::defaultAPIBaseURL();
    BrowserSignIn attempt(service, device);

    Url form = attempt.page();
    http::Request request;
    request.method = "POST";
    // The page must carry a query, since it is dereferenced here: its parameters lead the form
    // body, followed by the two typed fields. Encoding keeps a character such as & in a password
    // from starting another field.
    request.body =
        *form.query + "&email=" + url::percentEncode(email) + "&password=" + url::percentEncode(password);
    // Has to come after the body is built, which still reads the query; from here the parameters
    // travel in the body alone.
    form.query.reset();
    request.url = form.toString();
    request.hasBody = true;
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    http::Response answer;
    try {
        answer = http::Session::shared()->perform(request);
    } catch (const http::TransportError& e) {
        return fail(3, "the sign-in page did not answer: " + std::string(e.what()));
    }
    // Success is the redirect itself, so this relies on perform returning the 302 instead of
    // following it. A page shown again with status 200 ends in status 1.
    const auto location = answer.header("Location");
    if (answer.status != 302 || !location) {
        return fail(
            1, "the sign-in page answered " + std::to_string(answer.status) + ": is the password right?");
    }

    try {
        // The same attempt object that made the page must read the answer and supply the verifier,
        // because the proof key belongs to that one attempt.
        const std::string code = attempt.code(*location);
        // No session exists before the exchange, so the token source gives none.
        ZarvoAPI api(service, http::Session::shared(), [] { return std::optional<std::string>(); });
        const auto signedIn = api.signInWithBrowserCode(code, attempt.verifier(), attempt.deviceName(), {});
        std::printf("%s\n", signedIn.token.c_str());
        return 0;
    } catch (const APIError& e) {
        // Only an unreachable service gives 3; every other APIError counts as a refusal and gives
        // 1. Exceptions of other types go up to main, which returns 3.
        return fail(e.kind() == APIError::Case::offline ? 3 : 1,
                    std::string("the sign-in failed: ") + e.what());
    }
}

int store() {
    const std::string token = firstLine(std::cin);
    if (token.empty()) return fail(2, "no token on standard input");
    try {
        TokenStore::shared().save(token);
        return 0;
    } catch (const TokenStoreError& e) {
        return fail(3, e.what());
    }
}

int token(bool accepted) {
    std::optional<std::string> held;
    try {
        held = TokenStore::shared().token();
    } catch (const TokenUnreadable& e) {
        return fail(3, e.what());
    }
    // An empty keyring is an ordinary answer, told by the status alone without a message.
    if (!held) return 1;
    if (accepted) {
        // The lambda holds its own copy of the token, so the one tested is the one printed below,
        // even if the keyring changes in between.
        ZarvoAPI api(ZarvoConfig::defaultAPIBaseURL(), http::Session::shared(), [held] { return held; });
        try {
            // The reply is dropped; what counts is whether the call throws.
            api.me({});
        } catch (const APIError& e) {
            return e.kind() == APIError::Case::offline ? fail(3, e.what()) : 1;
        }
    }
    std::printf("%s\n", held->c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string command = args.empty() ? "" : args[0];
    try {
        if (command == "--help" || command == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (command == "sign-in" && (args.size() == 2 || args.size() == 3)) {
            return signIn(args[1], args.size() == 3 ? args[2] : "dev session");
        }
        if (command == "store" && args.size() == 1) return store();
        if (command == "token" && (args.size() == 1 || (args.size() == 2 && args[1] == "--accepted"))) {
            // Two arguments can only mean `--accepted` here, as the condition above has already
            // compared the second one.
            return token(args.size() == 2);
        }
        if (command == "forget" && args.size() == 1) {
            TokenStore::shared().clear();
            return 0;
        }
    } catch (const std::exception& e) {
        // Catches what the commands let through, such as a keyring failure thrown by clear().
        return fail(3, e.what());
    }
    // Reached by an empty or unknown command and by a wrong number of arguments: `sign-in` without
    // an address has size 1 and ends here.
    std::fputs(usage, stderr);
    return 2;
}
