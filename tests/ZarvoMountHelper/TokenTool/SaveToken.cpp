// Keeps the token read from standard input in the keyring of the session this runs in, as the
// app does after sign-in; the real-drive test runs it as its test user.

#include "ZarvoCore/API/TokenStore.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

int main() {
    std::string token((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    try {
        zarvo::TokenStore::shared().save(token);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zarvo-test-save-token: %s\n", e.what());
        return 1;
    }
    return zarvo::TokenStore::shared().token() == token ? 0 : 2;
}
