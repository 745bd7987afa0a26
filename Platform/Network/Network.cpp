/*
 * Finds the interfaces that carry the machine's default routes, watches them for changes, and
 * times TCP connections to a host. A path is built by dumping the kernel's routes over netlink,
 * sorting them by metric, classifying each interface from sysfs and asking NetworkManager whether
 * the connection is metered. The monitor rebuilds that whole path on its own thread whenever the
 * kernel announces a link, address or route change, instead of applying the change itself. The
 * connection timer is independent of this and spends one time limit on both the name lookup and
 * the connection attempts.
 */
#include "Platform/Network/Network.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Log/Log.hpp"

#include <gio/gio.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace zarvo::network {

std::string_view kindText(InterfaceKind kind) {
    switch (kind) {
        case InterfaceKind::wifi:
            return "wifi";
        case InterfaceKind::cellular:
            return "cellular";
        case InterfaceKind::wiredEthernet:
            return "wiredEthernet";
        case InterfaceKind::loopback:
            return "loopback";
        case InterfaceKind::other:
            return "other";
    }
    return "other";
}

bool Path::uses(InterfaceKind kind) const {
    return std::any_of(interfaces.begin(), interfaces.end(),
                       [kind](const Interface& i) { return i.kind == kind; });
}

// Goes from the most specific sign to the least: wireless directories, then the device type in
// uevent, then the hardware type number. Whatever matches none of them, including a name with no
// sysfs entry, counts as wired Ethernet; "other" is returned only for a name that isSafeName
// rejects.
InterfaceKind interfaceKind(const std::string& name, const std::string& sysRoot) {
    // The name becomes a path component below, so it is checked before it is joined to the root.
    if (!files::isSafeName(name)) return InterfaceKind::other;
    const std::filesystem::path dir = std::filesystem::path(sysRoot) / name;
    std::error_code ec;
    if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec))
        return InterfaceKind::wifi;
    if (auto uevent = files::tryReadFile(dir / "uevent", 65536)) {
        std::size_t at = 0;
        // Compares whole lines, and the last one needs no newline. With "A=1\nDEVTYPE=wwan" the
        // first line is 0 to 3, the next starts at 4 and runs to the end at 16, giving cellular.
        while (at < uevent->size()) {
            std::size_t end = uevent->find('\n', at);
            if (end == std::string::npos) end = uevent->size();
            std::string_view line(uevent->data() + at, end - at);
            if (line == "DEVTYPE=wwan") return InterfaceKind::cellular;
            if (line == "DEVTYPE=wlan") return InterfaceKind::wifi;
            at = end + 1;
        }
    }
    if (auto type = files::tryReadFile(dir / "type", 64)) {
        if (std::atoi(type->c_str()) == 772) return InterfaceKind::loopback;  // ARPHRD_LOOPBACK
    }
    return InterfaceKind::wiredEthernet;
}

namespace {

struct DefaultRoute {
    // Zero means the kernel sent no such attribute: a route without an interface index is dropped,
    // and one without a metric sorts first.
    int ifindex = 0;
    std::uint32_t metric = 0;
};

// Dumps the routing table and keeps the usable default routes.
std::vector<DefaultRoute> defaultRoutes() {
    std::vector<DefaultRoute> out;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return out;
    struct {
        nlmsghdr header;
        rtmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // Unspecified family asks for IPv4 and IPv6 routes in one dump, so one interface may appear
    // twice.
    request.message.rtm_family = AF_UNSPEC;
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
        ::close(fd);
        return out;
    }
    std::vector<char> buffer(65536);
    bool done = false;
    // A dump can span several datagrams, so reading goes on until the kernel marks the end or
    // reports an error. If receiving fails, the routes gathered so far are still returned.
    while (!done) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_type != RTM_NEWROUTE) continue;
            auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
            // A destination prefix of length zero is what makes a route a default route.
            if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
            if (rt->rtm_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) continue;
            // The header field holds only 8 bits; the RTA_TABLE attribute, when present, carries
            // the full table number and overrides it.
            std::uint32_t table = rt->rtm_table;
            DefaultRoute route;
            int attrLen = static_cast<int>(RTM_PAYLOAD(h));
            for (auto* a = RTM_RTA(rt); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
                if (a->rta_type == RTA_OIF) std::memcpy(&route.ifindex, RTA_DATA(a), sizeof(int));
                if (a->rta_type == RTA_PRIORITY)
                    std::memcpy(&route.metric, RTA_DATA(a), sizeof(std::uint32_t));
                if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), sizeof(std::uint32_t));
            }
            if (table != RT_TABLE_MAIN || route.ifindex == 0) continue;
            out.push_back(route);
        }
    }
    ::close(fd);
    // The lowest metric comes first: 100 goes before 600. Being stable, the sort leaves equal
    // metrics in the kernel's order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.metric < b.metric; });
    return out;
}

// NetworkManager's metered flag over the system bus, when NetworkManager runs; else false.
bool meteredByNetworkManager() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    bool metered = false;
    // Asking for the name's owner first keeps the property call below from starting NetworkManager
    // through bus activation. Each of the two calls waits at most 500 ms, and a failed one leaves
    // the answer false.
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.NetworkManager"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        500, nullptr, nullptr);
    gboolean running = FALSE;
    if (owner) {
        g_variant_get(owner, "(b)", &running);
        g_variant_unref(owner);
    }
    if (running) {
        GVariant* value = g_dbus_connection_call_sync(
            bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.NetworkManager", "Metered"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr);
        if (value) {
            GVariant* inner = nullptr;
            g_variant_get(value, "(v)", &inner);
            if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
                const guint32 m = g_variant_get_uint32(inner);
                metered = m == 1 || m == 3;  // yes, guess-yes
            }
            if (inner) g_variant_unref(inner);
            g_variant_unref(value);
        }
    }
    g_object_unref(bus);
    return metered;
}

// One background thread does the watching and also calls the handler. cancel() joins that thread,
// so it must not be called from inside the handler.
class NetlinkPathMonitor final : public PathMonitor {
  public:
    ~NetlinkPathMonitor() override { cancel(); }

    void start(Handler handler) override {
        std::lock_guard guard(lock_);
        if (thread_.joinable()) return;
        // Made before the thread, which polls it from its first wait.
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ =
            std::jthread([this, handler = std::move(handler)](std::stop_token stop) { run(handler, stop); });
    }

    void cancel() override {
        // Moving the thread out under the lock lets the join happen without holding it, and makes
        // a repeated cancel return early.
        std::jthread thread;
        {
            std::lock_guard guard(lock_);
            thread = std::move(thread_);
        }
        if (!thread.joinable()) return;
        thread.request_stop();
        // A stop request alone does not interrupt poll, which waits without a timeout; this write
        // wakes it. The descriptor is closed only after the join, because the thread still polls
        // it until then.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof one);
        thread.join();
        ::close(wake_);
        wake_ = -1;
    }

  private:
    void run(const Handler& handler, std::stop_token stop) {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd >= 0) {
            sockaddr_nl address{};
            address.nl_family = AF_NETLINK;
            address.nl_groups =
                RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                log::logger("Network").notice("Couldn't watch the network: {}", std::strerror(errno));
        }
        // The first report comes after subscribing, so a change made while the path is being read
        // is queued and leads to another report. Without a socket this is the only report and the
        // thread ends.
        handler(currentPath());
        std::vector<char> buffer(65536);
        while (!stop.stop_requested() && fd >= 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (stop.stop_requested() || (fds[1].revents & POLLIN)) break;
            bool any = false;
            // Empties the non-blocking socket before reading the path, so a burst of events costs
            // one report. The path is not compared with the last one, so a handler may get the
            // same path twice.
            for (;;) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    any = true;
                    continue;
                }
                if (n < 0 && errno == ENOBUFS) {  // events were lost: read the path afresh anyway
                    any = true;
                    continue;
                }
                break;
            }
            if (any && !stop.stop_requested()) handler(currentPath());
        }
        if (fd >= 0) ::close(fd);
    }

    std::mutex lock_;
    std::jthread thread_;
    int wake_ = -1;
};

}  // namespace

// Lists interfaces in order of preference, each once: default routes on eth0 (100), wlan0 (600)
// and eth0 (1024) give eth0, wlan0. With no default route the path is unsatisfied.
Path currentPath() {
    Path path;
    for (const auto& route : defaultRoutes()) {
        char name[IF_NAMESIZE] = {};
        // The interface may have vanished since the routes were dumped.
        if (!::if_indextoname(static_cast<unsigned>(route.ifindex), name)) continue;
        Interface i{name, interfaceKind(name)};
        if (std::find(path.interfaces.begin(), path.interfaces.end(), i) == path.interfaces.end())
            path.interfaces.push_back(i);
    }
    path.satisfied = !path.interfaces.empty();
    // Without a route the bus is not asked at all, which spares an offline caller the wait.
    path.expensive = path.satisfied && meteredByNetworkManager();
    path.constrained = false;
    return path;
}

std::unique_ptr<PathMonitor> makePathMonitor() {
    return std::make_unique<NetlinkPathMonitor>();
}

namespace {

// The answer of a name lookup that may outlive its asker.
struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    addrinfo* result = nullptr;
    bool abandoned = false;
    // Both the lookup thread and connectTime hold this through a shared pointer, so the address
    // list is freed by whichever lets go last.
    ~Lookup() {
        if (result) ::freeaddrinfo(result);
    }
};

}  // namespace

// Returns seconds from before the name lookup to the first successful connection, or none on
// failure, timeout or stop. The limit covers everything: if the lookup takes 300 ms of 2000, about
// 1700 ms remain for all addresses together, tried one after another.
std::optional<double> connectTime(const std::string& host, int port, std::chrono::milliseconds limit,
                                  std::stop_token stop) {
    const auto start = BootClock::now();
    const auto deadline = start + limit;
    // The lookup runs on a thread of its own, so a slow resolver never holds the answer past the limit.
    auto lookup = std::make_shared<Lookup>();
    // Captures copies only, because the detached thread may still be resolving after the caller
    // has returned.
    std::thread([lookup, host, service = std::to_string(port)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) result = nullptr;
        std::lock_guard guard(lookup->lock);
        lookup->result = result;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    addrinfo* first = nullptr;
    {
        std::unique_lock guard(lookup->lock);
        // Waits in slices of at most 50 ms, since a stop request does not signal the condition
        // variable. The loop rechecks the flag, so a spurious wake does no harm.
        while (!lookup->finished) {
            if (stop.stop_requested()) return std::nullopt;
            const auto left = deadline - BootClock::now();
            if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
            lookup->done.wait_for(guard,
                                  std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50)));
        }
        first = lookup->result;
    }
    // The list can be read without the lock: the lookup thread leaves it alone once finished is
    // set, and the local shared pointer keeps it alive. A failed lookup gives a null list and the
    // loop is skipped.
    for (addrinfo* a = first; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc == 0) {
            ::close(fd);
            return std::chrono::duration<double>(BootClock::now() - start).count();
        }
        if (errno != EINPROGRESS) {
            ::close(fd);
            continue;
        }
        for (;;) {
            if (stop.stop_requested()) {
                ::close(fd);
                return std::nullopt;
            }
            // The cast drops fractions, so with 0.7 ms left the count is 0 and the attempt ends as
            // timed out.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BootClock::now());
            if (left.count() <= 0) {
                ::close(fd);
                return std::nullopt;
            }
            pollfd p{fd, POLLOUT, 0};
            // With 1200 ms left this waits 50, with 30 left it waits 30, so both a stop and the
            // deadline are noticed promptly.
            rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
            if (rc < 0 && errno != EINTR) break;
            if (rc <= 0) continue;
            // A writable socket only means the attempt has ended; SO_ERROR tells whether it
            // connected or, for example, was refused.
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            ::close(fd);
            if (error == 0) return std::chrono::duration<double>(BootClock::now() - start).count();
            // Jumps past the close after the loop, as this descriptor is already closed and its
            // number may have been reused.
            goto next;
        }
        ::close(fd);
    next:;
    }
    return std::nullopt;
}

}  // namespace zarvo::network
