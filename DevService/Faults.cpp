/*
 * Turns JSON into validated fault rules, keeps them in a mutex-guarded list, and hands them out
 * one use at a time to calls whose method and path match. A rule enters through fromJson, which
 * throws on bad input, and add appends it. take then scans the list in insertion order with
 * wildcardMatch and uses up one count of the first rule that fits. Separately, dropConnection
 * finds an open socket of this process by its two port numbers and shuts it down.
 */
#include "DevService/Faults.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace zarvo::devservice {

namespace {

const char* actionName(Fault::Action a) {
    switch (a) {
        case Fault::Action::status:
            return "status";
        case Fault::Action::stall:
            return "stall";
        case Fault::Action::drop:
            return "drop";
        case Fault::Action::expire:
            return "expire";
        case Fault::Action::lose:
            return "lose";
    }
    // Reached only for a value outside the enumerators, since each case returns.
    return "status";
}

// Gives the port in host byte order, so it compares directly with plain integers. Other address
// families, such as Unix sockets, give -1, which no real port equals.
int portOf(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return -1;
}

}  // namespace

Fault Fault::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) throw std::invalid_argument("a fault is a JSON object");
    Fault f;
    // An absent key and an explicit null both leave the field's default in place; only a value of
    // the wrong type throws.
    auto text = [&](const char* key, std::string& out) {
        if (auto it = j.find(key); it != j.end() && !it->is_null()) {
            if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
            out = it->get<std::string>();
        }
    };
    auto number = [&](const char* key, auto& out) {
        if (auto it = j.find(key); it != j.end() && !it->is_null()) {
            if (!it->is_number_integer())
                throw std::invalid_argument(std::string(key) + " must be a whole number");
            // decltype(out) is a reference type here, so the reference has to come off before get
            // can be asked for a value.
            out = it->get<std::remove_reference_t<decltype(out)>>();
        }
    };
    text("method", f.method);
    text("path", f.path);
    if (f.path.empty() || f.path[0] != '/') throw std::invalid_argument("path must start with /");
    std::string action = "status";
    text("action", action);
    if (action == "status")
        f.action = Action::status;
    else if (action == "stall")
        f.action = Action::stall;
    else if (action == "drop")
        f.action = Action::drop;
    else if (action == "expire")
        f.action = Action::expire;
    else if (action == "lose")
        f.action = Action::lose;
    else
        throw std::invalid_argument("action must be status, stall, drop, expire or lose");
    number("status", f.status);
    // Checked whatever the action is, so a stall or drop rule with status 99 is refused too.
    if (f.status < 100 || f.status > 599) throw std::invalid_argument("status must be an HTTP status");
    text("error", f.error);
    text("message", f.message);
    number("stallMs", f.stallMs);
    number("afterBytes", f.afterBytes);
    number("count", f.count);
    // take counts down before it tests for zero, so a rule must start with at least one use.
    if (f.count < 1) throw std::invalid_argument("count must be at least 1");
    if (f.stallMs < 0 || f.stallMs > 600000) throw std::invalid_argument("stallMs must be 0 to 600000");
    if (f.afterBytes < 0) throw std::invalid_argument("afterBytes must not be negative");
    return f;
}

nlohmann::json Fault::toJson() const {
    return {
        {"method", method}, {"path", path},       {"action", actionName(action)}, {"status", status},
        {"error", error},   {"message", message}, {"stallMs", stallMs},           {"afterBytes", afterBytes},
        {"count", count}};
}

void Faults::add(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void Faults::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<Fault> Faults::list() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

// With count 2, the first matching call leaves the rule at 1 and the second erases it. An empty
// method in the rule matches every method.
std::optional<Fault> Faults::take(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->method.empty() && it->method != method) continue;
        if (!wildcardMatch(it->path, path)) continue;
        // Copied before the erase, which invalidates the iterator. The caller's copy stands for a
        // single use, hence its count of 1.
        Fault taken = *it;
        if (--it->count <= 0) faults_.erase(it);
        taken.count = 1;
        return taken;
    }
    return std::nullopt;
}

// Greedy match with backtracking to the latest star only. For "/a*c" and "/abcbc", the star first
// takes "b" and "c" matches, but text remains, so it grows to "bcb" and the last "c" ends the
// match. A star may also match nothing, and it crosses slashes.
bool wildcardMatch(const std::string& pattern, const std::string& text) {
    std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so a star in the pattern stays a wildcard even
        // when the text has a star at that place.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            // Let the star take one more character and retry the rest of the pattern after it.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern left over after trailing stars means the text was too short: "/ab" does not match
    // "/a".
    return p == pattern.size();
}

void dropConnection(int localPort, int remotePort) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    int self = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        // Skips the standard streams and the descriptor of this listing. The entries "." and ".."
        // go too, as atoi gives 0 for them.
        if (fd <= 2 || fd == self) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
        // Fails for a socket without a peer, so listening sockets are passed over.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
        // Only ports are compared, not addresses. The descriptor is shut down but not closed here,
        // so its number stays taken until its owner closes it.
        if (portOf(local) == localPort && portOf(peer) == remotePort) {
            linger lg{1, 0};  // reset rather than a polite close
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    ::closedir(dir);
}

}  // namespace zarvo::devservice
