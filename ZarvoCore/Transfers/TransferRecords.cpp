/*
 * Checks what goes into and comes out of an upload to storage. A reservation is parsed from JSON
 * and refused when its address or piece layout is unusable. A file is tied to a key that changes
 * with its size or time, a piece's digest is built by streaming through the source, and a bad HTTP
 * status becomes an exception. The functions share no state.
 */
#include "ZarvoCore/Transfers/TransferRecords.hpp"

#include "Platform/Crypto/Base64.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace zarvo {

Reservation Reservation::fromJson(const nlohmann::json& j, std::string_view path) {
    json::Object o(j, std::string(path));
    Reservation r;
    r.blobKey = o.string("blobKey");
    if (auto u = o.optionalString("url")) {
        r.url = Url::parse(*u);
        // A reservation without an address passes, but one that is present must parse and name a
        // host.
        if (!r.url || r.url->host.empty()) throw json::JsonError(o.childPath("url"), "not a URL");
    }
    r.partSize = o.optionalInt64("partSize");
    r.partCount = o.optionalInt32("partCount");
    // Absent fields pass. A count of 0 is accepted, a size of 0 is not.
    if ((r.partCount && *r.partCount < 0) || (r.partSize && *r.partSize <= 0))
        throw json::JsonError(o.childPath("partCount"), "piece layout out of range");
    return r;
}

namespace {
const char* retryText(TransferRetry::Case c) {
    switch (c) {
        case TransferRetry::Case::storage:
            return "Storage answered with an error.";
        case TransferRetry::Case::damaged:
            return "A piece of the file arrived damaged.";
        case TransferRetry::Case::stalled:
            return "The upload stopped moving.";
    }
    return "";
}
}  // namespace

TransferRetry::TransferRetry(Case c, int status)
    : std::runtime_error(retryText(c)), case_(c), status_(status) {}

namespace transfer {

std::string resumeKey(const std::string& key, const std::filesystem::path& file) {
    files::FileStatus st;
    try {
        st = files::fileStatus(file);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "Couldn't read the file's size and date");
    }
    // Anything but a regular file counts as size 0, so only the time tells its states apart.
    const std::int64_t size = st.regular ? st.size : 0;
    const double seconds =
        static_cast<double>(st.modifiedSeconds) + static_cast<double>(st.modifiedNanoseconds) / 1e9;
    // Shortest text that reads back to the same double, always with a fraction.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
    std::string time(buf, ec == std::errc() ? end : buf);
    // A modification time of 1700000001 prints without a fraction and becomes "1700000001.0",
    // while 1700000000 prints as "1.7e+09" and is left alone.
    if (time.find_first_of(".e") == std::string::npos) time += ".0";
    return key + "|" + std::to_string(size) + "|" + time;
}

std::string pieceDigest(BlobSource& source, std::int64_t offset, std::int64_t length) {
    crypto::Digest md5(crypto::Digest::Kind::md5);
    std::int64_t position = offset;
    const std::int64_t end = offset + length;
    while (position < end) {
        const auto chunk = source.read(position, std::min<std::int64_t>(end - position, 1 << 20));
        // An empty read would leave the position where it is and loop forever, so it ends the
        // loop; the digest then covers just the bytes read so far.
        if (chunk.empty()) break;
        md5.update(crypto::view(chunk));
        position += static_cast<std::int64_t>(chunk.size());
    }
    const auto digest = md5.finish();
    return crypto::base64Encode(digest, crypto::Base64Form::standard);
}

void checkStorageAnswer(long status) {
    if (status >= 200 && status <= 299) return;
    throw APIError::server(static_cast<int>(status), "storage",
                           fmt::format("Storage transfer failed ({}).", status));
}

}  // namespace transfer
}  // namespace zarvo
