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
