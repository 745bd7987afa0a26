#pragma once
// How the service holds its connections. A connection takes a worker only once
// a whole request head has arrived: until then (a new connection, an idle
// keep-alive one, or one that sends its head a byte at a time) it waits in one
// poller thread at the cost of a descriptor, with a deadline. So connections
// that idle or dribble cannot keep others from being served.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A request held open without a worker until something it waits for happens: a long poll for
// the next change of one key (an account). The poller owns its socket meanwhile.
struct HeldRequest {
    std::string key;
    std::int64_t after = 0;  // answered once the key's number passes this
    std::int64_t waitMs = 0;
    // The whole HTTP answer for the number reached, or for none at the deadline; an empty text
    // closes the connection unanswered.
    std::function<std::string(std::optional<std::int64_t>)> answer;
    // Read once the request is held, so that a change landing meanwhile is not missed.
    std::function<std::optional<std::int64_t>()> current;
};

// A request head as read off the wire, for the requests the service answers outside the library.
struct RequestHead {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(std::string_view name) const;
};

// What a look at a request head decided: an answer written at once (whole HTTP text), or a hold.
struct Intercepted {
    std::string answer;
    bool close = false;
    std::optional<HeldRequest> hold;
};
using Intercept = std::function<std::optional<Intercepted>(const RequestHead&)>;

// The HTTP server with the gate in front of its workers.
class Server : public httplib::Server {
  public:
    explicit Server(ConnectionLimits limits);
    ~Server() override;

    // The library listens with a backlog of 5; a burst of parallel uploads needs more.
    void raiseBacklog();

    // Looks at each request head (without a body) before the library; set before listening.
    void setIntercept(Intercept intercept) { intercept_ = std::move(intercept); }
    // The key's number is now `number`: answers the requests held on it for less.
    void reached(const std::string& key, std::int64_t number);
    // Requests held now (for tests and the benchmark).
    std::size_t heldCount() const;

    struct Connection;
    enum class Outcome { close, keep, hold };

  private:
    bool process_and_close_socket(socket_t sock) override;
    // Serves the requests whose heads are in: closes, keeps the connection for another, or holds it.
    Outcome serve(Connection& connection);

    ConnectionLimits limits_;
    Intercept intercept_;
    ConnectionGate* gate_ = nullptr;  // owned by the listening loop while it runs
};

// The head that starts at `start` in a complete buffer; none when it does not parse.
std::optional<RequestHead> parseRequestHead(const std::string& buffer, std::size_t start, std::size_t* end);

// The head of the buffered request ends within the buffer from `start`.
bool requestHeadComplete(const std::string& buffer, std::size_t start);
// Takes the "Range" lines out of a complete request head and gives their values. Ranges are the
// handlers' to judge: the library would refuse a malformed one where HTTP says to ignore it.
std::vector<std::string> takeRangeHeaders(std::string& buffer, std::size_t start);

}  // namespace zarvo::devservice
