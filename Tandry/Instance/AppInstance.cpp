/*
 * Works out one socket path per user, hands a later start's arguments to whoever listens there,
 * and runs the listening end. socketPath() takes its folder from socketFolder(), which trusts only
 * what checkFolder() calls usable. handOver() connects, checks the listener's user, sends one
 * message and waits for "taken". InstanceServer::listen() takes the lock before it touches the
 * socket, then starts a thread that gives each connection to serve(), which replies before it runs
 * the handler. That thread uses the listener until stop() has joined it.
 */
#include "Tandry/Instance/AppInstance.hpp"

#include "Platform/Log/Log.hpp"
#include "Platform/Url/Url.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zarvo::instance {
namespace {

log::Logger& appLog() {
    return log::logger("App");
}

std::string uidText(std::uint32_t uid) {
    return std::to_string(uid);
}

}  // namespace

// lstat looks at a link itself, so a link to a folder gives notAFolder, as does any lstat error
// but ENOENT. The owner is tested before the mode: another user's 0755 folder gives otherOwner.
FolderCheck checkFolder(const std::filesystem::path& folder, std::uint32_t uid) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return errno == ENOENT ? FolderCheck::missing : FolderCheck::notAFolder;
    if (!S_ISDIR(st.st_mode)) return FolderCheck::notAFolder;
    if (st.st_uid != uid) return FolderCheck::otherOwner;
    // The mask covers the group and other bits: 0700 passes, while 0750 leaves 050 and fails.
    if ((st.st_mode & 077) != 0) return FolderCheck::openToOthers;
    return FolderCheck::usable;
}

std::filesystem::path socketFolder(const char* runtimeDir, std::uint32_t uid,
                                   const std::filesystem::path& temporary) {
    // A runtime folder that fails the check is no error; it only leads to the temporary one, where
    // a failed check throws.
    if (runtimeDir != nullptr && runtimeDir[0] == '/' && checkFolder(runtimeDir, uid) == FolderCheck::usable)
        return runtimeDir;
    const auto folder = temporary / ("tandry-" + uidText(uid));
    // EEXIST is normal from the second start on. The check below, not mkdir, decides whether the
    // folder may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw InstanceError("can't make " + folder.string() + ": " + std::strerror(errno));
    switch (checkFolder(folder, uid)) {
        case FolderCheck::usable:
            return folder;
        case FolderCheck::otherOwner:
            throw InstanceError(folder.string() +
                                " belongs to another user; remove it or set XDG_RUNTIME_DIR");
        case FolderCheck::openToOthers:
            throw InstanceError(folder.string() + " is open to other users; make it 0700 or remove it");
        // The folder can be missing here only if it went away after mkdir, so it shares the last
        // message.
        case FolderCheck::missing:
        case FolderCheck::notAFolder:
            break;
    }
    throw InstanceError(folder.string() + " is not a folder; remove it or set XDG_RUNTIME_DIR");
}

std::filesystem::path socketPath() {
    const auto uid = static_cast<std::uint32_t>(::getuid());
    std::error_code ec;
    auto temporary = std::filesystem::temp_directory_path(ec);
    if (ec) temporary = "/tmp";
    // For uid 1000 with no usable runtime folder and /tmp as temporary:
    // /tmp/tandry-1000/tandry-1000.sock.
    return socketFolder(std::getenv("XDG_RUNTIME_DIR"), uid, temporary) /
           ("tandry-" + uidText(uid) + ".sock");
}

json::Json handOverMessage(const std::vector<std::string>& arguments) {
    return {{"arguments", arguments}};
}

std::vector<std::string> argumentsOf(const json::Json& message) {
    return json::Object(message).stringArray("arguments");
}

// Text that does not parse as a URL gives false, so ordinary paths can be passed in.
bool isSignInReturn(std::string_view argument) {
    const auto url = Url::parse(argument);
    return url && url->scheme == "zarvo" && url->host == "auth";
}

bool handOver(const std::filesystem::path& socket, const std::vector<std::string>& arguments,
              std::chrono::milliseconds limit) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for the closing zero, which address{} has already set: where sun_path
    // has 108 bytes, a path of 107 fits.
    if (socket.native().size() >= sizeof address.sun_path)
        throw InstanceError("the app's socket path is too long: " + socket.string());
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    ipc::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw InstanceError(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // No socket file, or a file that nobody listens on any more: both mean no app is running,
        // so the caller gets false, not an exception.
        if (errno == ENOENT || errno == ECONNREFUSED) return false;
        throw InstanceError("can't reach the app at " + socket.string() + ": " + std::strerror(errno));
    }
    // Nothing is sent before the kernel says who listens.
    ipc::Peer peer;
    try {
        peer = ipc::peerOf(fd.get());
    } catch (const std::system_error& e) {
        throw InstanceError(std::string("can't tell who listens at the app's socket: ") + e.what());
    }
    if (peer.uid != ::getuid())
        throw InstanceError(socket.string() + " is another user's (uid " + uidText(peer.uid) + ")");
    try {
        // The limit is given to the send and to the receive separately, so the two together may
        // take longer than it.
        ipc::send(fd.get(), handOverMessage(arguments), limit);
        const auto reply = ipc::receive(fd.get(), limit);
        const auto taken = reply.find("taken");
        // The "error" reply of serve() has no "taken" and ends here.
        if (taken == reply.end() || *taken != true)
            throw InstanceError("the running app refused the arguments");
    } catch (const ipc::IpcError& e) {
        throw InstanceError(std::string("the running app did not take the arguments: ") + e.what());
    }
    return true;
}

std::unique_ptr<InstanceServer> InstanceServer::listen(const std::filesystem::path& socket,
                                                       Handler onArguments,
                                                       std::chrono::milliseconds requestLimit) {
    // The lock, not the socket file, says which start is the app: a start that finds a stale
    // socket may replace it only while no other start holds the lock.
    const auto lockPath = socket.string() + ".lock";
    ipc::Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) throw InstanceError("can't open " + lockPath + ": " + std::strerror(errno));
    // LOCK_NB makes a second start return null at once. The kernel drops the lock when its
    // holder's descriptor closes, even after a crash, so a leftover lock file blocks nobody.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return nullptr;
        throw InstanceError("can't lock " + lockPath + ": " + std::strerror(errno));
    }
    // Must stay after the lock: otherwise this start could replace the socket of a running app.
    auto listener = ipc::listenAt(socket, 0600);
    // Lets stop() end the thread's poll, which has no timeout.
    ipc::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) throw std::system_error(errno, std::generic_category(), "eventfd");
    return std::unique_ptr<InstanceServer>(new InstanceServer(
        std::move(lock), std::move(listener), std::move(wake), std::move(onArguments), requestLimit));
}

InstanceServer::InstanceServer(ipc::Fd lock, ipc::Fd listener, ipc::Fd wake, Handler onArguments,
                               std::chrono::milliseconds requestLimit)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      onArguments_(std::move(onArguments)),
      requestLimit_(requestLimit) {
    // Started in the constructor's body, once the members that the thread reads are set.
    thread_ = std::jthread([this] {
        for (;;) {
            pollfd polls[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(polls, 2, -1) < 0) {
                if (errno == EINTR) continue;
                appLog().error("instance socket: poll: {}", std::strerror(errno));
                return;
            }
            // Tested before the listener, so a connection still waiting at stop() is not accepted.
            if (polls[1].revents != 0) return;
            const int connection = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) serve(connection);
        }
    });
}

InstanceServer::~InstanceServer() {
    stop();
}

// Closes the listener but keeps the lock: until the object is destroyed, another start's listen()
// still returns null.
void InstanceServer::stop() {
    // Lets the destructor run after an explicit stop().
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    // The join comes before the listener is replaced, because the thread polls and accepts on it.
    thread_.join();
    // Later starts are refused at once instead of waiting in the queue of an app that quits.
    listener_ = ipc::Fd();
}

void InstanceServer::serve(int connection) {
    // Takes ownership first, so each early return closes the connection.
    ipc::Fd owned(connection);
    try {
        if (ipc::peerOf(connection).uid != ::getuid()) {
            appLog().error("instance socket: refused a caller of another user");
            return;
        }
    } catch (const std::exception& e) {
        appLog().error("instance socket: {}", e.what());
        return;
    }
    std::vector<std::string> arguments;
    try {
        arguments = argumentsOf(ipc::receive(connection, requestLimit_));
    } catch (const std::exception& e) {
        appLog().error("instance socket: a hand-over was not understood: {}", e.what());
        // A failed error reply is swallowed: an exception that left serve() would leave the thread
        // function too and end the process.
        try {
            ipc::send(connection, {{"error", "not a hand-over"}}, requestLimit_);
        } catch (const std::exception&) {
        }
        return;
    }
    try {
        ipc::send(connection, {{"taken", true}}, requestLimit_);
    } catch (const std::exception&) {
        // The caller went; what it sent still counts.
    }
    // The caller is let go before the handler runs, however long that takes. So "taken" means
    // received, not acted on. The handler must not throw, since nothing above it on this thread
    // catches.
    owned = ipc::Fd();
    onArguments_(std::move(arguments));
}

}  // namespace zarvo::instance
