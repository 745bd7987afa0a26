#pragma once
// Unicode rules used across the drive, backed by ICU. Strings are UTF-8; text that
// is not valid UTF-8 is handled by replacing bad sequences (U+FFFD), never by throwing.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarvo::text {

// Canonical composition (NFC).
std::string nfc(std::string_view s);

// Canonical decomposition (NFD).
std::string nfd(std::string_view s);

// Full Unicode case folding (locale-free), for case-insensitive comparisons.
std::string caseFold(std::string_view s);

// Full locale-free lower-casing (root locale), with the final-sigma rule.
std::string lowerCase(std::string_view s);

// Full locale-free upper-casing (root locale).
std::string upperCase(std::string_view s);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view s);

// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view s);

// The first `count` user-perceived characters; a shorter text unchanged.
std::string graphemePrefix(std::string_view s, std::size_t count);

// Case-insensitive equality after NFC and case folding.
bool equalIgnoringCase(std::string_view a, std::string_view b);

}  // namespace zarvo::text
