/*
 * Runs an HTTP server on a thread of its own, bound to a free loopback port. Requests of the five
 * routed methods pass through one route, which records the request and then looks up its answer:
 * first the script by path, then the handler, then a 404. The test thread sets answers and reads
 * requests while the server runs, so one mutex guards the script, the handler and the record.
 */
#pragma once
// A tiny HTTP peer for tests whose point is an exact wire detail: it records every request and
// answers from a script (status, headers, body) per path, or with a handler. Tests that need
// exact answer bytes use the RawPeer beside it.

#include "tests/Support/RawPeer.hpp"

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
    // A plain map: a repeated header keeps just one value, and has() needs the name in the same
    // case as it was received.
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
                // Recorded before answering, so a client that has its reply will find the request
                // in last(). The lock ends with this block because answer() takes it again, and a
                // std::mutex can't be locked twice by one thread.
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
        // Binding comes before the thread starts, so the port is known by the time base() is used.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopping makes the listen call return, which lets the join finish; destroying a thread not
    // yet joined would end the program.
    ~ScriptedPeer() {
        server.stop();
        thread.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    void on(const std::string& path, Answer a) {
        std::lock_guard g(lock);
        // Keyed by path alone, without method or query; a second call for the same path replaces
        // the first.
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
        // The script and handler stay, so a loop can clear between rounds and keep its answers.
        seen.clear();
    }

  private:
    Answer answer(const Seen& s) {
        Handler h;
        {
            std::lock_guard g(lock);
            auto it = script.find(s.path);
            if (it != script.end()) return it->second;
            // Copied out so the handler runs without the lock and may itself call on() or
            // requests().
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
