#include "p2p/relay_wire.hpp"

#include <algorithm>

namespace quillmere::p2p::relay_wire {

base::Bytes signed_payload(std::span<const std::uint8_t> challenge) {
    base::Bytes out(auth_context.begin(), auth_context.end());
    out.insert(out.end(), challenge.begin(), challenge.end());
    return out;
}

base::Bytes make_challenge(std::span<const std::uint8_t> nonce) {
    base::Bytes out{static_cast<std::uint8_t>(Kind::challenge)};
    out.insert(out.end(), nonce.begin(), nonce.end());
    return out;
}

base::Bytes make_auth(const EndpointId& id, std::span<const std::uint8_t> signature) {
    base::Bytes out{static_cast<std::uint8_t>(Kind::auth)};
    out.insert(out.end(), id.bytes().begin(), id.bytes().end());
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

base::Bytes make_observed(const Observed& seen) {
    base::Bytes out{static_cast<std::uint8_t>(Kind::observed)};
    auto ip = seen.ip;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        auto b = ip.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(static_cast<std::uint8_t>(seen.port >> 8));
    out.push_back(static_cast<std::uint8_t>(seen.port & 0xff));
    return out;
}

std::optional<Observed> parse_observed(std::span<const std::uint8_t> msg) {
    if (msg.empty() || msg[0] != static_cast<std::uint8_t>(Kind::observed)) return std::nullopt;
    Observed o;
    if (msg.size() == 1 + 4 + 2) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy_n(msg.begin() + 1, 4, b.begin());
        o.ip = boost::asio::ip::address_v4(b);
    } else if (msg.size() == 1 + 16 + 2) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy_n(msg.begin() + 1, 16, b.begin());
        o.ip = boost::asio::ip::address_v6(b);
    } else {
        return std::nullopt;
    }
    o.port = static_cast<std::uint16_t>((msg[msg.size() - 2] << 8) | msg[msg.size() - 1]);
    return o;
}

Batch::Batch(Kind kind, const EndpointId& peer) {
    bytes_.reserve(4096);
    bytes_.push_back(static_cast<std::uint8_t>(kind));
    bytes_.insert(bytes_.end(), peer.bytes().begin(), peer.bytes().end());
}

bool Batch::add(std::span<const std::uint8_t> datagram) {
    if (datagram.empty() || datagram.size() > max_datagram) return false;
    if (bytes_.size() + 2 + datagram.size() > max_message) return false;
    bytes_.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(datagram.size() & 0xff));
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    return true;
}

}  // namespace quillmere::p2p::relay_wire
