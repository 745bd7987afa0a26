#pragma once
// Base64 in both alphabets: one codec for every writer and reader of base64 text.

#include "Platform/Crypto/Crypto.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::crypto {

enum class Base64Form {
    standard,  // "+" and "/", padded with "=" to a multiple of four characters
    url,       // "-" and "_", without padding
};

std::string base64Encode(ByteView bytes, Base64Form form);

// Reads either alphabet, padded or not. Padding, where present, must be exact ("=" only as the
// last one or two characters of the last group); none for any other character, white space
// included, or a length no bytes encode to.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace zarvo::crypto
