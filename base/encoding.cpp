/*
 * Converts bytes to and from hex and URL-safe Base64 text. Encoders cannot reject input, while
 * decoders stop at the first bad character and return an error with its offset. The Base64 decoder
 * keeps pending bits in an accumulator and emits a byte whenever eight are ready.
 */
#include "base/encoding.hpp"

#include <fmt/format.h>

namespace quillmere::base {
namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_val(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}
}  // namespace

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

Result<Bytes> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return fail("odd number of hex digits");
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
        // When both digits of a pair are bad, the first one is reported.
        if (hi < 0 || lo < 0) return fail(fmt::format("invalid hex character at offset {}", hi < 0 ? 2 * i : 2 * i + 1));
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // This is the exact unpadded length, rounded up: 1 byte gives 2 symbols, 2 give 3 and 3 give
    // 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out.push_back(kB64[v >> 18]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back(kB64[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // A lone byte fills one symbol and two bits of the next, whose other four bits are zero: 0xFF
    // becomes "_w".
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out.push_back(kB64[v >> 18]);
        out.push_back(kB64[(v >> 12) & 63]);
    } else if (rest == 2) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out.push_back(kB64[v >> 18]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
    }
    return out;
}

Result<Bytes> base64url_decode(std::string_view text) {
    // One leftover symbol carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return fail("Invalid input length.");
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int v = b64_val(text[i]);
        if (v < 0) {
            if (text[i] == '=') return fail("Invalid padding");
            return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Dropping the emitted bits keeps the accumulator small and leaves just the unused
            // bits for the check after the loop.
            acc &= (1u << bits) - 1;
        }
    }
    // Refusing leftover bits gives each byte sequence a single accepted spelling: "_w" decodes to
    // 0xFF, but "_x" leaves 0001 and fails. Bits remain only if text was read, so the last index
    // is valid.
    if (bits > 0 && acc != 0) {
        std::size_t last = text.size() - 1;
        return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
    }
    return out;
}

}  // namespace quillmere::base
