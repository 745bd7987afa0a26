/*
 * Compares the system helpers with what the kernel and the thread library report directly.
 */
#include "Platform/System/System.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace zarvo::system {
namespace {

TEST(SystemTest, KernelReleaseAndProcessIDComeFromTheSystem) {
    auto release = kernelRelease();
    ASSERT_TRUE(release);
    EXPECT_FALSE(release->empty());
    EXPECT_EQ(processID(), static_cast<std::int64_t>(::getpid()));
}

TEST(SystemTest, ThreadNameIsCutAndPriorityLoweredForTheCallingThreadOnly) {
    // A thread of its own takes the new name and priority, so the test runner's thread keeps its
    // own.
    std::thread([] {
        setCurrentThreadName("a name well past fifteen bytes");
        char name[32] = {};
        ASSERT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof name), 0);
        // Linux allows 16 bytes with the closing null, so 15 characters remain.
        EXPECT_STREQ(name, "a name well pas");

        const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        lowerCurrentThreadPriority(3);
        // A larger number is a lower priority: from 0 it becomes 3, while a thread already at 10
        // stays there.
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), std::max(before, 3));
    }).join();
}

}  // namespace
}  // namespace zarvo::system
