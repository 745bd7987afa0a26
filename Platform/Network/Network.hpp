#pragma once
// The network as uploads see it: the current path (usable or not, its interfaces and their
// kinds, whether it is metered) delivered as events, and a round-trip probe by TCP connect.

#include "Platform/Clock/Clock.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zarvo::network {

enum class InterfaceKind { wifi, cellular, wiredEthernet, loopback, other };

std::string_view kindText(InterfaceKind kind);

struct Interface {
    std::string name;
    InterfaceKind kind = InterfaceKind::other;
    bool operator==(const Interface&) const = default;
};

struct Path {
    bool satisfied = false;             // a default route exists
    std::vector<Interface> interfaces;  // those carrying a default route, best first
    bool expensive = false;             // metered, as NetworkManager says; false without it
    bool constrained = false;           // no such notion here: always false
    bool operator==(const Path&) const = default;

    bool uses(InterfaceKind kind) const;
};

// Watches the path; the handler runs on the monitor's own thread for the first path and then
// for every change the kernel announces (routes, links, addresses), never by polling.
class PathMonitor {
  public:
    using Handler = std::function<void(const Path&)>;
    virtual ~PathMonitor() = default;
    virtual void start(Handler handler) = 0;
    // Stops the watch; the handler is not called after it returns.
    virtual void cancel() = 0;
};

// The system's monitor over an rtnetlink route socket.
std::unique_ptr<PathMonitor> makePathMonitor();

// The path as it is now (the monitor's first answer).
Path currentPath();

// The kind of a network interface from /sys/class/net/<name> under `sysRoot`.
InterfaceKind interfaceKind(const std::string& name, const std::string& sysRoot = "/sys/class/net");

// Seconds until a TCP connection to host:port was established, measured on the clock that counts
// sleep; none when it failed or did not finish within `limit`. Name resolution counts toward the
// limit and never holds the answer up past it.
std::optional<double> connectTime(const std::string& host, int port, std::chrono::milliseconds limit,
                                  std::stop_token stop = {});

}  // namespace zarvo::network
