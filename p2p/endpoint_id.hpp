#pragma once
// The identity of an endpoint: its 32-byte Ed25519 public key.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillmere::p2p {

class EndpointId {
public:
    static constexpr std::size_t size = 32;

    EndpointId() = default;
    explicit EndpointId(const std::array<std::uint8_t, size>& bytes) : bytes_(bytes) {}
    // Exactly 32 bytes or an error.
    static base::Result<EndpointId> from_bytes(std::span<const std::uint8_t> bytes);
    // Exactly 64 hex digits (either case); anything else is an error.
    static base::Result<EndpointId> parse(std::string_view text);

    const std::array<std::uint8_t, size>& bytes() const noexcept { return bytes_; }
    // 64 lower-case hex digits.
    std::string to_string() const;
    // First 10 hex digits, for logs.
    std::string short_string() const { return to_string().substr(0, 10); }

    auto operator<=>(const EndpointId&) const = default;

private:
    std::array<std::uint8_t, size> bytes_{};
};

}  // namespace quillmere::p2p

template <>
struct std::hash<quillmere::p2p::EndpointId> {
    std::size_t operator()(const quillmere::p2p::EndpointId& id) const noexcept {
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof(h); ++i) h = (h << 8) | id.bytes()[i];
        return h;
    }
};
