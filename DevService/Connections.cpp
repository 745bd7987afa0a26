/*
 * Serves many HTTP connections with few threads: one poller waits on all quiet sockets, and a
 * worker is used only once a full request head has arrived. A socket goes from the library's
 * accept loop through admit() and park() to pollLoop(), then through ready_ to workLoop() and
 * Server::serve(), whose outcome parks, holds or closes it. Held requests wait in the poller until
 * reached() announces a high enough number or their time is up. A connection has one owner at a
 * time, passed on as a unique_ptr through queues under one mutex.
 */
#include "DevService/Connections.hpp"

#include "Platform/Log/Log.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace zarvo::devservice {

namespace {

// Steady time, so a change of the system clock neither cuts deadlines short nor stretches them.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for the descriptor in slices, so that a stopping service is noticed; false on timeout or stop.
bool waitFor(int fd, short events, std::int64_t timeoutMs, const std::atomic<bool>& stopping) {
    std::int64_t deadline = steadyMs() + timeoutMs;
    for (;;) {
        if (stopping) return false;
        std::int64_t left = deadline - steadyMs();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        // A timeout of 500 ms becomes waits of at most 200, 200 and 100 ms, so a stop is seen
        // within about 200 ms. An interrupted poll just goes round again with the time that is
        // left.
        int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 200)));
        // Errors and hang-ups also count as ready; the recv or send that follows reports them.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Also called from the poller thread, which must not wait for one slow client: what doesn't fit in
// the socket buffer is lost. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void sendBestEffort(int fd, const char* text) {
    [[maybe_unused]] auto n = ::send(fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
}

constexpr const char* kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\nContent-Length: 67\r\n"
    "Connection: close\r\n\r\n{\"error\":\"invalid_request\",\"message\":\"The request head is too large.\"}";
constexpr const char* kHeadTooSlow =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\nContent-Length: 65\r\n"
    "Connection: close\r\n\r\n{\"error\":\"invalid_request\",\"message\":\"The request came too slowly.\"}";

// Header names ignore case. The casts matter because tolower is undefined for negative char
// values.
bool sameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// `start` skips bytes of earlier requests that were used but not yet erased from the buffer.
bool requestHeadComplete(const std::string& buffer, std::size_t start) {
    return buffer.find("\r\n\r\n", start) != std::string::npos;
}

// Cuts the Range lines out of the head and returns their values, so the library parses the request
// without them; serve() adds them back to the parsed request. An incomplete head is left
// untouched.
std::vector<std::string> takeRangeHeaders(std::string& buffer, std::size_t start) {
    std::vector<std::string> values;
    auto end = buffer.find("\r\n\r\n", start);
    if (end == std::string::npos) return values;
    // The request line comes first; header lines follow it up to the empty line.
    auto line = buffer.find("\r\n", start);
    // `line` is the line break before the header being looked at. After the last header it equals
    // `end`, which stops the loop, also when that last header was cut out.
    while (line != std::string::npos && line < end) {
        std::size_t first = line + 2;
        std::size_t next = buffer.find("\r\n", first);
        std::string_view text(buffer.data() + first, next - first);
        auto colon = text.find(':');
        if (colon != std::string_view::npos && sameLetters(text.substr(0, colon), "range")) {
            auto value = text.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            // Copied before the erase, since the view points into the buffer that is about to
            // shift.
            values.emplace_back(value);
            // Take "GET / HTTP/1.1", "Range: bytes=0-9", "Host: a". `line` is 14 and `next` 32, so
            // 18 bytes go and `end` moves from 41 to 23. `line` stays 14, now the break before
            // Host.
            buffer.erase(line, next - line);
            end -= next - line;
            continue;  // `line` now points at the end of the following line
        }
        line = next;
    }
    return values;
}

// When a header is repeated, the first one wins.
std::optional<std::string> RequestHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameLetters(key, name)) return value;
    return std::nullopt;
}

// Gives nullopt for an incomplete or malformed head and then leaves *end alone; on success *end is
// the first byte after the empty line. serve() passes a head refused here on to the library.
std::optional<RequestHead> parseRequestHead(const std::string& buffer, std::size_t start, std::size_t* end) {
    auto last = buffer.find("\r\n\r\n", start);
    if (last == std::string::npos) return std::nullopt;
    auto lineEnd = buffer.find("\r\n", start);
    std::string_view line(buffer.data() + start, lineEnd - start);
    auto space = line.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the target "/a". A missing
    // first space carries over as npos, so one test covers both.
    auto space2 = space == std::string_view::npos ? space : line.find(' ', space + 1);
    if (space2 == std::string_view::npos || line.substr(space2 + 1).rfind("HTTP/1.", 0) != 0)
        return std::nullopt;
    RequestHead head;
    head.method = std::string(line.substr(0, space));
    head.target = std::string(line.substr(space + 1, space2 - space - 1));
    std::size_t at = lineEnd + 2;
    // `last` is the break that ends the final header line, hence the + 2. With no headers at all,
    // `at` starts at last + 2 and the loop doesn't run.
    while (at < last + 2) {
        auto next = buffer.find("\r\n", at);
        std::string_view text(buffer.data() + at, next - at);
        auto colon = text.find(':');
        // One line without a colon, or with an empty name, refuses the whole head.
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        auto value = text.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        head.headers.emplace_back(std::string(text.substr(0, colon)), std::string(value));
        at = next + 2;
    }
    *end = last + 4;
    return head;
}

// Owns its socket: wherever the last unique_ptr is dropped, the destructor closes the connection.
// Removing it from a map or queue is therefore how the rest of the code hangs up.
struct Server::Connection {
    int fd = -1;
    std::string buffer;  // bytes read ahead of the library, from `pos`
    std::size_t pos = 0;
    // In steadyMs() time. For a parked connection it limits the idle wait or the arrival of the
    // head; for a held one, the hold.
    std::int64_t deadline = 0;
    bool started = false;  // some bytes of the next request came in
    // Set by serve() just before it returns hold, and cleared by the poller when the hold ends.
    std::optional<HeldRequest> held;
    std::string pendingAnswer;  // written before the next request is read

    ~Connection() {
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }
    std::size_t buffered() const { return buffer.size() - pos; }
    // Drops bytes already consumed, so the buffer of a long-lived connection doesn't grow with
    // each request.
    void compact() {
        if (pos > 0) {
            buffer.erase(0, pos);
            pos = 0;
        }
    }
};

// The poller in front of the workers, and the workers. It is the library's task queue: the library
// hands it each accepted socket (through process_and_close_socket) and shuts it down when it stops.
class ConnectionGate : public httplib::TaskQueue {
  public:
    using Connection = Server::Connection;
    using Serve = std::function<Server::Outcome(Connection&)>;

    ConnectionGate(const ConnectionLimits& limits, Serve serve) : limits_(limits), serve_(std::move(serve)) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        // An eventfd in the epoll set lets other threads end epoll_wait at once. It is
        // non-blocking, so neither side can get stuck on it.
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("cannot set up the connection poller");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        // Threads start last, once both descriptors exist and the wake descriptor is being
        // watched.
        poller_ = std::thread([this] { pollLoop(); });
        // A setting of 0 or less still gives one worker, without which no request would be served.
        for (int i = 0; i < std::max(1, limits_.workers); ++i) workers_.emplace_back([this] { workLoop(); });
    }

    ~ConnectionGate() override {
        shutdown();
        ::close(epoll_);
        ::close(wake_);
    }

    // The library's accept loop runs the task at once: it only parks the socket.
    void enqueue(std::function<void()> fn) override { fn(); }

    void shutdown() override {
        // Runs once: the library calls it when it stops and the destructor calls it again, when
        // the threads are already joined.
        if (stopping_.exchange(true)) return;
        wake();
        readyChanged_.notify_all();
        if (poller_.joinable()) poller_.join();
        for (auto& w : workers_) w.join();
        // With all threads joined, nothing takes from the queues any more; clearing them closes
        // the sockets still inside.
        std::lock_guard lock(mutex_);
        incoming_.clear();
        heldIncoming_.clear();
        ready_.clear();
    }

    // Takes over the descriptor. It becomes non-blocking because the poller reads until EAGAIN,
    // and a blocking read on one quiet client would hold up all the others.
    void admit(int fd) {
        int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        // Answers go out in several writes; the short last one must not wait for an
        // acknowledgement of the ones before (a reply of 1 MiB and 16 bytes stalled 40 ms).
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        park(std::move(c));
    }

    // Back to the poller to wait for (the rest of) the next request head.
    void park(std::unique_ptr<Connection> c) {
        // Returning drops the connection and so closes its socket, as no poller will take it up
        // again.
        if (stopping_) return;
        c->compact();
        // Bytes already here belong to the next request, so the stricter head limit applies at
        // once; with none, the client may stay idle for idleMs.
        c->started = c->buffered() > 0;
        c->deadline = steadyMs() + (c->started ? limits_.headMs : limits_.idleMs);
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(c));
        }
        wake();
    }

    // Keeps the connection without a worker until its key passes its number or its time is up.
    void hold(std::unique_ptr<Connection> c) {
        if (stopping_) return;
        // Copied out before the move: once queued, the poller may answer and destroy the
        // connection at any moment.
        const std::string key = c->held->key;
        const std::int64_t after = c->held->after;
        auto current = c->held->current;
        {
            std::lock_guard lock(mutex_);
            heldIncoming_.push_back(std::move(c));
        }
        wake();
        // After the hold is queued: a change committed before this read is seen here, one after
        // it is announced to the held request.
        if (current) {
            // If the request waits for more than 5 and the number became 6 before the hold was
            // queued, no announcement would follow. This check announces the 6 itself.
            if (auto now = current(); now && *now > after) reached(key, *now);
        }
    }

    // May be called from any thread. It only queues the pair; the poller finds and answers the
    // waiting requests.
    void reached(const std::string& key, std::int64_t number) {
        {
            std::lock_guard lock(mutex_);
            reached_.emplace_back(key, number);
        }
        wake();
    }

    std::size_t heldCount() const { return heldCount_; }

    const std::atomic<bool>& stopping() const { return stopping_; }

  private:
    void wake() {
        std::uint64_t one = 1;
        // Writes add up in the eventfd's counter, so several wakes may show up as one event. That
        // is enough, because the poller empties all its queues on each pass.
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    void pollLoop() {
        // These maps belong to the poller thread alone and need no lock. heldByKey lists the
        // descriptors in `held` by key, so both must change together.
        std::unordered_map<int, std::unique_ptr<Connection>> parked;
        std::unordered_map<int, std::unique_ptr<Connection>> held;
        std::unordered_map<std::string, std::unordered_set<int>> heldByKey;
        std::vector<epoll_event> events(256);
        // Deadlines are checked about every 250 ms, the same as the epoll timeout, so a connection
        // can outlive its deadline by roughly that much.
        std::int64_t nextSweep = steadyMs() + 250;
        // The watch is level-triggered: bytes that arrived while a worker had the socket are still
        // reported after it is added again.
        auto watch = [&](Connection& c) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = c.fd;
            return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) == 0;
        };
        // Ends a hold: the answer goes out through a worker, which then serves what follows.
        auto release = [&](std::unordered_map<int, std::unique_ptr<Connection>>::iterator it,
                           std::optional<std::int64_t> number) {
            // The connection leaves both maps and the epoll set before the answer is built, so the
            // poller won't touch it once a worker has it.
            auto c = std::move(it->second);
            held.erase(it);
            --heldCount_;
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
            if (auto k = heldByKey.find(c->held->key); k != heldByKey.end()) {
                k->second.erase(c->fd);
                if (k->second.empty()) heldByKey.erase(k);
            }
            std::string text;
            // An exception leaving this thread would end the process, so a failed answer is logged
            // and handled as an empty one.
            try {
                text = c->held->answer(number);
            } catch (const std::exception& e) {
                log::logger("DevService").error("held request failed: {}", e.what());
            }
            c->held.reset();
            // No text means no reply: the connection goes out of scope and closes.
            if (text.empty()) return;
            c->pendingAnswer = std::move(text);
            dispatch(std::move(c));
        };
        while (!stopping_) {
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 250);
            std::vector<std::pair<std::string, std::int64_t>> reached;
            {
                std::lock_guard lock(mutex_);
                for (auto& c : incoming_) {
                    // When the socket can't be watched, the pointer stays in incoming_ and the
                    // clear() below closes it.
                    if (watch(*c)) parked.emplace(c->fd, std::move(c));
                }
                incoming_.clear();
                // New holds are entered before the numbers taken in this same pass are looked at,
                // so an announcement made just after a hold was queued finds it.
                for (auto& c : heldIncoming_) {
                    if (!watch(*c)) continue;
                    // A negative wait counts as 0, and the next sweep then ends the hold.
                    c->deadline = steadyMs() + std::max<std::int64_t>(0, c->held->waitMs);
                    heldByKey[c->held->key].insert(c->fd);
                    ++heldCount_;
                    held.emplace(c->fd, std::move(c));
                }
                heldIncoming_.clear();
                // Taken out under the lock but handled after it, because release() locks the same
                // mutex again through dispatch().
                reached.swap(reached_);
            }
            for (const auto& [key, number] : reached) {
                auto k = heldByKey.find(key);
                if (k == heldByKey.end()) continue;
                // Collected first, since release() erases from the very set being walked and may
                // remove the key's entry. The comparison is strict: a hold with after 7 ends at 8,
                // not at 7.
                std::vector<int> due;
                for (int fd : k->second)
                    if (held.at(fd)->held->after < number) due.push_back(fd);
                for (int fd : due) release(held.find(fd), number);
            }
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == wake_) {
                    std::uint64_t count = 0;
                    // Resets the counter; otherwise the descriptor would stay readable and the
                    // loop would spin.
                    [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
                    continue;
                }
                if (auto h = held.find(fd); h != held.end()) {
                    // A held client that hangs up is forgotten; one that sends on keeps its bytes
                    // for after the answer, within the head limit.
                    if (!readHead(*h->second) || h->second->buffered() > limits_.headBytes) {
                        auto c = std::move(h->second);
                        auto k = heldByKey.find(c->held->key);
                        if (k != heldByKey.end()) {
                            k->second.erase(fd);
                            if (k->second.empty()) heldByKey.erase(k);
                        }
                        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                        held.erase(h);
                        --heldCount_;
                    }
                    continue;
                }
                auto it = parked.find(fd);
                // The event may be for a hold that was released earlier in this pass; its
                // descriptor is then in neither map.
                if (it == parked.end()) continue;
                if (!readHead(*it->second)) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                    parked.erase(it);
                } else if (requestHeadComplete(it->second->buffer, it->second->pos)) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                    // The socket has left the epoll set by now, so poller and worker never read it
                    // at the same time. Only the emptied map entry remains to be erased.
                    dispatch(std::move(it->second));
                    parked.erase(it);
                }
            }
            std::int64_t now = steadyMs();
            if (now >= nextSweep) {
                nextSweep = now + 250;
                for (auto it = parked.begin(); it != parked.end();) {
                    if (it->second->deadline <= now) {
                        // Only a client that began a request is told it was too slow; an idle
                        // connection is closed without a word.
                        if (it->second->started) sendBestEffort(it->first, kHeadTooSlow);
                        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
                        it = parked.erase(it);
                    } else {
                        ++it;
                    }
                }
                std::vector<int> due;
                for (const auto& [fd, c] : held)
                    if (c->deadline <= now) due.push_back(fd);
                // No number means that time ran out, which lets answer() tell this apart from a
                // change.
                for (int fd : due) release(held.find(fd), std::nullopt);
            }
        }
        // Connections still in the maps are closed when the function returns, without an answer.
        heldCount_ = 0;
    }

    // Reads what arrived; false when the connection is done for (closed, failed, head too large).
    bool readHead(Connection& c) {
        char chunk[16384];
        for (;;) {
            ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (got > 0) {
                // Runs on the first bytes after an idle wait, so the head limit counts from then
                // and later bytes don't extend it. For a held connection `started` is still true
                // from the request being held, so its deadline stays.
                if (!c.started) {
                    c.started = true;
                    c.deadline = steadyMs() + limits_.headMs;
                }
                c.buffer.append(chunk, static_cast<std::size_t>(got));
                // Returns as soon as the head is complete; bytes still in the socket, such as a
                // body, are left for the worker's stream to read.
                if (requestHeadComplete(c.buffer, c.pos)) return true;
                if (c.buffered() > limits_.headBytes) {
                    sendBestEffort(c.fd, kHeadTooLarge);
                    return false;
                }
                continue;
            }
            if (got == 0) return false;
            if (errno == EINTR) continue;
            // Nothing more to read for now is normal and keeps the connection; other errors end
            // it.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

    void dispatch(std::unique_ptr<Connection> c) {
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(c));
        }
        // One connection needs one worker, so waking a single one is enough.
        readyChanged_.notify_one();
    }

    void workLoop() {
        for (;;) {
            std::unique_ptr<Connection> c;
            {
                std::unique_lock lock(mutex_);
                readyChanged_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
                // Stopping wins over queued work: connections still in ready_ are closed by
                // shutdown(), not served.
                if (stopping_) return;
                c = std::move(ready_.front());
                ready_.pop_front();
            }
            // Stays at close when serve_ throws, so the connection is dropped at the end of the
            // pass and the worker lives on.
            auto outcome = Server::Outcome::close;
            try {
                outcome = serve_(*c);
            } catch (const std::exception& e) {
                log::logger("DevService").error("connection failed: {}", e.what());
            }
            if (outcome == Server::Outcome::keep) park(std::move(c));
            if (outcome == Server::Outcome::hold) hold(std::move(c));
        }
    }

    ConnectionLimits limits_;
    Serve serve_;
    int epoll_ = -1;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread poller_;
    std::vector<std::thread> workers_;
    // Guards the four hand-over queues: incoming_, heldIncoming_, reached_ and ready_. The counter
    // and the stop flag are atomic instead, as they are read without it.
    std::mutex mutex_;
    std::condition_variable readyChanged_;
    std::vector<std::unique_ptr<Connection>> incoming_;
    std::vector<std::unique_ptr<Connection>> heldIncoming_;
    std::vector<std::pair<std::string, std::int64_t>> reached_;
    std::atomic<std::size_t> heldCount_{0};
    std::deque<std::unique_ptr<Connection>> ready_;
};

namespace {

// The library's view of a connection: first the bytes the poller read ahead, then the socket, with
// stall limits in both directions.
class GateStream : public httplib::Stream {
  public:
    // Keeps references only and lives on the stack of serve(), for one answer or one request.
    GateStream(Server::Connection& c, const ConnectionLimits& limits, const std::atomic<bool>& stopping)
        : c_(c), limits_(limits), stopping_(stopping) {}

    bool is_readable() const override {
        // Buffered bytes are checked first, because poll() knows nothing of data already taken
        // from the socket.
        return c_.buffered() > 0 || waitFor(c_.fd, POLLIN, limits_.readStallMs, stopping_);
    }
    bool is_writable() const override { return waitFor(c_.fd, POLLOUT, limits_.writeStallMs, stopping_); }

    ssize_t read(char* ptr, size_t size) override {
        if (c_.buffered() > 0) {
            // Gives only what is buffered, even when more was asked for: with 100 bytes ahead and
            // a size of 4096 it returns 100, and the next call reads the socket.
            std::size_t n = std::min(size, c_.buffered());
            std::memcpy(ptr, c_.buffer.data() + c_.pos, n);
            c_.pos += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            ssize_t got = ::recv(c_.fd, ptr, size, 0);
            // Passes on 0 as well, which means that the client closed its side.
            if (got >= 0) return got;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!waitFor(c_.fd, POLLIN, limits_.readStallMs, stopping_)) return -1;
        }
    }

    // Sends everything or returns -1, after which part of the data may have gone out. The stall
    // limit starts anew at each wait, so it bounds a pause and not the whole transfer.
    ssize_t write(const char* ptr, size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            ssize_t sent = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL);
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                waitFor(c_.fd, POLLOUT, limits_.writeStallMs, stopping_)) {
                continue;
            }
            return -1;
        }
        return static_cast<ssize_t>(done);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        // If the address can't be read, ip and port keep the values the caller gave them.
        if (::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
    }
    socket_t socket() const override { return c_.fd; }

  private:
    // For a family other than IPv4 or IPv6, ip becomes empty and port is left as it was.
    static void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
            ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            port = ntohs(a.sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
            ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
            port = ntohs(a.sin6_port);
        }
        ip = text;
    }

    Server::Connection& c_;
    const ConnectionLimits& limits_;
    const std::atomic<bool>& stopping_;
};

}  // namespace

Server::Server(ConnectionLimits limits) : limits_(limits) {
    // Whole seconds, rounded down but at least 1: an idle limit of 400 ms would otherwise become
    // 0.
    keep_alive_timeout_sec_ = std::max<std::int64_t>(1, limits_.idleMs / 1000);
    new_task_queue = [this] {
        // The library owns the queue returned here; gate_ only points at it, so that the Server
        // can reach its own methods.
        gate_ = new ConnectionGate(limits_, [this](Connection& c) { return serve(c); });
        return gate_;
    };
}

Server::~Server() = default;

// Calls listen() again on the library's socket, which on Linux changes the backlog of a socket
// already listening. The kernel may cap the number.
void Server::raiseBacklog() {
    ::listen(svr_sock_, 1024);
}

// Runs on the accept thread, through enqueue(). Despite the name nothing is served or closed here:
// the gate takes over the socket and the thread goes back to accepting.
bool Server::process_and_close_socket(socket_t sock) {
    gate_->admit(sock);
    return true;
}

void Server::reached(const std::string& key, std::int64_t number) {
    // Before the gate exists no request can be held, so the number is dropped.
    if (gate_ != nullptr) gate_->reached(key, number);
}

std::size_t Server::heldCount() const {
    return gate_ != nullptr ? gate_->heldCount() : 0;
}

// Runs on a worker and answers each request whose head is already buffered, so a client may send
// several in a row. The result tells the worker whether to park, hold or drop the connection.
Server::Outcome Server::serve(Connection& c) {
    const auto& stopping = gate_->stopping();
    if (!c.pendingAnswer.empty()) {
        std::string text = std::move(c.pendingAnswer);
        // A moved-from string may still hold something, and leftovers would be sent again on the
        // next round.
        c.pendingAnswer.clear();
        GateStream stream(c, limits_, stopping);
        if (stream.write(text.data(), text.size()) < 0) return Outcome::close;
    }
    while (!stopping && requestHeadComplete(c.buffer, c.pos)) {
        // Only GET requests are offered to the hook. One it declines, or whose head can't be
        // parsed, goes to the library with the buffer unchanged.
        if (intercept_ && c.buffer.compare(c.pos, 4, "GET ") == 0) {
            std::size_t end = 0;
            if (auto head = parseRequestHead(c.buffer, c.pos, &end)) {
                if (auto taken = intercept_(*head)) {
                    // Moved past the head before answering or holding, so that whatever runs next
                    // starts at the following request.
                    c.pos = end;
                    if (taken->hold) {
                        c.held = std::move(taken->hold);
                        return Outcome::hold;
                    }
                    GateStream stream(c, limits_, stopping);
                    if (stream.write(taken->answer.data(), taken->answer.size()) < 0 || taken->close)
                        return Outcome::close;
                    continue;
                }
            }
        }
        // Must come before process_request, which reads the head from this same buffer through the
        // stream and moves pos forward.
        auto ranges = takeRangeHeaders(c.buffer, c.pos);
        GateStream stream(c, limits_, stopping);
        bool closed = false;
        bool ok = process_request(stream, false, closed, [&ranges](httplib::Request& req) {
            for (auto& value : ranges) req.headers.emplace("Range", value);
        });
        if (!ok || closed) return Outcome::close;
    }
    // Reached with keep only when no complete head is left in the buffer. The poller looks for one
    // only after new bytes arrive, so a full request parked here would wait for no reason.
    return stopping ? Outcome::close : Outcome::keep;
}

}  // namespace zarvo::devservice
