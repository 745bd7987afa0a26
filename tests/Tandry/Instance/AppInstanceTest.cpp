// The single app's socket: where it may live, which URLs go on, and both ends over a real socket,
// with another user (a forked child that drops to "nobody") at the other end.

#include "Tandry/Instance/AppInstance.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

using namespace zarvo;
using namespace zarvo::instance;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Serves as both user and group id: the owner of folders that belong to someone else, and the
// identity a forked child drops to.
constexpr std::uint32_t nobody = 65534;

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/app-instance-XXXXXX";
        // mkdtemp fills in the X's in place, so the pattern must be a writable array. It creates
        // the folder with mode 0700; the chmod after it lets the "nobody" child pass through.
        path_ = ::mkdtemp(pattern);
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        // With an error code, remove_all reports a failed removal without throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The mode is set by a separate chmod because the one given at creation is cut by the umask. A
// failed chown marks the test as failed but still returns the path, so the caller runs on.
fs::path folderWith(const fs::path& path, unsigned mode, std::uint32_t owner = ::getuid()) {
    fs::create_directory(path);
    ::chmod(path.c_str(), mode);
    if (::chown(path.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << path;
    return path;
}

// Runs `body` in a child that is user "nobody"; its exit status.
template <class F>
pid_t asNobody(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups go first and the user id last: once setuid has given up root, the process may no
        // longer change its groups. Status 90 sets a failed drop apart from the small codes the
        // bodies return. Leaving by _exit skips destructors, so the child does not delete the
        // parent's TempDir.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(90);
        ::_exit(body());
    }
    return pid;
}

int exitStatus(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which no expected status matches.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a server handed on, waited for by condition.
struct Taken {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> all;

    InstanceServer::Handler handler() {
        // The handler keeps a pointer to this object, so a Taken must outlive its server; the
        // tests declare it first, so it is destroyed last.
        return [this](std::vector<std::string> arguments) {
            std::lock_guard lock(mutex);
            all.push_back(std::move(arguments));
            changed.notify_all();
        };
    }
    std::vector<std::vector<std::string>> waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        // After 30 s the wait gives up and whatever has arrived is returned, so a lost message
        // shows as a failed comparison and not as a hang.
        changed.wait_for(lock, 30s, [&] { return all.size() >= count; });
        return all;
    }
};

int connectTo(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated even when it
    // fills the field.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(AppInstanceTest, TheSocketFolderMustBeTheUsersAloneAndNoLink) {
    TempDir dir;
    const auto me = static_cast<std::uint32_t>(::getuid());
    ASSERT_EQ(me, 0u) << "the owner cases need root";
    fs::create_directory(dir / "real");
    ::chmod((dir / "real").c_str(), 0700);
    // The link's target is a private 0700 folder of the right owner, so it is the link itself that
    // must be turned down.
    fs::create_directory_symlink(dir / "real", dir / "link");
    std::fclose(std::fopen((dir / "file").c_str(), "w"));
    // Building the table also creates the folders. Each refused one differs from the usable one in
    // a single respect: one extra permission for group or others, the owner, or the kind of entry.
    // The sticky bit in 01777 does not make up for open write access.
    const struct {
        fs::path folder;
        FolderCheck expected;
    } cases[] = {
        {folderWith(dir / "private", 0700), FolderCheck::usable},
        {folderWith(dir / "group-read", 0750), FolderCheck::openToOthers},
        {folderWith(dir / "others-enter", 0701), FolderCheck::openToOthers},
        {folderWith(dir / "sticky-open", 01777), FolderCheck::openToOthers},
        {folderWith(dir / "someone-elses", 0700, nobody), FolderCheck::otherOwner},
        {dir / "link", FolderCheck::notAFolder},
        {dir / "file", FolderCheck::notAFolder},
        {dir / "missing", FolderCheck::missing},
    };
    for (const auto& c : cases) EXPECT_EQ(checkFolder(c.folder, me), c.expected) << c.folder;
}

TEST(AppInstanceTest, WithoutAUsableRuntimeFolderAPrivateOneIsMadeOrRefused) {
    TempDir dir;
    const auto me = static_cast<std::uint32_t>(::getuid());
    const auto runtime = folderWith(dir / "run", 0700);
    const auto own = "tandry-" + std::to_string(me);
    folderWith(dir / "a", 01777);

    EXPECT_EQ(socketFolder(runtime.c_str(), me, dir / "a"), runtime);
    // A relative, missing or shared runtime folder is passed over for a private one.
    for (const std::string& bad :
         {std::string("run"), (dir / "nowhere").string(), folderWith(dir / "shared", 0755).string()}) {
        // Hashing gives a name without slashes and a fresh parent for each case, so the private
        // folder has to be made anew every time.
        const auto tmp = folderWith(dir / ("tmp-" + std::to_string(std::hash<std::string>()(bad))), 01777);
        EXPECT_EQ(socketFolder(bad.c_str(), me, tmp), tmp / own) << bad;
        // lstat does not follow links, so a link to a folder would fail the directory check.
        struct stat st {};
        ASSERT_EQ(::lstat((tmp / own).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(socketFolder(nullptr, me, dir / "a"), dir / "a" / own) << "a folder of its own, made once";
    EXPECT_EQ(socketFolder(nullptr, me, dir / "a"), dir / "a" / own) << "and used again";

    // What another user (or a careless one) left at the place is refused, never used.
    const auto taken = folderWith(dir / "taken", 01777);
    // The mode is right and the owner wrong; the next case turns that round, and the last links to
    // a folder accepted above when named directly.
    folderWith(taken / own, 0700, nobody);
    EXPECT_THROW(socketFolder(nullptr, me, taken), InstanceError);
    const auto wide = folderWith(dir / "wide", 01777);
    folderWith(wide / own, 0777);
    EXPECT_THROW(socketFolder(nullptr, me, wide), InstanceError);
    const auto linked = folderWith(dir / "linked", 01777);
    fs::create_directory_symlink(runtime, linked / own);
    EXPECT_THROW(socketFolder(nullptr, me, linked), InstanceError);
}

TEST(AppInstanceTest, OnlyTheSignInReturnGoesOnToTheApp) {
    // The scheme matches in either case but "auth" only in lower case. A line break or space
    // anywhere refuses the whole argument, even after a valid beginning.
    const struct {
        const char* argument;
        bool taken;
    } cases[] = {
        {"zarvo://auth?state=abc&code=def", true},
        {"zarvo://auth?code=def&state=abc", true},
        {"ZARVO://auth?state=abc&code=def", true},
        {"zarvo://auth", true},  // the model says what is missing
        {"zarvo://AUTH?state=abc&code=def", false},
        {"zarvo://x", false},
        {"zarvo://x\n--sign-in", false},
        {"zarvo://auth?state=abc&code=def\n--sign-out", false},
        {"zarvo://auth?state=abc&code=d ef", false},
        {"zarvo:auth?state=abc", false},
        {"https://auth?state=abc&code=def", false},
        {"--sign-in", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSignInReturn(c.argument), c.taken) << c.argument;
}

TEST(AppInstanceTest, ArgumentsArriveWholeAndOneAppHoldsTheSocket) {
    TempDir dir;
    const auto socket = folderWith(dir / "run", 0700) / "app.sock";
    Taken taken;
    auto server = InstanceServer::listen(socket, taken.handler());
    ASSERT_TRUE(server);
    EXPECT_FALSE(InstanceServer::listen(socket, [](auto) {})) << "a second start must hand over";

    // Line breaks, an empty string and option-like text inside an argument would come apart or
    // vanish if arguments were joined by newlines.
    const std::vector<std::string> odd = {"zarvo://x\n--sign-in", "", "--add", "/a\r\nb", "\n--quit\n"};
    ASSERT_TRUE(handOver(socket, odd, 10s));
    // A message that is no hand-over is answered and taken nowhere.
    const int fd = connectTo(socket);
    ASSERT_GE(fd, 0);
    // Here "arguments" is a plain string and not a list, so the message is sent over a raw
    // connection.
    ipc::send(fd, {{"arguments", "--quit"}}, 10s);
    EXPECT_TRUE(ipc::receive(fd, 10s).contains("error"));
    ::close(fd);
    ASSERT_TRUE(handOver(socket, {"--settings"}, 10s));
    // Exactly these two entries, in order: the refused "--quit" left no trace, and the server went
    // on serving after it.
    EXPECT_EQ(taken.waitFor(2), (std::vector<std::vector<std::string>>{odd, {"--settings"}}));

    server.reset();
    EXPECT_FALSE(handOver(socket, {"--settings"}, 10s)) << "nobody listens after the app";
    EXPECT_TRUE(InstanceServer::listen(socket, [](auto) {})) << "the next start takes the stale socket";
}

TEST(AppInstanceTest, ACallerOfAnotherUserIsClosedUnread) {
    TempDir dir;
    // The socket sits directly in the 0755 folder; inside a 0700 one, the other user would be
    // stopped before reaching the server's own check.
    const auto socket = dir / "app.sock";
    Taken taken;
    auto server = InstanceServer::listen(socket, taken.handler());
    ASSERT_TRUE(server);
    ::chmod(socket.c_str(), 0666);  // reachable, as a socket in a shared place would be
    // Exit status 0 means closed without an answer, 1 answered, 2 no connection, 3 some other
    // error.
    const pid_t other = asNobody([&] {
        const int fd = connectTo(socket);
        if (fd < 0) return 2;
        try {
            ipc::send(fd, handOverMessage({"--quit"}), 10s);
            ipc::receive(fd, 10s);
            return 1;  // answered: taken
        } catch (const ipc::IpcError& e) {
            return e.kind() == ipc::IpcError::Kind::unreachable ? 0 : 3;
        }
    });
    EXPECT_EQ(exitStatus(other), 0);
    ASSERT_TRUE(handOver(socket, {"--settings"}, 10s));
    EXPECT_EQ(taken.waitFor(1), (std::vector<std::vector<std::string>>{{"--settings"}}));
}

TEST(AppInstanceTest, NothingIsHandedToAListenerOfAnotherUser) {
    TempDir dir;
    const auto shared = folderWith(dir / "shared", 01777);
    const auto socket = shared / "app.sock";
    // The first pipe tells the parent that the child is listening, the second carries back the
    // number of bytes it received.
    int ready[2];
    int told[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(told), 0);
    const pid_t other = asNobody([&] {
        ipc::Fd listener;
        try {
            listener = ipc::listenAt(socket, 0777);
        } catch (const std::exception&) {
            return 2;
        }
        (void)!::write(ready[1], "r", 1);
        auto connection = ipc::acceptOne(listener.get(), 30s);
        if (!connection) return 3;
        // Everything the caller sends, until it closes.
        std::size_t received = 0;
        char buffer[256];
        for (;;) {
            pollfd p{connection->get(), POLLIN, 0};
            // The count ends when the caller closes, or after 30 s of silence.
            if (::poll(&p, 1, 30'000) <= 0) break;
            const ssize_t n = ::recv(connection->get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
        (void)!::write(told[1], &received, sizeof received);
        return 0;
    });
    ::close(ready[1]);
    ::close(told[1]);
    char byte = 0;
    // Blocks until the child listens. The parent has closed its own write end, so a child that
    // exits early gives end of file and a failed assertion, not a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // A foreign listener is an exception, unlike the plain false returned when nobody listens.
    EXPECT_THROW(handOver(socket, {"zarvo://auth?state=s&code=secret"}, 10s), InstanceError);
    // Starts at 1 so that a failed read cannot pass for zero bytes received.
    std::size_t received = 1;
    EXPECT_EQ(::read(told[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(exitStatus(other), 0);
    ::close(ready[0]);
    ::close(told[0]);
}
