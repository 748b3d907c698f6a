#pragma once
// The relay's message set, one binary WebSocket message each:
//   challenge  [1][32 random bytes]                       relay -> client
//   auth       [2][32-byte endpoint id][64-byte signature] client -> relay
//   ready      [3]                                        relay -> client
//   send       [4][32-byte destination id][packets]       client -> relay
//   recv       [5][32-byte source id][packets]            relay -> client
//   observed   [6][4 or 16 address bytes][2-byte port]    relay -> client
// where observed, sent once just before ready, is the address and port the
// relay sees the client's connection come from.
// Packets are one or more [2-byte big-endian length][QUIC datagram].
// The signature covers auth_context followed by the challenge.
#include <cstdint>
#include <span>
#include <string_view>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "p2p/endpoint_id.hpp"

namespace quillmere::p2p::relay_wire {

enum class Kind : std::uint8_t { challenge = 1, auth = 2, ready = 3, send = 4, recv = 5, observed = 6 };

inline constexpr std::size_t challenge_size = 32;
inline constexpr std::size_t signature_size = 64;
inline constexpr std::size_t header_size = 1 + EndpointId::size;
// Largest datagram inside a message and largest message.
inline constexpr std::size_t max_datagram = 2048;
inline constexpr std::size_t max_message = 64 * 1024;
inline constexpr std::string_view auth_context = "quillmere relay auth v1";
inline constexpr std::string_view http_target = "/relay";

base::Bytes signed_payload(std::span<const std::uint8_t> challenge);
base::Bytes make_challenge(std::span<const std::uint8_t> nonce);
base::Bytes make_auth(const EndpointId& id, std::span<const std::uint8_t> signature);

struct Observed {
    boost::asio::ip::address ip;
    std::uint16_t port = 0;
};
// IPv4-mapped IPv6 addresses go out as IPv4.
base::Bytes make_observed(const Observed& seen);
// nullopt for anything but a well-formed observed message.
std::optional<Observed> parse_observed(std::span<const std::uint8_t> msg);

// Starts a send/recv message addressed by `peer`; append datagrams with add().
class Batch {
public:
    Batch(Kind kind, const EndpointId& peer);
    // False when the datagram does not fit (too large or message full).
    bool add(std::span<const std::uint8_t> datagram);
    base::Bytes take() { return std::move(bytes_); }

private:
    base::Bytes bytes_;
};

// Validates a send/recv message and calls fn(datagram) for each one.
template <class Fn>
base::Status for_each_datagram(std::span<const std::uint8_t> msg, Fn&& fn) {
    if (msg.size() < header_size + 2) return base::fail("relay message too short");
    std::size_t pos = header_size;
    while (pos < msg.size()) {
        if (msg.size() - pos < 2) return base::fail("relay message truncated");
        std::size_t len = (std::size_t(msg[pos]) << 8) | msg[pos + 1];
        pos += 2;
        if (len == 0 || len > max_datagram || msg.size() - pos < len) return base::fail("relay datagram length invalid");
        fn(msg.subspan(pos, len));
        pos += len;
    }
    return {};
}

inline EndpointId peer_of(std::span<const std::uint8_t> msg) {
    std::array<std::uint8_t, EndpointId::size> a{};
    std::copy_n(msg.begin() + 1, EndpointId::size, a.begin());
    return EndpointId(a);
}

}  // namespace quillmere::p2p::relay_wire
