/*
 * Supplies the fixed byte strings and the failure checks that the ZK tests share. A test wraps a
 * call in outcomeOf, which catches whatever is thrown and sorts it by layer, and then asks
 * failsWith for one exact case. Because nothing escapes, a table of bad inputs runs to its end.
 */
#pragma once

#include "ZarvoCore/Foundation/ZK/ZK.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zktest {

using zarvo::ZK::Bytes;
using zarvo::ZK::ByteView;

inline Bytes unhex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Values wrap round after 255.
inline Bytes counting(std::size_t n, std::uint8_t from = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// What a call ended with: nothing thrown, a ZK failure, or a crypto-layer error.
struct Outcome {
    std::optional<zarvo::ZK::Failure::Case> failure;
    std::optional<zarvo::crypto::CryptoError::Case> crypto;
    bool other = false;
    bool ok() const { return !failure && !crypto && !other; }
};

template <typename F>
Outcome outcomeOf(F&& f) {
    Outcome o;
    try {
        f();
    } catch (const zarvo::ZK::Failure& e) {
        o.failure = e.which();
    } catch (const zarvo::crypto::CryptoError& e) {
        o.crypto = e.which();
    } catch (...) {
        o.other = true;
    }
    return o;
}

// An empty optional equals no case, so a call that succeeded or failed in the other layer gives
// false.
inline bool failsWith(const Outcome& o, zarvo::ZK::Failure::Case c) {
    return o.failure == c;
}
inline bool failsWith(const Outcome& o, zarvo::crypto::CryptoError::Case c) {
    return o.crypto == c;
}

}  // namespace zktest
