// A piece PUT whose body stops moving is cancelled by its stall watch and tried again; a body
// that went out whole is never judged stalled while the answer takes its time.

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace zarvo;
using namespace std::chrono_literals;

namespace {

// Accepts connections and never reads from them (or, with `answerAfter`, reads everything and
// answers 200 with an ETag after that delay).
class SilentPeer {
public:
    explicit SilentPeer(std::optional<std::chrono::milliseconds> answerAfter = std::nullopt) : answerAfter_(answerAfter) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                ++connections;
                int small = 4096;
                setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                if (answerAfter_) {
                    char buf[65536];
                    std::size_t total = 0;
                    std::string head;
                    while (true) {
                        ssize_t n = read(c, buf, sizeof buf);
                        if (n <= 0) break;
                        total += static_cast<std::size_t>(n);
                        if (total >= bodyBytes) break;
                    }
                    std::this_thread::sleep_for(*answerAfter_);
                    std::string reply = "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    (void)!write(c, reply.data(), reply.size());
                }
                held_.push_back(c);
            }
        });
    }
    ~SilentPeer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        for (int c : held_) close(c);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/storage/piece"; }
    std::atomic<int> connections{0};
    std::size_t bodyBytes = 0;

private:
    std::optional<std::chrono::milliseconds> answerAfter_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> held_;
};

class Bytes final : public BlobSource {
public:
    explicit Bytes(std::int64_t n) : data_(static_cast<std::size_t>(n), 'x') {}
    std::int64_t size() const override { return static_cast<std::int64_t>(data_.size()); }
    const std::filesystem::path& file() const override { return file_; }
    std::string read(std::int64_t offset, std::int64_t length) override {
        if (offset >= size()) return {};
        return data_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }

private:
    std::string data_;
    std::filesystem::path file_ = "/nonexistent";
};

std::unique_ptr<ZarvoAPI> client(double stall) {
    ZarvoAPI::Options o;
    o.uploadsDirectory = "/nonexistent/uploads";
    o.pieceStallTimeout = stall;
    o.retryPauseUnit = 0.01;
    return std::make_unique<ZarvoAPI>(*Url::parse("http://127.0.0.1:1"), http::Session::make(),
                                      [] { return std::optional<std::string>("t"); }, o);
}

}  // namespace

TEST(StallWatchTest, AStalledPieceIsCancelledAndTriedThreeTimes) {
    SilentPeer peer;
    auto api = client(1.0);
    auto source = std::make_shared<Bytes>(64 << 20);  // far more than the socket buffers hold
    auto started = std::chrono::steady_clock::now();
    try {
        api->putPiece(source, 0, source->size(), *Url::parse(peer.url()), nullptr, false, {});
        FAIL() << "a stalled PUT succeeded";
    } catch (const TransferRetry& e) {
        EXPECT_EQ(e.which(), TransferRetry::Case::stalled);
    }
    EXPECT_EQ(peer.connections.load(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(api->transferSlots().running(), 0);
}

TEST(StallWatchTest, AFullySentBodyWaitsForItsAnswer) {
    SilentPeer peer(2500ms);
    peer.bodyBytes = 1000;
    auto api = client(1.0);
    auto source = std::make_shared<Bytes>(1000);
    auto answer = api->putPiece(source, 0, 1000, *Url::parse(peer.url()), nullptr, false, {});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("ETag"), "\"e\"");
    EXPECT_EQ(peer.connections.load(), 1);
}
