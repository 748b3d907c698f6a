#pragma once
// Hex and URL-safe Base64 (RFC 4648, no padding, strict decoding).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmere::base {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lower-case hex.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; odd length or a non-hex character fails.
Result<Bytes> from_hex(std::string_view text);
// Value of one hex digit of either case, -1 for any other character.
int hex_digit_value(char c);

// URL-safe alphabet ("-" and "_"), no "=" padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Strict: padding, characters outside the alphabet, a lone last character and
// non-zero unused bits all fail. Empty input decodes to no bytes.
Result<Bytes> base64url_decode(std::string_view text);

}  // namespace quillmere::base
