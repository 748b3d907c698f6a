#pragma once
// Pieces of hole punching between two endpoints whose connection runs over a
// relay: the candidate list they exchange over that authenticated connection,
// which of the peer's candidates are probed, and when.
//
// Probing goes in two phases because of how common routers (Linux masquerade
// among them) keep their mappings. A probe that reaches the peer's router
// before the peer has sent anything our way makes that router remember the
// flow, and the peer's own packets to us then leave on another port: the
// hole never opens. So each side first sends a few probes with a TTL that
// lets them pass its own router but die before the peer's, which opens its
// own mapping, says so to the peer over the relay, and only then probes at
// full TTL (or validates the QUIC path) once the peer has said the same.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace quillmere::p2p::punch {

using SocketAddr = boost::asio::ip::udp::endpoint;
using Clock = std::chrono::steady_clock;

// More than an endpoint lists (interfaces, observed, mapped) in practice.
inline constexpr std::size_t max_candidates = 8;

// [count][family 4|6][address][2-byte port]... ; at most max_candidates.
base::Bytes encode_candidates(std::span<const SocketAddr> candidates);
base::Result<std::vector<SocketAddr>> decode_candidates(std::span<const std::uint8_t> message);

// The peer's candidates worth a probe from sockets of the given families:
// unicast with a port, no IPv6 link-local (no zone to send it with), each once.
std::vector<SocketAddr> probe_targets(std::span<const SocketAddr> theirs, bool have_v4, bool have_v6);

// A probe names the receiving side by the random tag it sent in its hello,
// so that only the peer of the connection, which learned the tag over it,
// can make one count. Its whole form keeps it apart from QUIC packets, which
// are longer (an 18-byte connection id and a 16-byte AEAD tag at least); a
// zero first byte alone is no sign, as peers may grease the fixed bit.
// Probes are never answered.
inline constexpr std::size_t tag_size = 16;
using Tag = std::array<std::uint8_t, tag_size>;
inline constexpr std::size_t probe_size = 4 + tag_size;
using Probe = std::array<std::uint8_t, probe_size>;
Probe make_probe(const Tag& to);
std::optional<Tag> parse_probe(std::span<const std::uint8_t> datagram);

// Messages on the connection's control stream: [type][2-byte length][body].
//   hello   [tag][candidate list]   each side once, first
//   opened  (empty)                 our opening probes have gone out
//   relay   (empty)                 the dialling side is back on the relay
enum class Control : std::uint8_t { hello = 1, opened = 2, relay = 3 };
inline constexpr std::size_t max_control_body = 512;
base::Bytes control_message(Control type, std::span<const std::uint8_t> body = {});
struct ControlMessage {
    std::uint8_t type = 0;  // unknown types are skipped by the reader
    base::Bytes body;
};
// Takes the first whole message off the front of `buf`; nullopt while it is
// incomplete. A body above max_control_body is an error.
base::Result<std::optional<ControlMessage>> next_control(base::Bytes& buf);

struct Hello {
    Tag tag{};
    std::vector<SocketAddr> candidates;
};
base::Bytes encode_hello(const Hello& h);
base::Result<Hello> decode_hello(std::span<const std::uint8_t> body);

struct ScheduleOptions {
    // Opening probes: enough TTL to leave our router, too little to reach theirs.
    int open_ttl = 2;
    int open_probes = 3;
    // Full probes once both sides have opened their routers.
    int full_probes = 5;
    // Between two probes to the same target.
    std::chrono::milliseconds spacing{50};
};

class ProbeSchedule {
public:
    struct Probe {
        SocketAddr to;
        int ttl = 0;  // 0: the socket's own
    };

    ProbeSchedule(std::vector<SocketAddr> targets, Clock::time_point start, ScheduleOptions options = {});

    // The probes due by `now`; each target gets at most one per spacing.
    std::vector<Probe> due(Clock::time_point now);
    // When the next probe falls due; nullopt while waiting for the peer, or when done.
    std::optional<Clock::time_point> next_due() const;
    // True once our opening probes have all gone out (tell the peer then).
    bool opened() const;
    // The peer has opened its router: full probes may start.
    void peer_opened(Clock::time_point now);
    bool done() const;

private:
    struct Target {
        SocketAddr to;
        int sent_open = 0;
        int sent_full = 0;
        Clock::time_point next;
    };
    ScheduleOptions options_;
    std::vector<Target> targets_;
    bool peer_opened_ = false;
};

}  // namespace quillmere::p2p::punch
