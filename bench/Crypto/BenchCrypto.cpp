// Throughput of sealing and opening private file contents, one 1 MiB piece at a time, through
// the allocating calls and the into-buffer calls. run.sh sets these beside `openssl speed`.

#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include <benchmark/benchmark.h>

namespace ZK = zarvo::ZK;
using Bytes = ZK::Bytes;

namespace {

// Payload size of every call below, and the byte count each iteration adds to the reported rate.
constexpr std::size_t kPiece = static_cast<std::size_t>(ZK::piece);

// Each benchmark builds its own copy ahead of the timed loop, so key, nonce and random data cost
// nothing in the result. Members initialise in declaration order: sealed needs fk, nonce and plain
// to exist already.
struct Content {
    Bytes fk = ZK::random(32);
    Bytes nonce = ZK::random(8);
    Bytes plain = ZK::random(kPiece);
    // The open benchmarks must pass this same index 0 and false flag, since they open exactly this
    // piece.
    Bytes sealed = ZK::lockPiece(fk, nonce, 0, false, plain);
    // Room for a sealed piece, which is longer than the plain one by the tag.
    Bytes out = Bytes(kPiece + ZK::tag);
};

void sealContent(benchmark::State& state) {
    Content c;
    std::int64_t index = 0;
    for (auto _ : state) {
        // The index advances so that no two pieces in a run are sealed under the same key, nonce
        // and index.
        ZK::lockPieceInto(c.fk, c.nonce, index++, false, c.plain, c.out);
        benchmark::DoNotOptimize(c.out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPiece));
}

void openContent(benchmark::State& state) {
    Content c;
    for (auto _ : state) {
        // Opened content is shorter than the buffer by the tag, so the output span is cut to
        // kPiece.
        ZK::unlockPieceInto(c.fk, c.nonce, 0, false, c.sealed, std::span(c.out).first(kPiece));
        benchmark::DoNotOptimize(c.out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPiece));
}

void sealContentAllocating(benchmark::State& state) {
    Content c;
    std::int64_t index = 0;
    for (auto _ : state) {
        // The result is allocated and freed inside the loop, so that cost is part of the time.
        Bytes sealed = ZK::lockPiece(c.fk, c.nonce, index++, false, c.plain);
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPiece));
}

void openContentAllocating(benchmark::State& state) {
    Content c;
    for (auto _ : state) {
        Bytes plain = ZK::unlockPiece(c.fk, c.nonce, 0, false, c.sealed);
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPiece));
}

// Upload digests bound upload hashing; shown for reference.
void md5Content(benchmark::State& state) {
    Content c;
    zarvo::crypto::Digest d(zarvo::crypto::Digest::Kind::md5);
    for (auto _ : state) {
        d.update(c.plain);
        benchmark::DoNotOptimize(d.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPiece));
}

}  // namespace

BENCHMARK(sealContent)->MinTime(0.5)->UseRealTime();
BENCHMARK(openContent)->MinTime(0.5)->UseRealTime();
BENCHMARK(sealContentAllocating)->MinTime(0.5)->UseRealTime();
BENCHMARK(openContentAllocating)->MinTime(0.5)->UseRealTime();
BENCHMARK(md5Content)->MinTime(0.5)->UseRealTime();

BENCHMARK_MAIN();
