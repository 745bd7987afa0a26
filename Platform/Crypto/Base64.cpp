/*
 * Converts bytes to base64 text and back, three bytes to four characters at a time. Encoding takes
 * its alphabet and padding rule from the form; decoding looks characters up in one table, built at
 * compile time, that covers both alphabets. Input the decoder does not accept gives nullopt, and
 * the bytes decoded so far are dropped.
 */
#include "Platform/Crypto/Base64.hpp"

#include <array>
#include <cstdint>

namespace zarvo::crypto {
namespace {

constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both alphabets decode: "+" and "-" are 62, "/" and "_" are 63.
constexpr std::array<std::int8_t, 256> decodeTable() {
    std::array<std::int8_t, 256> t{};
    // -1 marks a character outside both alphabets. '=' keeps -1 too, so the decoder has to handle
    // it before the lookup.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(standardAlphabet[i])] = static_cast<std::int8_t>(i);
        t[static_cast<unsigned char>(urlAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return t;
}
constexpr auto decoding = decodeTable();

}  // namespace

std::string base64Encode(ByteView bytes, Base64Form form) {
    const char* alphabet = form == Base64Form::standard ? standardAlphabet : urlAlphabet;
    const bool pad = form == Base64Form::standard;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t g =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(g >> 18) & 63]);
        out.push_back(alphabet[(g >> 12) & 63]);
        out.push_back(alphabet[(g >> 6) & 63]);
        out.push_back(alphabet[g & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One or two bytes are left. The single byte 0x4D gives the 6-bit values 19 and 16, so "TQ=="
    // in the standard form and "TQ" in the url form.
    if (rest > 0) {
        std::uint32_t g = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) g |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(alphabet[(g >> 18) & 63]);
        out.push_back(alphabet[(g >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(g >> 6) & 63]);
        if (pad) out.append(3 - rest, '=');
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // Unpadded text reads as if padded.
    const std::size_t size = (text.size() + 3) / 4 * 4;
    auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '='; };
    Bytes out;
    out.reserve(size / 4 * 3);
    for (std::size_t group = 0; group < size; group += 4) {
        const bool lastGroup = group + 4 == size;
        std::uint32_t values[4];
        int pads = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = at(group + j);
            if (c == '=') {
                // A text of 5 characters is read as 8, so its second group has '=' at j == 1 and
                // fails here: one character carries 6 bits, too few for a byte.
                if (!lastGroup || j < 2) return std::nullopt;
                ++pads;
                values[j] = 0;
                continue;
            }
            if (pads > 0) return std::nullopt;  // data after padding
            const int v = decoding[static_cast<unsigned char>(c)];
            if (v < 0) return std::nullopt;
            values[j] = static_cast<std::uint32_t>(v);
        }
        // "TWE=" has the values 19, 22, 4 and 0, so g is 0x4D6100; with one pad the bytes 0x4D and
        // 0x61 come out and the low byte is skipped.
        const std::uint32_t g = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        out.push_back(static_cast<std::uint8_t>(g >> 16));
        if (pads < 2) out.push_back(static_cast<std::uint8_t>(g >> 8));
        if (pads < 1) out.push_back(static_cast<std::uint8_t>(g));
    }
    return out;
}

}  // namespace zarvo::crypto
