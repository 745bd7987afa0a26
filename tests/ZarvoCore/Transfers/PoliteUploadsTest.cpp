// Polite uploads on a driven clock: when the loop probes, how throughput and round trips become
// the pacer's automatic rate, what a network change resets, and speed reports of sessions.

#include "Platform/Clock/Clock.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Transfers/PoliteUploads.hpp"
#include "ZarvoCore/Transfers/UploadSpeedMeter.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

using namespace zarvo;
using namespace std::chrono_literals;

namespace {

struct FakeDrive final : PoliteUploads::Drive {
    std::atomic<int> uploads{0};
    std::atomic<bool> gentle{false};
    std::atomic<bool> expensive{false};
    std::atomic<int> networkCalls{0};
    void setNetwork(bool, bool e) override {
        expensive = e;
        ++networkCalls;
    }
    void setUploadsGentle(bool g) override { gentle = g; }
    int uploadsInProgress() const override { return uploads; }
    // With `tells` the drive says when uploads begin, as the engine does.
    bool tells = false;
    std::mutex beginLock;
    std::function<void()> onBegin;
    bool setOnUploadsBegin(std::function<void()> call) override {
        std::lock_guard g(beginLock);
        onBegin = std::move(call);
        return tells;
    }
    void begin() {
        uploads = 1;
        std::lock_guard g(beginLock);
        if (onBegin) onBegin();
    }
};

// A monitor whose paths the test hands in.
struct FakeNetwork {
    std::mutex lock;
    network::PathMonitor::Handler handler;
    network::Path initial;
    void push(const network::Path& path) {
        network::PathMonitor::Handler h;
        {
            std::lock_guard g(lock);
            h = handler;
        }
        h(path);
    }
};

class FakeMonitor final : public network::PathMonitor {
  public:
    explicit FakeMonitor(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}
    void start(Handler handler) override {
        {
            std::lock_guard g(net_->lock);
            net_->handler = handler;
        }
        handler(net_->initial);
    }
    void cancel() override {}

  private:
    std::shared_ptr<FakeNetwork> net_;
};

network::Path pathOf(network::InterfaceKind kind, const char* name, bool expensive = false) {
    return network::Path{true, {{name, kind}}, expensive, false};
}

class PoliteUploadsTest : public ::testing::Test {
  protected:
    void start() {
        net->initial = pathOf(network::InterfaceKind::wifi, "wlan0");
        PoliteUploads::Options options;
        options.clock = &clock;
        options.makeMonitor = [n = net] { return std::make_unique<FakeMonitor>(n); };
        options.probe = [this](const std::string& host, std::stop_token) {
            std::lock_guard g(lock);
            EXPECT_EQ(host, "api.example.test");
            probes.push_back(seconds());
            if (rtts.empty()) return 0.05;
            const double r = rtts.front();
            rtts.pop_front();
            return r;
        };
        options.passDone = [this] {
            std::lock_guard g(lock);
            ++passes;
            changed.notify_all();
        };
        polite = std::make_unique<PoliteUploads>(
            drive, pacer, "api.example.test",
            [this](const DiagnosticReport& r) {
                std::lock_guard g(lock);
                reports.push_back(r);
            },
            options);
        polite->start();
        waitPasses(1);
    }
    void TearDown() override {
        if (polite) polite->stop();
    }

    double seconds() const { return std::chrono::duration<double>(clock.continuousNow() - begin).count(); }
    void waitPasses(int n) {
        std::unique_lock g(lock);
        ASSERT_TRUE(changed.wait_for(g, 5s, [&] { return passes >= n; })) << "pass " << n;
        g.unlock();
        ASSERT_TRUE(clock.waitForSleepers(1, 5s));
    }
    // Lets one pass's pause run out and waits for the next pass to end.
    void step(Clock::Duration d) {
        int n;
        {
            std::lock_guard g(lock);
            n = passes;
        }
        clock.advance(d);
        waitPasses(n + 1);
    }
    std::size_t probeCount() {
        std::lock_guard g(lock);
        return probes.size();
    }
    void script(std::initializer_list<double> values) {
        std::lock_guard g(lock);
        rtts.insert(rtts.end(), values);
    }

    ManualClock clock;
    Clock::ContinuousInstant begin = clock.continuousNow();
    // A manual rate of 0 lets every take through at once whatever the automatic rate.
    UploadPacer pacer{std::int64_t{0}, Clock::system()};
    std::shared_ptr<FakeDrive> drive = std::make_shared<FakeDrive>();
    std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
    std::unique_ptr<PoliteUploads> polite;
    std::mutex lock;
    std::condition_variable changed;
    int passes = 0;
    std::deque<double> rtts;
    std::vector<double> probes;
    std::vector<DiagnosticReport> reports;
};

}  // namespace

TEST(NetworkChangesTest, FirstAndDifferentNetworksAreChanges) {
    NetworkChanges c;
    NetworkChanges::Network wifi{true, {"wlan0:wifi"}, false, false};
    NetworkChanges::Network metered = wifi;
    metered.expensive = true;
    EXPECT_TRUE(c.changed(wifi));
    EXPECT_FALSE(c.changed(wifi));
    EXPECT_TRUE(c.changed(metered));
    EXPECT_TRUE(c.changed(NetworkChanges::Network{true, {"eth0:wiredEthernet"}, true, false}));
}

TEST_F(PoliteUploadsTest, IdleLoopProbesAtOnceThenOncePerMinute) {
    start();
    EXPECT_EQ(probeCount(), 1u);
    for (int i = 0; i < 59; ++i) step(1s);
    EXPECT_EQ(probeCount(), 1u);
    step(1s);
    EXPECT_EQ(probeCount(), 2u);
    // Uploads make every pass probe, whatever the time since the last.
    drive->uploads = 1;
    step(1s);
    step(2s);
    EXPECT_EQ(probeCount(), 4u);
}

TEST_F(PoliteUploadsTest, ADriveThatTellsOfUploadsLetsTheIdleLoopSleepUntilTheNextProbe) {
    drive->tells = true;
    start();
    step(1s);  // the pause after the first probe; then one sleep up to the next probe
    EXPECT_EQ(probeCount(), 1u);
    step(59s);
    EXPECT_EQ(probeCount(), 2u) << "the next probe is a minute after the last";
    step(1s);
    // Uploads beginning end the sleep at once, with no time passing.
    int n;
    {
        std::lock_guard g(lock);
        n = passes;
    }
    drive->begin();
    waitPasses(n + 1);
    EXPECT_EQ(probeCount(), 3u);
    polite->stop();
    std::lock_guard g(drive->beginLock);
    EXPECT_FALSE(drive->onBegin) << "a stopped loop is not called any more";
}

TEST_F(PoliteUploadsTest, QueueingDelayCutsTheRateAndAClearPathRaisesIt) {
    start();  // idle probe: base 0.05
    drive->uploads = 1;
    script({0.5, 0.5, 0.5, 0.05, 0.05});
    step(1s);  // first active pass: no throughput yet; one slow reading never cuts
    EXPECT_EQ(pacer.automaticBytesPerSecond(), std::nullopt);
    EXPECT_FALSE(drive->gentle);
    pacer.take(2'000'000);
    step(2s);  // 1,000,000 B/s and two slow readings: cut to 0.7 of it
    EXPECT_EQ(pacer.automaticBytesPerSecond(), 700'000);
    EXPECT_TRUE(drive->gentle);
    pacer.take(2'000'000);
    step(2s);  // still slow, but within 6 s of the cut
    EXPECT_EQ(pacer.automaticBytesPerSecond(), 700'000);
    pacer.take(2'000'000);
    step(2s);  // one clear reading is enough to rise by 15% (the smaller of the last two counts)
    EXPECT_NEAR(static_cast<double>(*pacer.automaticBytesPerSecond()), 805'000, 1);
    pacer.take(2'000'000);
    step(2s);
    EXPECT_NEAR(static_cast<double>(*pacer.automaticBytesPerSecond()), 925'750, 1);
    EXPECT_TRUE(drive->gentle);
}

TEST_F(PoliteUploadsTest, NetworkChangeResetsWhatTheLoopLearned) {
    start();
    drive->uploads = 1;
    script({0.5, 0.5});
    step(1s);
    pacer.take(2'000'000);
    step(2s);
    ASSERT_EQ(pacer.automaticBytesPerSecond(), 700'000);
    EXPECT_EQ(polite->networkKind(), "wifi");
    const int before = polite->networkChanges();
    net->push(pathOf(network::InterfaceKind::wiredEthernet, "eth0", true));
    EXPECT_EQ(polite->networkChanges(), before + 1);
    EXPECT_EQ(polite->networkKind(), "wired");
    EXPECT_TRUE(drive->expensive);
    pacer.take(2'000'000);
    step(2s);  // reset: a new governor, throughput 0, no rate
    EXPECT_EQ(pacer.automaticBytesPerSecond(), std::nullopt);
    EXPECT_FALSE(drive->gentle);
    // A repeat of the same network is no change but still reaches the engine.
    const int calls = drive->networkCalls;
    net->push(pathOf(network::InterfaceKind::wiredEthernet, "eth0", false));
    net->push(pathOf(network::InterfaceKind::wiredEthernet, "eth0", false));
    EXPECT_EQ(polite->networkChanges(), before + 2);
    EXPECT_EQ(drive->networkCalls, calls + 2);
}

TEST_F(PoliteUploadsTest, LargeSessionIsReportedAfterTenQuietSeconds) {
    start();
    drive->uploads = 1;
    step(1s);
    for (int i = 0; i < 20; ++i) {
        pacer.take(2'700'000);
        step(2s);
    }
    drive->uploads = 0;
    step(2s);                              // the last active pause
    for (int i = 0; i < 7; ++i) step(1s);  // 9 s quiet
    {
        std::lock_guard g(lock);
        EXPECT_TRUE(reports.empty());
    }
    step(1s);
    std::lock_guard g(lock);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "upload speed");
    auto session = UploadSpeedMeter::Session::fromJson(json::parse(*reports[0].details));
    EXPECT_EQ(session.bytes, 54'000'000);
    EXPECT_DOUBLE_EQ(session.seconds, 40);
    EXPECT_EQ(session.network, "wifi");
    EXPECT_TRUE(session.limited);
}

TEST(RoundTripTest, ConnectsToAListenerAndGivesFiveSecondsForFailures) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
    const int port = ntohs(address.sin_port);
    auto time = network::connectTime("127.0.0.1", port, 5000ms);
    ASSERT_TRUE(time.has_value());
    EXPECT_LT(*time, 1.0);
    ::close(listener);
    // Refused: no answer.
    EXPECT_EQ(network::connectTime("127.0.0.1", port, 5000ms), std::nullopt);
    // A name that cannot resolve.
    EXPECT_EQ(PoliteUploads::roundTrip("no-such-host.invalid"), PoliteUploads::failedRoundTrip);
}
