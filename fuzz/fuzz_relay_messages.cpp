// The relay's messages as its server reads them: a send/recv batch split into
// datagrams, and a login (auth) message checked against a challenge.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "p2p/identity.hpp"
#include "p2p/relay_wire.hpp"

namespace relay_wire = quillmere::p2p::relay_wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> msg(data, size);
    std::size_t total = 0;
    auto ok = relay_wire::for_each_datagram(msg, [&](std::span<const std::uint8_t> d) {
        if (d.empty() || d.size() > relay_wire::max_datagram || d.data() < data || d.data() + d.size() > data + size)
            std::abort();
        total += d.size() + 2;
    });
    if (ok) {
        if (total != size - relay_wire::header_size) std::abort();
        (void)relay_wire::peer_of(msg);
    }
    if (size == 1 + quillmere::p2p::EndpointId::size + relay_wire::signature_size &&
        msg[0] == std::uint8_t(relay_wire::Kind::auth)) {
        static const std::array<std::uint8_t, relay_wire::challenge_size> nonce{};
        auto claimed = relay_wire::peer_of(msg);
        // A forged proof never passes.
        if (quillmere::p2p::verify_signature(claimed, relay_wire::signed_payload(nonce), msg.subspan(relay_wire::header_size)))
            std::abort();
    }
    return 0;
}
