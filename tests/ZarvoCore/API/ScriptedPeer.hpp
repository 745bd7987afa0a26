#pragma once
// A tiny HTTP peer for tests whose point is an exact wire detail: it records every request and
// answers from a script (status, headers, body) per path, or with a handler.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo::testing {

struct Seen {
    std::string method;
    std::string path;
    std::string query;  // raw, without "?"
    std::map<std::string, std::string> headers;
    std::string body;
    bool has(const std::string& h) const { return headers.count(h) > 0; }
};

struct Answer {
    Answer(int s = 200, std::string b = "{}", std::string type = "application/json",
           std::vector<std::pair<std::string, std::string>> h = {})
        : status(s), body(std::move(b)), contentType(std::move(type)), headers(std::move(h)) {}
    int status;
    std::string body;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
};

class ScriptedPeer {
public:
    using Handler = std::function<Answer(const Seen&)>;

    ScriptedPeer() {
        auto route = [this](const httplib::Request& req, httplib::Response& res) {
            Seen s;
            s.method = req.method;
            s.path = req.path;
            auto q = req.target.find('?');
            if (q != std::string::npos) s.query = req.target.substr(q + 1);
            for (const auto& [k, v] : req.headers) s.headers[k] = v;
            s.body = req.body;
            Answer a;
            {
                std::lock_guard g(lock);
                seen.push_back(s);
            }
            a = answer(s);
            res.status = a.status;
            for (const auto& [k, v] : a.headers) res.set_header(k, v);
            res.set_content(a.body, a.contentType.c_str());
        };
        server.Get(".*", route);
        server.Post(".*", route);
        server.Put(".*", route);
        server.Patch(".*", route);
        server.Delete(".*", route);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScriptedPeer() {
        server.stop();
        thread.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    void on(const std::string& path, Answer a) {
        std::lock_guard g(lock);
        script[path] = std::move(a);
    }
    void onAny(Handler h) {
        std::lock_guard g(lock);
        handler = std::move(h);
    }
    std::vector<Seen> requests() {
        std::lock_guard g(lock);
        return seen;
    }
    Seen last() {
        std::lock_guard g(lock);
        return seen.empty() ? Seen{} : seen.back();
    }
    void clear() {
        std::lock_guard g(lock);
        seen.clear();
    }

private:
    Answer answer(const Seen& s) {
        Handler h;
        {
            std::lock_guard g(lock);
            auto it = script.find(s.path);
            if (it != script.end()) return it->second;
            h = handler;
        }
        if (h) return h(s);
        return Answer{404, R"({"error":"not_found"})"};
    }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex lock;
    std::vector<Seen> seen;
    std::map<std::string, Answer> script;
    Handler handler;
};

}  // namespace zarvo::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarvo::testing {

// A peer that answers every connection with exactly the bytes it is given (no HTTP library in
// between, so ranges and lengths are as scripted) and keeps the request head it read.
class RawPeer {
public:
    RawPeer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string head;
                char buf[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    head.append(buf, static_cast<std::size_t>(n));
                }
                std::string reply;
                {
                    std::lock_guard g(lock_);
                    lastHead_ = head;
                    reply = reply_;
                }
                (void)!write(c, reply.data(), reply.size());
                shutdown(c, SHUT_WR);
                while (read(c, buf, sizeof buf) > 0) {
                }
                close(c);
            }
        });
    }
    ~RawPeer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Status line, headers and body; Content-Length is added from the body.
    void answer(int status, const std::string& body, const std::string& extraHeaders = "") {
        std::lock_guard g(lock_);
        reply_ = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    }
    std::string lastHead() {
        std::lock_guard g(lock_);
        return lastHead_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::string reply_;
    std::string lastHead_;
};

}  // namespace zarvo::testing
