// A large copy into the staging area uploaded while it is written, against the local service:
// peak staging use (it must stay within the window plus the kept head), the stored bytes hashed
// against the source, the time against a plain copy followed by a separate upload, and a disk
// that fills up during the copy (the rest must go through memory instead of failing).
// Run by stream-upload-tmpfs.sh with the staging folder on a small tmpfs; not a test.
//
//   bench_StreamUpload STAGING_FOLDER [SIZE_MIB] [SCRATCH_FOLDER]

#include "DevServiceProcess.hpp"
#include "Platform/Storage/Storage.hpp"
#include "ZarvoCore/API/ZarvoAPI.hpp"
#include "ZarvoCore/Foundation/DriveError.hpp"
#include "ZarvoCore/Transfers/FileBlobSource.hpp"
#include "ZarvoCore/Transfers/Streams/StreamSource.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

using namespace zarvo;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
// Writes a random source file, takes its hash and times the baseline, then runs streamCopy twice:
// once with room on the volume and once with the volume filled a quarter of the way in. Inside
// streamCopy a writer thread feeds the stream, a watcher thread samples the volume, and the
// calling thread uploads and gives space back as ranges are confirmed. The three meet in the
// StreamSource and two atomics. The stored bytes are read back and hashed only after both threads
// are joined.
constexpr std::int64_t MiB = 1'048'576;

namespace {

double since(Steady::time_point t) {
    return std::chrono::duration<double>(Steady::now() - t).count();
}

// Counts the whole volume, not just this program's files, so callers must subtract a starting
// value and nothing else should be writing there.
std::int64_t usedBytes(const fs::path& folder) {
    struct statvfs s {};
    ::statvfs(folder.c_str(), &s);
    return static_cast<std::int64_t>((s.f_blocks - s.f_bfree) * s.f_frsize);
}

std::string hex(const unsigned char* d, unsigned n) {
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
}

// Reads 8 MiB at a time, so memory use does not grow with the file. The result is 64 lower-case
// hex digits, in the same form as hashStored, so the two can be compared as strings.
std::string hashFile(const fs::path& p) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const int fd = ::open(p.c_str(), O_RDONLY);
    std::vector<char> buf(8 * MiB);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    ::close(fd);
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return hex(md, len);
}

// Fetches through one content link in ranges whose upper end is excluded: 150 MiB is read as 0-64,
// 64-128 and 128-150 MiB. At most 64 MiB is held at a time.
std::string hashStored(ZarvoAPI& api, const std::string& id, std::int64_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    auto link = api.contentURL(id, {});
    for (std::int64_t at = 0; at < size; at += 64 * MiB) {
        auto bytes = api.fetch(link.url, {at, std::min(size, at + 64 * MiB)}, {});
        EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return hex(md, len);
}

struct StreamResult {
    double seconds = 0;
    // Highest growth of the volume over its use at the start, in bytes, with the ballast file left
    // out.
    std::int64_t peakStaging = 0;
    // Highest number of bytes written but not yet released, sampled only while writes go to
    // memory.
    std::int64_t peakMemory = 0;
    // Offset of the first block that did not fit on the disk; empty if the disk never filled.
    std::optional<std::int64_t> memoryFrom;
    std::string storedHash;
    std::int64_t window = 0, keepHead = 0;
    // Empty on success. Set by the writer thread or by the uploading side.
    std::string error;
};

// Copies `source` into the staging folder through a stream source while it uploads. With
// `fillAt`, another writer fills the staging volume once the copy passed that offset.
StreamResult streamCopy(ZarvoAPI& api, const fs::path& source, std::int64_t size, const fs::path& staging,
                        std::optional<std::int64_t> fillAt) {
    StreamResult r;
    const fs::path file = staging / "stream.staged";
    const fs::path ballast = staging / "ballast";
    // Leftovers of an earlier run must go before the base is measured, or their space would hide
    // part of the growth.
    fs::remove(file);
    fs::remove(ballast);
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600));
    const std::int64_t base = usedBytes(staging);
    // Aims at no more than about 10,000 pieces, in whole MiB and at least 8. For 2048 MiB the
    // quotient rounds up to 1 MiB, so 8 MiB is used; for 100 GiB it is 10.24 MiB, rounded up to
    // 11.
    const std::int64_t piece = std::max<std::int64_t>(8 * MiB, (size / 10000 + MiB - 1) / MiB * MiB);
    StreamSource::Limits limits(piece);
    r.window = limits.window;
    r.keepHead = limits.keepHead;
    // The stream asks for the free space through this callback; a failed query counts as none
    // free.
    auto stream = std::make_shared<StreamSource>(
        file, size, limits, [staging] { return storage::availableBytes(staging).value_or(0); });
    // Keeps the watcher looping. The writer clears it on success and failure alike, or joining the
    // watcher would never return.
    std::atomic<bool> writing{true};
    std::atomic<std::int64_t> memoryHeld{0};
    const auto start = Steady::now();
    std::thread writer([&] {
        const int in = ::open(source.c_str(), O_RDONLY);
        const int out = ::open(file.c_str(), O_WRONLY);
        std::vector<char> buf(MiB);
        bool filled = false;
        try {
            for (std::int64_t at = 0; at < size;) {
                const ssize_t n = ::pread(in, buf.data(), buf.size(), at);
                if (n <= 0) throw std::runtime_error("source read failed");
                const std::int64_t end = at + n;
                // Each block goes through the same order: check the range, wait for leave to
                // write, store the bytes, then announce them with wrote().
                if (stream->checkWrite(at, end) != StreamSource::WriteCheck::fits)
                    throw std::runtime_error("write refused");
                stream->waitToWrite(end, {});
                // Fires once, at the first block that starts at or past the offset.
                if (fillAt && !filled && at >= *fillAt) {
                    // Someone else takes the rest of the volume between the wait and the write.
                    filled = true;
                    const int f = ::open(ballast.c_str(), O_CREAT | O_WRONLY, 0600);
                    std::vector<char> ones(MiB, 1);
                    // Goes on until a write fails, which happens when no room is left for even
                    // part of a block.
                    while (::write(f, ones.data(), ones.size()) > 0) {
                    }
                    ::close(f);
                }
                bool toMemory = stream->inMemory();
                if (!toMemory) {
                    const ssize_t w = ::pwrite(out, buf.data(), static_cast<std::size_t>(n), at);
                    if (w != n) {
                        if (errno != ENOSPC && w >= 0) throw std::runtime_error("short write");
                        stream->setInMemory(true);  // the disk is full: the rest goes through memory
                        // The offset is the start of the block that failed. The whole block is
                        // then handed to memory, even if part of it reached the disk.
                        r.memoryFrom = at;
                        toMemory = true;
                    }
                }
                if (toMemory) {
                    stream->writeToMemory(
                        {reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n)}, at);
                    // Bytes in front of the release point are what memory has to hold. The
                    // truncate after it stretches the staged file to the block's end without
                    // needing data blocks, and the max keeps it from ever shrinking the file.
                    memoryHeld = std::max<std::int64_t>(memoryHeld, stream->front() - stream->released());
                    ::ftruncate(out, std::max<std::int64_t>(end, ::lseek(out, 0, SEEK_END)));
                }
                // Must follow the store to disk or memory, since it tells the stream that the
                // range is there to be read.
                stream->wrote(at, end);
                at = end;
            }
        } catch (const std::exception& e) {
            r.error = e.what();
            // Hands the exception to the stream, the writer's link to the uploading thread.
            stream->fail(std::current_exception());
        }
        ::close(in);
        ::close(out);
        stream->close();
        writing = false;
    });
    std::thread watcher([&] {
        while (writing) {
            // A sample every 2 ms, so a shorter peak can be missed.
            r.peakStaging =
                std::max(r.peakStaging,
                         usedBytes(staging) - base -
                             (fs::exists(ballast) ? static_cast<std::int64_t>(fs::file_size(ballast)) : 0));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Makes confirm, punch and release one step, so that callbacks from parallel piece uploads
    // cannot interleave.
    std::mutex releaseLock;
    try {
        auto blob = api.uploadStreamBlob(
            stream, "bench-stream", nullptr,
            [&](ByteRange range) {
                std::lock_guard g(releaseLock);
                // A confirmed range does not always free anything; what comes back is the range
                // that can be given up now.
                auto free = stream->confirmUploaded(range.lower, range.upper);
                if (!free) return;
                // Ranges that start at or past memoryFrom went to memory and have no disk blocks
                // to give back. While nothing has gone to memory, every freed range is punched.
                if (!stream->everHeldMemory() || free->lower < r.memoryFrom.value_or(size))
                    storage::punchHole(file, free->lower, free->count());
                // Comes after the hole is punched, so the disk space is back before the stream
                // counts the range as released.
                stream->release(free->upper);
            },
            {});
        // The commit must not run before the writer has closed the stream.
        stream->waitClosed({});
        auto item = api.commitStream(blob, "stream.bin", "root", "bench-stream",
                                     std::chrono::system_clock::now(), {});
        api.forgetStream("bench-stream");
        // Taken after the commit but before the joins and the read back, so checking the bytes is
        // not charged to the copy.
        r.seconds = since(start);
        writer.join();
        watcher.join();
        r.storedHash = hashStored(api, item.id, size);
    } catch (const std::exception& e) {
        r.error = e.what();
        // Destroying a thread that is still joinable ends the program. The checks are needed
        // because the exception may come from hashStored, after both joins.
        if (writer.joinable()) writer.join();
        if (watcher.joinable()) watcher.join();
    }
    r.peakMemory = memoryHeld;
    fs::remove(file);
    fs::remove(ballast);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs("Usage: bench_StreamUpload STAGING_FOLDER [SIZE_MIB] [SCRATCH_FOLDER]\n", stdout);
        return 0;
    }
    if (argc < 2) {
        fmt::print(stderr, "usage: {} STAGING_FOLDER [SIZE_MIB] [SCRATCH_FOLDER]\n", argv[0]);
        return 2;
    }
    const fs::path staging = argv[1];
    const std::int64_t size = (argc > 2 ? std::stoll(argv[2]) : 2048) * MiB;
    const fs::path scratch = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
    const fs::path source = scratch / fmt::format("tandry-stream-source-{}", ::getpid());
    {
        const int fd = ::open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        std::mt19937_64 gen(11);
        // 131,072 words of 8 bytes make 1 MiB. The size is a whole number of MiB, so each write is
        // a full block.
        std::vector<std::uint64_t> block(MiB / 8);
        for (std::int64_t at = 0; at < size; at += MiB) {
            for (auto& w : block) w = gen();
            if (::write(fd, block.data(), MiB) != MiB) return 1;
        }
        ::close(fd);
    }
    const std::string sourceHash = hashFile(source);

    testing::DevServiceProcess service;  // default piece size (8 MiB)
    std::string token = service.signIn();
    ZarvoAPI::Options options;
    options.uploadsDirectory = scratch / fmt::format("tandry-stream-uploads-{}", ::getpid());
    ZarvoAPI api(
        *Url::parse(service.apiBaseUrl()), http::Session::make(),
        [&] { return std::optional<std::string>(token); }, options);

    fmt::print("source {} MiB; staging on {} ({} MiB free)\n", size / MiB, staging.string(),
               storage::availableBytes(staging).value_or(0) / MiB);

    // Baseline: a plain copy to the scratch disk, then an ordinary upload of the copy.
    const fs::path copy = scratch / fmt::format("tandry-stream-copy-{}", ::getpid());
    auto t = Steady::now();
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    {
        // The sync belongs to the copy time; without it the baseline could end with the data still
        // in the page cache.
        const int fd = ::open(copy.c_str(), O_RDONLY);
        ::fsync(fd);
        ::close(fd);
    }
    const double copySeconds = since(t);
    t = Steady::now();
    api.uploadBlob(std::make_shared<FileBlobSource>(copy), std::nullopt, nullptr, std::nullopt, {}, {});
    const double uploadSeconds = since(t);
    fs::remove(copy);
    fmt::print("plain copy {:.2f} s + separate upload {:.2f} s = {:.2f} s\n", copySeconds, uploadSeconds,
               copySeconds + uploadSeconds);

    // The ratio printed below compares with copy plus upload: 2 s and 4 s against a streamed 4.5 s
    // gives 0.75, and under 1 means streaming was faster.
    auto r = streamCopy(api, source, size, staging, std::nullopt);
    fmt::print(
        "streamed copy {:.2f} s ({:.2f} of copy + upload); peak staging {:.1f} MiB (bound: window {} MiB + "
        "head {} "
        "MiB + one write); stored bytes {} the source{}\n",
        r.seconds, r.seconds / (copySeconds + uploadSeconds), static_cast<double>(r.peakStaging) / MiB,
        r.window / MiB, r.keepHead / MiB, r.storedHash == sourceHash ? "hash equal to" : "DIFFER from",
        r.error.empty() ? "" : " (error: " + r.error + ")");

    // With the default 2048 MiB the volume is filled once the copy reaches 512 MiB.
    auto full = streamCopy(api, source, size, staging, size / 4);
    fmt::print(
        "disk filled during the copy: {}; stored bytes {} the source{}\n",
        full.memoryFrom
            ? fmt::format("went through memory from {} MiB on in {:.2f} s, at most {:.1f} MiB ahead of "
                          "the upload (memory window {} MiB)",
                          *full.memoryFrom / MiB, full.seconds, static_cast<double>(full.peakMemory) / MiB,
                          full.window > 64 * MiB ? 64 : full.window / MiB)
            : std::string("never hit a full disk"),
        full.storedHash == sourceHash ? "hash equal to" : "DIFFER from",
        full.error.empty() ? "" : " (error: " + full.error + ")");
    fs::remove(source);
    fs::remove_all(options.uploadsDirectory);
    // A run that threw before the read back leaves storedHash empty, which cannot equal the source
    // hash, so it fails too. Times and peaks are printed but do not affect the exit code.
    return r.storedHash == sourceHash && full.storedHash == sourceHash ? 0 : 1;
}
