/*
 * Serves Finder requests over a listening socket, with one polling thread for all socket traffic
 * and a pool of workers for the answers. The poller gathers a length-prefixed JSON request, hands
 * it to the workers under the connection's number and forgets about that socket until a framed
 * reply comes back under the same number. Workers never touch a connection; the two sides share
 * only the job and reply queues, guarded by one mutex, and an eventfd that wakes the poller. Each
 * connection carries one request and one reply and is then closed.
 */
#include "AgentServer.hpp"

#include "Platform/Ipc/Ipc.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Log/Log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zarvo {

namespace {

using Clock = std::chrono::steady_clock;

log::Logger& logger() {
    return log::logger("Finder");
}

// A missing list reads as no items and a missing "folder" as false, while an entry without a
// "path" makes the whole request unreadable.
std::vector<FinderItem> itemsOf(const json::Object& request) {
    auto items = request.optionalArray("items", [](const json::Json& entry, const std::string& path) {
        const json::Object item(entry, path);
        return FinderItem{item.string("path"), item.optionalBoolean("folder").value_or(false)};
    });
    return items ? std::move(*items) : std::vector<FinderItem>{};
}

std::optional<std::filesystem::path> targetOf(const json::Object& request) {
    auto target = request.optionalString("target");
    if (!target) return std::nullopt;
    return std::filesystem::path(*target);
}

nlohmann::json outcomeJson(const FinderOutcome& outcome) {
    nlohmann::json j = {{"problems", outcome.problems}};
    if (outcome.clipboard) j["clipboard"] = *outcome.clipboard;
    return j;
}

std::string framed(const nlohmann::json& message) {
    std::string body;
    try {
        // Writing throws on text that is not UTF-8, such as some file names; the caller then still
        // gets an answer.
        body = json::write(message);
    } catch (const json::JsonError&) {
        body = R"({"error":"the answer could not be written"})";
    }
    if (body.size() > ipc::maxMessageBytes) body = R"({"error":"the answer is too large"})";
    const auto n = static_cast<std::uint32_t>(body.size());
    // The length goes first in four bytes, highest byte first, as readFrom() expects it: a body of
    // 300 bytes starts with 0, 0, 1, 44.
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + body;
}

// One caller's connection, from its request's first byte to its reply's last.
struct Connection {
    // Normally passed through in this order; a request that can't be read skips from reading
    // straight to writing.
    enum class Phase { reading, working, writing };
    ipc::Fd fd;
    Phase phase = Phase::reading;
    std::string in;
    std::string out;
    // How much of `out` the socket has taken, so a partial send continues at the right byte.
    std::size_t sent = 0;
    Clock::time_point opened;
    // Limits the request while reading and the reply while writing; it is ignored while a worker
    // has the request.
    Clock::time_point deadline;
};

// The workers: whole requests in, framed replies out, the poller woken through an eventfd.
class Workers {
  public:
    // The eventfd is non-blocking so that takeDone() can't stall the poller when there is nothing
    // to read.
    Workers(AgentServer& server, int count)
        : server_(server), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Workers() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, since a worker that had just checked the condition but was not
            // yet waiting would otherwise miss the wake-up.
            stopping_ = true;
        }
        wanted_.notify_all();
        // Destroying the threads joins them: a worker in the middle of an answer finishes it
        // first, while jobs still queued are dropped.
        threads_.clear();
    }
    int wakeFd() const { return wake_.get(); }

    void add(std::uint64_t id, nlohmann::json request) {
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace_back(id, std::move(request));
            // Counts queued jobs as well as running ones, so idle() stays false from the moment a
            // request is handed over.
            ++busy_;
        }
        wanted_.notify_one();
    }

    std::vector<std::pair<std::uint64_t, std::string>> takeDone() {
        // Reading resets the eventfd, and has to come before the queue is emptied: a reply
        // finished in between then signals again. In the other order its signal could be wiped and
        // the reply left lying.
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::uint64_t, std::string>> out(std::make_move_iterator(done_.begin()),
                                                               std::make_move_iterator(done_.end()));
        done_.clear();
        return out;
    }

    bool idle() const {
        std::lock_guard lock(mutex_);
        return busy_ == 0;
    }

  private:
    void work() {
        for (;;) {
            std::pair<std::uint64_t, nlohmann::json> job;
            {
                std::unique_lock lock(mutex_);
                wanted_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                // The job is moved out and the lock released before the answer is worked out, so
                // the workers can answer side by side.
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            nlohmann::json reply;
            // An exception leaving a thread's function would end the whole process, so it becomes
            // an error reply.
            try {
                reply = server_.answer(job.second);
            } catch (const std::exception& e) {
                logger().error("a request went wrong: {}", e.what());
                reply = {{"error", "the request failed"}};
            }
            std::string bytes = framed(reply);
            {
                std::lock_guard lock(mutex_);
                // Stored under the same lock that lowers the count, so idle() can't report a
                // finished job whose reply isn't queued yet.
                done_.emplace_back(job.first, std::move(bytes));
                --busy_;
            }
            const std::uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
        }
    }

    AgentServer& server_;
    ipc::Fd wake_;
    mutable std::mutex mutex_;
    std::condition_variable wanted_;
    // Jobs carry the connection's number instead of a reference, which leaves the connections to
    // the poller alone.
    std::deque<std::pair<std::uint64_t, nlohmann::json>> jobs_;
    std::deque<std::pair<std::uint64_t, std::string>> done_;
    int busy_ = 0;
    bool stopping_ = false;
    // Declared last, so the mutex, queues and flags exist before any thread starts and outlive
    // them all.
    std::vector<std::jthread> threads_;
};

// Sets the connection to send `reply` and end.
void reply(Connection& c, std::string bytes, Clock::time_point now) {
    c.out = std::move(bytes);
    c.sent = 0;
    c.phase = Connection::Phase::writing;
    // The caller gets the full reply time from here, however long the request and the answer took.
    c.deadline = now + AgentServer::replyTime;
}

// Reads what came; false when the connection is to be closed. A whole request goes to the
// workers; one that can't be read is answered here.
bool readFrom(Connection& c, std::uint64_t id, Workers& workers, Clock::time_point now) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        c.in.append(buffer, static_cast<std::size_t>(n));
        // Enough for the largest allowed message, so the buffer outgrows that by less than one
        // read.
        if (c.in.size() >= 4 + ipc::maxMessageBytes) break;
    }
    // The length itself is not complete yet; the bytes stay in `in` until the next poll brings
    // more.
    if (c.in.size() < 4) return true;
    // Goes through an unsigned byte because char may be signed, and values from 128 up would then
    // turn into huge sizes.
    const auto byte = [&c](std::size_t i) { return std::size_t(static_cast<std::uint8_t>(c.in[i])); };
    const std::size_t size = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    // Judged as soon as the length is known, without waiting for a body that would be refused
    // anyway.
    if (size == 0 || size > ipc::maxMessageBytes) {
        reply(c, framed({{"error", "a request of a bad size"}}), now);
        return true;
    }
    if (c.in.size() < 4 + size) return true;
    nlohmann::json request;
    try {
        request = json::parse(std::string_view(c.in).substr(4, size));
    } catch (const json::JsonError&) {
        reply(c, framed({{"error", "the request is not JSON"}}), now);
        return true;
    }
    // Frees the raw bytes while the worker holds the parsed request; anything sent after the first
    // message is discarded with them.
    c.in.clear();
    c.in.shrink_to_fit();
    c.phase = Connection::Phase::working;
    workers.add(id, std::move(request));
    return true;
}

// Sends what is left; false when the connection is done or broken.
bool writeTo(Connection& c) {
    while (c.sent < c.out.size()) {
        // MSG_NOSIGNAL turns a caller that has gone away into an error result; the default signal
        // would end the process.
        const ssize_t n =
            ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full socket buffer keeps the connection for the next poll; any other error ends
            // it.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c.sent += static_cast<std::size_t>(n);
    }
    // Everything is sent, and false makes the poller close the connection.
    return false;
}

}  // namespace

// Requests:
//   {"op":"badges","generation":G}  → {"generation","watches","mountPoint"[, "badges":{path:id}]}
//     (the map only when it is not generation G any more)
//   {"op":"menu","kind":K,"items":[{"path","folder"}]} → {"items":[{"title","action"}]}
//   {"op":"run","action":A,"items":[...],"target":P?} → {"clipboard"?, "problems":[...]}
// Fields are read strictly: one of the wrong type, or a number that does not fit, makes the
// request unreadable rather than guessed at.
nlohmann::json AgentServer::answer(const nlohmann::json& request) {
    // Only unreadable requests are handled here; other exceptions pass on to the worker loop,
    // which logs them.
    try {
        return answerRead(request);
    } catch (const json::JsonError& e) {
        return {{"error", std::string("the request can't be read: ") + e.what()}};
    }
}

nlohmann::json AgentServer::answerRead(const nlohmann::json& request) {
    const json::Object fields(request);
    const std::string op = fields.string("op");
    if (op == "badges") {
        const auto generation = fields.optionalInt64("generation").value_or(-1);
        // Runs before the state is read, so whatever it changes is already in this answer.
        finder_->tick();
        const auto state = finder_->badgeState();
        nlohmann::json reply = {{"generation", state.generation},
                                {"watches", state.watches},
                                {"mountPoint", finder_->mountPoint().string()}};
        // A caller holding generation 7 gets no map while the state is still at 7, and the full
        // map once it is at 8.
        if (generation != state.generation) reply["badges"] = state.badges;
        return reply;
    }
    if (op == "menu") {
        const int kind = fields.int32("kind");
        // Checked before the cast below, which would accept any number as a menu kind.
        if (kind < 0 || kind > 3) return {{"error", "unknown menu kind"}};
        const auto items = itemsOf(fields);
        const auto target = targetOf(fields);
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : finder_->menu(static_cast<finder::MenuKind>(kind), items, target))
            out.push_back({{"title", item.title}, {"action", finder::actionName(item.action)}});
        return {{"items", out}};
    }
    if (op == "run") {
        finder::MenuAction action;
        if (!actionNamed(fields.string("action"), action)) return {{"error", "unknown action"}};
        const auto items = itemsOf(fields);
        // Read for every action though only requestFiles uses it, so a target of the wrong type
        // fails the others too.
        const auto target = targetOf(fields);
        switch (action) {
            case finder::MenuAction::toggleKeep:
                return outcomeJson(finder_->toggleKeep(items));
            case finder::MenuAction::copyShareLink:
                return outcomeJson(finder_->share(items));
            case finder::MenuAction::stopSharing:
                return outcomeJson(finder_->stopSharing(items));
            case finder::MenuAction::requestFiles:
                return outcomeJson(finder_->requestFiles(items, target));
        }
    }
    return {{"error", "unknown request"}};
}

// Each round waits in poll(), then takes finished replies, serves the ready connections, drops the
// late ones and last accepts new callers. Connections are touched only on this thread and need no
// lock.
void AgentServer::run(int listener, std::optional<std::chrono::seconds> idleLimit) {
    // Accepting drains the queue until it is empty, which must not block.
    if (const int flags = ::fcntl(listener, F_GETFL);
        flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0)
        logger().error("listener: {}", std::strerror(errno));
    Workers workers(*this, maxCallers);
    std::map<std::uint64_t, Connection> connections;
    // Numbers count up and are not reused, so a reply can't reach a later connection by mistake.
    std::uint64_t nextID = 1;
    auto lastCall = Clock::now();
    std::vector<pollfd> polls;
    std::vector<std::uint64_t> polled;
    for (;;) {
        auto now = Clock::now();
        // The limit runs from the last accepted caller, and an open connection or unfinished job
        // holds off the exit.
        if (idleLimit && connections.empty() && workers.idle() && now - lastCall > *idleLimit) return;

        // The listener and the eventfd always take the first two places, which is why polled[i]
        // belongs to polls[i + 2].
        polls.assign({{listener, POLLIN, 0}, {workers.wakeFd(), POLLIN, 0}});
        polled.clear();
        // Waking about once a second lets the idle limit be noticed even when no socket stirs.
        auto wakeAt = now + std::chrono::seconds(1);
        for (const auto& [id, c] : connections) {
            // There is nothing to read or send until the worker is done, and its old deadline must
            // not shorten the wait.
            if (c.phase == Connection::Phase::working) continue;
            polls.push_back({c.fd.get(),
                             static_cast<short>(c.phase == Connection::Phase::reading ? POLLIN : POLLOUT),
                             0});
            polled.push_back(id);
            wakeAt = std::min(wakeAt, c.deadline);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
        // The cast above cuts off fractions, so one millisecond is added: with 2.7 ms left the
        // wait is 3 ms, not 2, and poll() doesn't return just short of the deadline.
        if (::poll(polls.data(), polls.size(), static_cast<int>(std::max<long long>(wait, 0) + 1)) < 0 &&
            errno != EINTR) {
            logger().error("poll: {}", std::strerror(errno));
            return;
        }
        now = Clock::now();

        if (polls[1].revents != 0) {
            for (auto& [id, bytes] : workers.takeDone()) {
                auto found = connections.find(id);
                // This connection wasn't polled in this round, so its reply starts going out in
                // the next one.
                if (found != connections.end()) reply(found->second, std::move(bytes), now);
            }
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            // Hang-ups and errors show up here too; the read or write that follows runs into them
            // and closes the connection.
            if (polls[i + 2].revents == 0) continue;
            auto found = connections.find(polled[i]);
            if (found == connections.end()) continue;
            auto& c = found->second;
            bool keep =
                c.phase == Connection::Phase::reading ? readFrom(c, found->first, workers, now) : writeTo(c);
            // A reply set by the read goes out at once.
            if (keep && c.phase == Connection::Phase::writing && c.sent == 0) keep = writeTo(c);
            if (!keep) connections.erase(found);
        }
        for (auto it = connections.begin(); it != connections.end();) {
            // Checked after the reads and writes, so a request completed in this round is already
            // working and no longer counts as late.
            const bool late = it->second.phase != Connection::Phase::working && it->second.deadline <= now;
            it = late ? connections.erase(it) : std::next(it);
        }

        if (polls[0].revents == 0) continue;
        // Everyone waiting in the queue, so a flood is taken (and let go) as fast as it comes.
        for (;;) {
            ipc::Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd) {
                // These concern one interrupted call or one caller that gave up, so the next in
                // the queue is tried.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    logger().error("accept: {}", std::strerror(errno));
                break;
            }
            lastCall = now;
            // Only the user this agent runs for: the kernel's word, before a byte is read.
            try {
                // Leaving the loop body early destroys `fd`, which drops the caller; one whose
                // identity can't be found out is treated the same way.
                if (ipc::peerOf(fd.get()).uid != ::getuid()) continue;
            } catch (const std::exception&) {
                continue;
            }
            if (connections.size() >= maxConnections) {
                // The caller that has waited longest without a whole request makes room.
                auto oldest = connections.end();
                for (auto it = connections.begin(); it != connections.end(); ++it)
                    if (it->second.phase == Connection::Phase::reading &&
                        (oldest == connections.end() || it->second.opened < oldest->second.opened))
                        oldest = it;
                // All open connections are being answered, so the new caller is turned away
                // instead.
                if (oldest == connections.end()) continue;
                connections.erase(oldest);
            }
            Connection c;
            c.fd = std::move(fd);
            c.opened = now;
            // Fixed on arrival and not moved by incoming bytes, so a caller sending one byte at a
            // time still has five seconds in all.
            c.deadline = now + requestTime;
            connections.emplace(nextID++, std::move(c));
        }
    }
}

}  // namespace zarvo
