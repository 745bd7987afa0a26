#pragma once
// A loopback TCP peer for tests whose point is what the client does with exact bytes: no HTTP
// library in between, so lengths, ranges, cut answers and silence are as the test writes them.
//
//   RawPeer storage;                                  // answers every connection from a script
//   storage.answer(206, "7 bytes", "Content-Range: bytes 10-16/100\r\n");
//   storage.lastHead();                               // the request head it read last
//
//   RawPeer silent([](RawPeer::Connection& c) { c.hold(); });   // a handler per connection
//
// Connections are taken one at a time on the peer's own thread; each is closed when its handler
// returns unless the handler holds it, and held ones are closed when the peer goes.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zarvo::testing {

class RawPeer {
  public:
    class Connection {
      public:
        explicit Connection(int fd) : fd_(fd) {}

        // Reads up to the end of a request head (or until the stream ends); bytes of the body
        // read along with it are included.
        std::string readHead();
        // Reads until `count` bytes came in or the stream ends; returns how many came.
        std::size_t readAtLeast(std::size_t count);
        void write(std::string_view bytes);
        // Ends this side's sending, then reads until the client closes.
        void finish();
        // Keeps the connection open until the peer goes.
        void hold() { held_ = true; }
        void setReceiveBuffer(int bytes);

        bool held() const { return held_; }
        int fd() const { return fd_; }

      private:
        int fd_;
        bool held_ = false;
    };

    using Handler = std::function<void(Connection&)>;

    // Answers each connection from the script: reads the request head, sends the scripted bytes
    // (none: just closes), and ends the connection.
    RawPeer();
    explicit RawPeer(Handler handler);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "/") const;

    // The scripted answer: a status line, Content-Length from the body, "Connection: close",
    // `extraHeaders` (each ending in CRLF), and the body.
    void answer(int status, std::string_view body, std::string_view extraHeaders = "");
    // The scripted answer as exact bytes; empty closes without a word.
    void reply(std::string bytes);

    std::string lastHead();
    int connections() const { return connections_.load(); }

  private:
    void serve();
    void answerFromScript(Connection& c);

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::mutex lock_;
    std::string reply_;
    std::string lastHead_;
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace zarvo::testing
