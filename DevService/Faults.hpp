#pragma once
// Faults that tests inject (only with --test-faults): the next N requests whose
// method and path match answer a status, stall, lose their connection (before or after they
// are carried out), or find their storage URL expired. The control endpoint is described in README.md.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::devservice {

struct Fault {
    enum class Action { status, stall, drop, expire, lose };

    std::string method;  // empty: any method
    std::string path;    // "/items/*": '*' matches any run of characters
    Action action = Action::status;
    int status = 503;
    std::string error = "fault";
    std::string message = "Injected fault.";
    std::int64_t stallMs = 2000;
    // drop: bytes of the request body read before the connection is cut (storage PUTs).
    std::int64_t afterBytes = 0;
    int count = 1;

    // Throws std::invalid_argument for a malformed description.
    static Fault fromJson(const nlohmann::json& j);
    nlohmann::json toJson() const;
};

class Faults {
  public:
    void add(Fault fault);
    void clear();
    std::vector<Fault> list() const;
    // Takes one use of the first fault matching the request, if any.
    std::optional<Fault> take(const std::string& method, const std::string& path);

  private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
};

bool wildcardMatch(const std::string& pattern, const std::string& text);

// Cuts the TCP connection of a request (found by its local and peer ports), so
// the client sees the connection drop without an answer.
void dropConnection(int localPort, int remotePort);

}  // namespace zarvo::devservice
