#pragma once
// Sign-in through the service's web page in the user's browser, with an authorisation code and a
// proof key (S256). One attempt: the page address carries the challenge, a random state and the
// computer's name; the page sends the browser to "zarvo://auth?state=…&code=…", which reaches the
// running app (the URL handler starts a second `tandry` that hands the URL over). The attempt
// checks the returned state and gives the code for the token exchange. It stores nothing.

#include "Platform/Url/Url.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace zarvo {

class BrowserSignIn {
  public:
    static constexpr const char* invalidCallbackText =
        "The sign-in didn\u2019t come back as expected. Please try again.";

    // A fresh attempt for the web site at `webURL`; `deviceName` is the computer's name, "Linux"
    // when empty.
    BrowserSignIn(const Url& webURL, std::string deviceName);

    const std::string& verifier() const { return verifier_; }
    const std::string& state() const { return state_; }
    const std::string& challenge() const { return challenge_; }
    const std::string& deviceName() const { return deviceName_; }
    // webURL + "app/connect" with "code_challenge", "state" and "device".
    const Url& page() const { return page_; }

    // The code of a callback URL of this attempt. Throws APIError (400 "invalid_callback") when
    // the scheme is not "zarvo", the host not exactly "auth", the first "state" missing or not
    // this attempt's, or the first "code" missing or without a value.
    std::string code(std::string_view callbackURL) const;

    // `bytes` random bytes as base64url without "=".
    static std::string randomBase64URL(std::size_t bytes);
    // base64url(SHA-256(verifier as UTF-8)).
    static std::string challengeFor(std::string_view verifier);

  private:
    std::string verifier_;
    std::string state_;
    std::string challenge_;
    std::string deviceName_;
    Url page_;
};

}  // namespace zarvo
