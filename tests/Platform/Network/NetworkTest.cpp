// Interface kinds read from the kernel's interface folders, and the path monitor's first answer.

#include "Platform/Network/Network.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zarvo;
using namespace std::chrono_literals;

TEST(NetworkTest, InterfaceKindFromTheSystemFolders) {
    // The process id keeps test processes running at the same time apart, and the removal clears a
    // folder left by an earlier process with the same id.
    const auto root = std::filesystem::temp_directory_path() / ("tandry-net-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    struct Case {
        const char* name;
        const char* file;
        const char* content;
        network::InterfaceKind kind;
    };
    // A null content makes the entry a directory, otherwise it becomes a file with that text. Both
    // wifi rows are recognised by the entry's presence alone. veth1 has neither a DEVTYPE line nor
    // a type file and still counts as wired.
    const Case cases[] = {
        {"wlan0", "wireless", nullptr, network::InterfaceKind::wifi},
        {"wlp2s0", "phy80211", nullptr, network::InterfaceKind::wifi},
        {"wwan0", "uevent", "INTERFACE=wwan0\nDEVTYPE=wwan\n", network::InterfaceKind::cellular},
        {"lo", "type", "772\n", network::InterfaceKind::loopback},
        {"eth0", "type", "1\n", network::InterfaceKind::wiredEthernet},
        {"veth1", "uevent", "INTERFACE=veth1\n", network::InterfaceKind::wiredEthernet},
    };
    for (const auto& c : cases) {
        const auto dir = root / c.name;
        std::filesystem::create_directories(dir);
        if (c.content)
            std::ofstream(dir / c.file) << c.content;
        else
            std::filesystem::create_directories(dir / c.file);
    }
    for (const auto& c : cases) EXPECT_EQ(network::interfaceKind(c.name, root.string()), c.kind) << c.name;
    // Names that are no single path component never reach the file system.
    EXPECT_EQ(network::interfaceKind("../etc", root.string()), network::InterfaceKind::other);
    std::filesystem::remove_all(root);
}

TEST(NetworkTest, MonitorAnswersAtOnceWithTheCurrentPath) {
    auto monitor = network::makePathMonitor();
    std::mutex lock;
    std::condition_variable cv;
    std::optional<network::Path> seen;
    // The handler may run on another thread, so seen is touched only under the lock.
    monitor->start([&](const network::Path& p) {
        std::lock_guard g(lock);
        seen = p;
        cv.notify_all();
    });
    {
        std::unique_lock g(lock);
        // The predicate is tested before sleeping, so an answer that came before this line is not
        // missed. It has to be an ASSERT, because the next lines dereference seen.
        ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return seen.has_value(); }));
        EXPECT_EQ(*seen, network::currentPath());
        EXPECT_EQ(seen->satisfied, !seen->interfaces.empty());
        EXPECT_FALSE(seen->constrained);
    }
    // Called after the lock is released, because the handler takes the same lock and a cancel that
    // waits for it would otherwise hang. The handler also refers to locals that are destroyed
    // before monitor is.
    monitor->cancel();
}

namespace {

// Runs `ip` with the arguments in the calling thread's network namespace; its exit status.
int ipTool(std::vector<std::string> args) {
    const char* tool = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    args.insert(args.begin(), tool);
    // These pointers lead into the strings of args, so args must not change after this point; the
    // tool's name is inserted first for that reason. The list is built before the fork because the
    // child of a process with several threads should not allocate memory.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child does nothing but execv, and _exit with 127 if that fails. _exit skips the exit
    // handlers and buffered output inherited from the test process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(tool, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which callers comparing with 0 treat like any other
    // failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// In a network namespace of its own (root only), a new default route reaches the handler as an
// event, and its removal too.
TEST(NetworkTest, RouteChangesArriveAsEvents) {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<network::Path> seen;
    std::string skip;
    // unshare moves only the calling thread to a new network namespace, so the work gets a thread
    // of its own and the rest of the process keeps its network. Children forked by ipTool start in
    // the new namespace as well.
    std::thread inside([&] {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
            // The reason is handed out through skip, since GTEST_SKIP in here would only return
            // from the lambda.
            skip = "needs root to make a network namespace";
            return;
        }
        if (ipTool({"link", "add", "tdummy0", "type", "veth", "peer", "name", "tdummy1"}) != 0) {
            skip = "no veth interfaces here";
            return;
        }
        auto monitor = network::makePathMonitor();  // its thread shares this thread's namespace
        monitor->start([&](const network::Path& p) {
            std::lock_guard g(lock);
            seen.push_back(p);
            cv.notify_all();
        });
        auto waitFor = [&](auto predicate) {
            std::unique_lock g(lock);
            // Only the newest path is judged, so intermediate events from the setup steps may pass
            // without failing the wait.
            return cv.wait_for(g, 5s, [&] { return !seen.empty() && predicate(seen.back()); });
        };
        // A new namespace has no default route. Waiting for that state first makes the satisfied
        // path below a change and not the starting answer.
        EXPECT_TRUE(waitFor([](const network::Path& p) { return !p.satisfied; }));
        ASSERT_EQ(ipTool({"link", "set", "tdummy1", "up"}), 0);
        ASSERT_EQ(ipTool({"link", "set", "tdummy0", "up"}), 0);
        ASSERT_EQ(ipTool({"addr", "add", "10.213.9.1/24", "dev", "tdummy0"}), 0);
        ASSERT_EQ(ipTool({"route", "add", "default", "via", "10.213.9.2", "dev", "tdummy0"}), 0);
        EXPECT_TRUE(waitFor([](const network::Path& p) {
            return p.satisfied && p.interfaces.size() == 1 && p.interfaces[0].name == "tdummy0" &&
                   p.interfaces[0].kind == network::InterfaceKind::wiredEthernet;
        }));
        ASSERT_EQ(ipTool({"route", "del", "default"}), 0);
        EXPECT_TRUE(waitFor([](const network::Path& p) { return !p.satisfied; }));
        monitor->cancel();
    });
    inside.join();
    // Read after join, so the thread has finished writing and no lock is needed.
    if (!skip.empty()) GTEST_SKIP() << skip;
}
