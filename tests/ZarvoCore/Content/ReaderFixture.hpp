#pragma once
// The content reader over a fake remote and a real chunk cache in a temporary folder.

#include "ZarvoCore/Content/ContentReader.hpp"

#include "FakeRemote.hpp"
#include "TestFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace zarvo::testing {

using FileRef = ContentReader::FileRef;
constexpr std::int64_t MiB = 1 << 20;

// Bytes that differ from place to place, so a piece put in the wrong place shows.
inline const std::string& pattern(std::int64_t size) {
    static std::mutex lock;
    static std::map<std::int64_t, std::string> made;
    std::lock_guard g(lock);
    auto& s = made[size];
    if (s.empty() && size > 0) {
        static const std::string block = [] {
            std::string b(65521, '\0');  // a prime length: no piece boundary lines up with it
            for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
            return b;
        }();
        s.reserve(static_cast<std::size_t>(size));
        while (static_cast<std::int64_t>(s.size()) < size) {
            s.append(block, 0, std::min(block.size(), static_cast<std::size_t>(size) - s.size()));
        }
    }
    return s;
}

template <typename Error>
bool throwsWith(const std::function<void()>& f, const std::function<bool(const Error&)>& check) {
    try {
        f();
    } catch (const Error& e) {
        return check(e);
    } catch (...) {
        return false;
    }
    return false;
}

class ContentReaderTest : public ::testing::Test {
  protected:
    TestFolder folder;
    explicit ContentReaderTest(bool manualTime = false)
        : ownedClock(manualTime ? std::unique_ptr<Clock>(std::make_unique<ManualClock>())
                                : std::unique_ptr<Clock>(std::make_unique<SystemClock>())) {}
    std::unique_ptr<Clock> ownedClock;
    Clock& clock = *ownedClock;
    FakeRemote remote{clock};
    // While closed, each piece written to the cache waits at the end of its write (the store's
    // look at the free space), so a test sees what happens before a piece is cached.
    std::mutex cacheGateLock;
    std::condition_variable cacheGateChanged;
    bool cacheGateOpen = true;
    int cacheWritesWaiting = 0;
    ChunkStore store{folder / "Cache", MiB, ChunkStore::Limits{},
                     ChunkStore::Environment{[this] {
                                                 waitAtCacheGate();
                                                 return std::int64_t(1) << 50;
                                             },
                                             {},
                                             {},
                                             {}}};
    std::vector<RemoteItem> newer;
    std::mutex newerLock;
    std::unique_ptr<ContentReader> reader;

    void SetUp() override {
        store.waitUntilIndexed();
        reader = std::make_unique<ContentReader>(
            remote, store,
            [this](const RemoteItem& item) {
                std::lock_guard g(newerLock);
                newer.push_back(item);
            },
            clock);
    }
    void TearDown() override { reader.reset(); }

    void waitAtCacheGate() {
        std::unique_lock g(cacheGateLock);
        ++cacheWritesWaiting;
        cacheGateChanged.notify_all();
        cacheGateChanged.wait(g, [&] { return cacheGateOpen; });
        --cacheWritesWaiting;
    }
    void setCacheGate(bool open) {
        std::lock_guard g(cacheGateLock);
        cacheGateOpen = open;
        cacheGateChanged.notify_all();
    }
    bool waitForCacheWrites(int n) {
        std::unique_lock g(cacheGateLock);
        return cacheGateChanged.wait_for(g, std::chrono::seconds(20),
                                         [&] { return cacheWritesWaiting >= n; });
    }

    FileRef addFile(const std::string& id, std::int64_t size, std::int64_t version = 1) {
        remote.addFile(id, pattern(size), version);
        return FileRef{id, version, size};
    }
    std::string expected(std::int64_t size, std::int64_t from, std::int64_t to) {
        return pattern(size).substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    }
};

}  // namespace zarvo::testing
