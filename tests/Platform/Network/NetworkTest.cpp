// Interface kinds read from the kernel's interface folders, and the path monitor's first answer.

#include "Platform/Network/Network.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

using namespace zarvo;
using namespace std::chrono_literals;

TEST(NetworkTest, InterfaceKindFromTheSystemFolders) {
    const auto root = std::filesystem::temp_directory_path() / ("tandry-net-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    struct Case {
        const char* name;
        const char* file;
        const char* content;
        network::InterfaceKind kind;
    };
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
    monitor->start([&](const network::Path& p) {
        std::lock_guard g(lock);
        seen = p;
        cv.notify_all();
    });
    {
        std::unique_lock g(lock);
        ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return seen.has_value(); }));
        EXPECT_EQ(*seen, network::currentPath());
        EXPECT_EQ(seen->satisfied, !seen->interfaces.empty());
        EXPECT_FALSE(seen->constrained);
    }
    monitor->cancel();
}
