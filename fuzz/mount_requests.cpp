// The mount helper's requests as any local user can send them: the input is the bytes a caller
// writes on the helper's socket. They go through the frame reader, then the request is read as
// the helper reads it and answered as far as that goes without acting (mounts and restarts for a
// user are read, not performed). Nothing crashes, a bad frame is refused with the IPC error, and
// every reply goes back as one frame the caller reads.

#include "FuzzSupport.hpp"
#include "Platform/Ipc/Ipc.hpp"
#include "ZarvoMountHelper/Helper.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace zarvo;
using namespace std::chrono_literals;

namespace {

Helper& helper() {
    static Helper* made = [] {
        HelperSettings settings;
        settings.mountPoint = fuzz::scratch() / "mnt" / "Tandry";
        settings.fileSystemProgram = fuzz::scratch() / "no-such-drive";
        settings.allowedPrograms = {settings.fileSystemProgram};
        return new Helper(settings, "/proc/self/exe");
    }();
    return *made;
}

// Writes the caller's bytes and ends its side, unless the helper stopped reading first.
void writeAll(int fd, std::string_view bytes, const std::atomic<bool>& stop) {
    std::size_t done = 0;
    while (done < bytes.size() && !stop.load()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Helper& h = helper();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fuzz::fail("no socket pair");
    ipc::Fd helperEnd(pair[0]);
    ipc::Fd callerEnd(pair[1]);
    // What fits in the socket's buffer goes at once; a thread writes the rest while the helper reads.
    std::string_view bytes = fuzz::text(data, size);
    const ssize_t first =
        bytes.empty() ? 0 : ::send(callerEnd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (first > 0) bytes.remove_prefix(static_cast<std::size_t>(first));
    std::atomic<bool> stop{false};
    std::thread writer;
    if (bytes.empty())
        ::shutdown(callerEnd.get(), SHUT_WR);
    else
        writer = std::thread(writeAll, callerEnd.get(), bytes, std::cref(stop));

    std::optional<json::Json> request;
    try {
        request = ipc::receive(helperEnd.get(), 5s);
    } catch (const ipc::IpcError&) {
    }
    stop.store(true);
    if (writer.joinable()) writer.join();
    if (!request) return 0;
    if (!request->is_object()) fuzz::fail("the frame reader let through a request that is not an object");

    // Root, or a user: the kernel's identity, never the request's.
    const ipc::Peer peer{static_cast<int>(::getpid()), size % 2 == 0 ? 0u : 1000u,
                         size % 2 == 0 ? 0u : 1000u};
    const Helper::Request asked = Helper::read(peer, *request);
    using Op = Helper::Request::Op;
    if (asked.op != Op::mount && (asked.uid != 0 || asked.gid != 0))
        fuzz::fail("ids read for another operation");
    const bool acts = peer.uid != 0 && (asked.op == Op::mount || asked.op == Op::restart);
    const json::Json reply = acts ? json::Json{{"error", nullptr}} : h.handle(peer, *request);

    ipc::send(helperEnd.get(), reply, 5s);
    if (ipc::receive(callerEnd.get(), 5s) != reply) fuzz::fail("the caller reads another reply");
    return 0;
}
