// A piece PUT whose body stops moving is cancelled by its stall watch and tried again; a body
// that went out whole is never judged stalled while the answer takes its time.

#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Transfers/TransferRecords.hpp"
#include "tests/Support/RawPeer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

using namespace zarvo;
using namespace std::chrono_literals;
using zarvo::testing::RawPeer;

namespace {

// Takes connections with a small receive buffer and never reads from them (or, with
// `answerAfter`, reads `bodyBytes` and answers 200 with an ETag after that delay), holding each open.
RawPeer::Handler silent(std::optional<std::chrono::milliseconds> answerAfter = std::nullopt,
                        std::size_t bodyBytes = 0) {
    return [=](RawPeer::Connection& c) {
        c.setReceiveBuffer(4096);
        if (answerAfter) {
            c.readAtLeast(bodyBytes);
            std::this_thread::sleep_for(*answerAfter);
            c.write("HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        c.hold();
    };
}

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
    return std::make_unique<ZarvoAPI>(
        *Url::parse("http://127.0.0.1:1"), http::Session::make(),
        [] { return std::optional<std::string>("t"); }, o);
}

}  // namespace

TEST(StallWatchTest, AStalledPieceIsCancelledAndTriedThreeTimes) {
    RawPeer peer(silent());
    auto api = client(1.0);
    auto source = std::make_shared<Bytes>(64 << 20);  // far more than the socket buffers hold
    auto started = std::chrono::steady_clock::now();
    try {
        api->putPiece(source, 0, source->size(), *Url::parse(peer.url("/storage/piece")), nullptr, false, {});
        FAIL() << "a stalled PUT succeeded";
    } catch (const TransferRetry& e) {
        EXPECT_EQ(e.which(), TransferRetry::Case::stalled);
    }
    EXPECT_EQ(peer.connections(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(api->transferSlots().running(), 0);
}

TEST(StallWatchTest, AFullySentBodyWaitsForItsAnswer) {
    RawPeer peer(silent(2500ms, 1000));
    auto api = client(1.0);
    auto source = std::make_shared<Bytes>(1000);
    auto answer = api->putPiece(source, 0, 1000, *Url::parse(peer.url("/storage/piece")), nullptr, false, {});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("ETag"), "\"e\"");
    EXPECT_EQ(peer.connections(), 1);
}
