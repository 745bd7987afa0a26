#pragma once

// An HTTP client for tests that talk to a service directly. httplib's default of 5 s to read an
// answer is shorter than a sanitizer build takes to hash a password on a busy machine; a test
// that means to see a missing or late answer sets its own, shorter, limits.

#include <httplib.h>

#include <string>

namespace zarvo::testing {

inline httplib::Client patientClient(const std::string& host, int port) {
    httplib::Client client(host, port);
    client.set_connection_timeout(10);
    client.set_read_timeout(120);
    client.set_write_timeout(120);
    return client;
}

inline httplib::Client patientClient(const std::string& origin) {
    httplib::Client client(origin);
    client.set_connection_timeout(10);
    client.set_read_timeout(120);
    client.set_write_timeout(120);
    return client;
}

}  // namespace zarvo::testing
