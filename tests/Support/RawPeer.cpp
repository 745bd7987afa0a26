/*
 * Accepts TCP connections on a free loopback port and serves them one after another on a single
 * thread, through the given handler or by reading a request head and sending a fixed reply. Tests
 * call in from their own thread meanwhile, so lock_ guards reply_ and lastHead_, and the
 * connection count is atomic. held_ needs no lock: serve() alone touches it until the destructor
 * has joined the thread.
 */
#include "tests/Support/RawPeer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zarvo::testing {

std::string RawPeer::Connection::readHead() {
    std::string head;
    char buf[4096];
    // The whole text is searched again after each read, because the blank line may arrive split,
    // "\r\n\r" in one read and "\n" in the next.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
}

std::size_t RawPeer::Connection::readAtLeast(std::size_t count) {
    char buf[65536];
    std::size_t total = 0;
    while (total < count) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

void RawPeer::Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // A client that stops reading early ends the write, never the test by SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        // send may take just part of the bytes; the rest goes out on the next turn.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void RawPeer::Connection::finish() {
    ::shutdown(fd_, SHUT_WR);
    // Closing a socket with unread input can make TCP send a reset, which may cost the client the
    // end of its answer; hence the draining.
    char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
}

void RawPeer::Connection::setReceiveBuffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

RawPeer::RawPeer() : RawPeer(Handler{}) {}

RawPeer::RawPeer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is 0, so the kernel picks a free one and getsockname writes it back for
    // port_.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("RawPeer: cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
    // Started last, since serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
}

RawPeer::~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    // Waits for a running handler to return, so a handler must not block forever. The socket is
    // closed after this, while no accept can be using its number.
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
}

std::string RawPeer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RawPeer::answer(int status, std::string_view body, std::string_view extraHeaders) {
    reply("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body));
}

void RawPeer::reply(std::string bytes) {
    std::lock_guard g(lock_);
    reply_ = std::move(bytes);
}

std::string RawPeer::lastHead() {
    std::lock_guard g(lock_);
    return lastHead_;
}

void RawPeer::serve() {
    for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // This is also how the thread ends: the destructor's shutdown makes accept fail.
        if (c < 0) return;
        ++connections_;
        Connection connection(c);
        if (handler_) {
            handler_(connection);
        } else {
            answerFromScript(connection);
        }
        if (connection.held()) {
            held_.push_back(c);
        } else {
            ::close(c);
        }
    }
}

void RawPeer::answerFromScript(Connection& c) {
    const std::string head = c.readHead();
    std::string reply;
    {
        // lastHead_ is set before the answer goes out, so a client that has its answer finds its
        // own request there. The lock is released before sending, so a slow client does not block
        // reply().
        std::lock_guard g(lock_);
        lastHead_ = head;
        reply = reply_;
    }
    c.write(reply);
    c.finish();
}

}  // namespace zarvo::testing
