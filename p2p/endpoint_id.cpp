/*
 * Converts ids between raw bytes, hex text and the 32-byte array; parse checks the length, decodes
 * the hex and passes the result to from_bytes, so both ways in end at one size check.
 */
#include "p2p/endpoint_id.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.hpp"

namespace quillmere::p2p {

base::Result<EndpointId> EndpointId::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != size) {
        return base::fail(fmt::format("endpoint id must be {} bytes, got {}", size, bytes.size()));
    }
    std::array<std::uint8_t, size> a{};
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return EndpointId(a);
}

base::Result<EndpointId> EndpointId::parse(std::string_view text) {
    // Tested before decoding, so 62 digits are reported by their count.
    if (text.size() != size * 2) {
        return base::fail(fmt::format("invalid endpoint id: expected {} hex digits, got {} characters",
                                      size * 2, text.size()));
    }
    auto raw = base::from_hex(text);
    if (!raw) return base::fail("invalid endpoint id: not hexadecimal", raw.error());
    return from_bytes(*raw);
}

std::string EndpointId::to_string() const { return base::to_hex(bytes_); }

}  // namespace quillmere::p2p
