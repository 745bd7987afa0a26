#pragma once
// How the service holds its connections. A connection takes a worker only once
// a whole request head has arrived: until then (a new connection, an idle
// keep-alive one, or one that sends its head a byte at a time) it waits in one
// poller thread at the cost of a descriptor, with a deadline. So connections
// that idle or dribble cannot keep others from being served.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarvo::devservice {

struct ConnectionLimits {
    int workers = 64;
    std::int64_t idleMs = 10000;        // a keep-alive connection waiting for its next request
    std::int64_t headMs = 10000;        // from the first byte of a request to the end of its head
    std::size_t headBytes = 64 << 10;   // largest request head
    std::int64_t readStallMs = 60000;   // a body that stops arriving
    std::int64_t writeStallMs = 60000;  // a client that stops reading
};

class ConnectionGate;

// The HTTP server with the gate in front of its workers.
class Server : public httplib::Server {
  public:
    explicit Server(ConnectionLimits limits);
    ~Server() override;

    // The library listens with a backlog of 5; a burst of parallel uploads needs more.
    void raiseBacklog();

    struct Connection;

  private:
    bool process_and_close_socket(socket_t sock) override;
    // Serves the requests whose heads are in; true when the connection stays open for another.
    bool serve(Connection& connection);

    ConnectionLimits limits_;
    ConnectionGate* gate_ = nullptr;  // owned by the listening loop while it runs
};

// The head of the buffered request ends within the buffer from `start`.
bool requestHeadComplete(const std::string& buffer, std::size_t start);
// Takes the "Range" lines out of a complete request head and gives their values. Ranges are the
// handlers' to judge: the library would refuse a malformed one where HTTP says to ignore it.
std::vector<std::string> takeRangeHeaders(std::string& buffer, std::size_t start);

}  // namespace zarvo::devservice
