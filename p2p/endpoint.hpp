#pragma once
// A peer-to-peer QUIC endpoint: identified by a fresh Ed25519 key per bind,
// reachable directly over UDP and through relay servers, carrying mutually
// authenticated connections with bidirectional streams.
//
// Handles: Endpoint, Incoming, Connection, SendStream and RecvStream are
// shared handles. A copy refers to the same object; letting go of the last
// handle of an endpoint closes it, and of a connection releases it (what was
// written still goes out, within a bound, then it closes).
//
// Threads: an endpoint, with its sockets, connections, streams and relay
// clients, lives on one thread of the base runtime, the one of the task that
// bound it (or the next in turn when bound from outside the runtime). Every
// awaitable operation may be awaited from any executor: called from the
// endpoint's own thread it runs inline, from elsewhere it hops there and the
// caller resumes on its own executor. The plain getters (id, addr,
// bound_sockets, is_closed, remote_id, alpn, source, is_relayed) may be called from
// any thread. One stream half is meant for one task at a time.
//
// Memory per connection: what the peer may send before our reader takes it
// is bounded by the flow-control windows, 1 MiB per stream and 2 MiB for the
// connection at first, growing with the path while the reader keeps up, to
// at most 16 MiB per stream and 24 MiB in all. What we sent and the peer has
// not yet acknowledged stays buffered: write_all waits beyond 4 MiB per
// stream at first, beyond up to 32 MiB on a long fast path. A room's
// connection carries one stream: some 56 MiB at most, and only while a
// transfer keeps a long path full.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "p2p/endpoint_id.hpp"
#include "p2p/port_mapping.hpp"
#include "p2p/relay_url.hpp"

namespace quillmere::p2p {

namespace asio = boost::asio;
using SocketAddr = asio::ip::udp::endpoint;

class Endpoint;

namespace detail {
struct StreamCore;
struct EndpointHandle;
struct ConnHandle;

// For tests: the datagrams an endpoint took in, and of those the ones it
// handed to a connection (or to a connection's hole punching).
struct DatagramCounts {
    std::uint64_t in = 0;
    std::uint64_t handed = 0;
};
asio::awaitable<DatagramCounts> datagram_counts(const Endpoint& ep);
}  // namespace detail

struct EndpointOptions {
    // Protocols this endpoint accepts; empty: it accepts no connection.
    std::vector<std::string> alpns;
    // Relay servers; the first is the home relay that online() waits for.
    std::vector<std::string> relay_urls;
    // Bound on a whole connect(), all paths together.
    std::chrono::milliseconds connect_timeout{10000};
    // Bound on one TLS handshake, either side.
    std::chrono::milliseconds handshake_timeout{10000};
    // A connection that hears nothing for this long is gone.
    std::chrono::milliseconds idle_timeout{30000};
    // Incoming connections being handshaken or waiting in accept() at once.
    std::size_t max_pending_incoming = 64;
    // Extra trusted CA file (PEM) for https relays, beside the system store.
    std::string relay_ca_file;
    // Ask the router for a mapping of the IPv4 port, in the background.
    bool port_mapping = port_mapping_enabled_by_default();
    // Move connections that run over a relay to a direct path when the
    // routers on both sides allow one; the relay stays the fallback.
    bool hole_punching = true;
};

// Where to reach another endpoint.
struct EndpointAddr {
    EndpointId id;
    std::optional<std::string> relay_url;
    std::vector<SocketAddr> direct_addrs;
};

// This endpoint's own reachable addresses.
struct LocalAddr {
    // Local interfaces, the address the relay sees and the router's mapping;
    // IPv4 before IPv6, sorted.
    std::vector<SocketAddr> direct_addrs;
    std::vector<std::string> relay_urls;   // in the order they were added
};

class SendStream {
public:
    // Resolves once every byte is buffered for sending; waits while the
    // stream's buffer is full (peer flow control included).
    asio::awaitable<base::Status> write_all(std::span<const std::uint8_t> data);
    // Ends the sending side; buffered bytes still go out.
    asio::awaitable<base::Status> finish();

private:
    friend struct detail::ConnHandle;
    std::shared_ptr<detail::ConnHandle> conn_;
    std::shared_ptr<detail::StreamCore> stream_;
};

class RecvStream {
public:
    // Exactly n bytes; nullopt when the peer finished the stream before n
    // bytes came (the partial bytes are dropped); an error for anything else.
    asio::awaitable<base::Result<std::optional<base::Bytes>>> read_exact(std::size_t n);

private:
    friend struct detail::ConnHandle;
    std::shared_ptr<detail::ConnHandle> conn_;
    std::shared_ptr<detail::StreamCore> stream_;
};

class Connection {
public:
    // The peer's key as proven in the handshake.
    const EndpointId& remote_id() const;
    const std::string& alpn() const;
    // Where an accepted connection came from, for limits per source: the
    // peer's IP address, or through a relay the peer's id (which the relay
    // proved). Empty for a connection this endpoint made.
    const std::string& source() const;
    // True while the connection runs through a relay; a relayed connection
    // may move to a direct path and back at any time.
    bool is_relayed() const;
    asio::awaitable<base::Result<std::pair<SendStream, RecvStream>>> open_bi();
    // The next stream the peer opened.
    asio::awaitable<base::Result<std::pair<SendStream, RecvStream>>> accept_bi();
    // Closes at once with an application code; unsent data is lost.
    asio::awaitable<void> close(std::uint64_t code, std::string reason);

private:
    friend class Endpoint;
    friend class Incoming;
    std::shared_ptr<detail::ConnHandle> h_;
};

// A connection attempt from a peer, its handshake under way.
class Incoming {
public:
    asio::awaitable<base::Result<Connection>> handshake();

private:
    friend class Endpoint;
    std::shared_ptr<detail::ConnHandle> h_;
};

class Endpoint {
public:
    static asio::awaitable<base::Result<Endpoint>> bind(EndpointOptions options);

    const EndpointId& id() const;
    // True once reachable: home relay connected, or at once without relays.
    asio::awaitable<bool> online(std::chrono::milliseconds timeout) const;
    LocalAddr addr() const;
    std::vector<SocketAddr> bound_sockets() const;
    // Adds a relay to the live endpoint. quic_port is the relay's QUIC port
    // for address discovery, which this relay protocol does not use yet.
    asio::awaitable<base::Status> add_relay(std::string url, std::uint16_t quic_port);
    // Unknown relays are ignored.
    asio::awaitable<void> remove_relay(std::string url);
    bool is_closed() const;
    // Ends every connection and releases the sockets. Waits, within a bound,
    // only for a port mapping the router granted to be removed.
    asio::awaitable<void> close();

    // nullopt once the endpoint is closed.
    asio::awaitable<std::optional<Incoming>> accept();
    // Every direct address at once, and the relay path when one is known; the
    // first handshake to finish wins. An empty alpn offers none.
    asio::awaitable<base::Result<Connection>> connect(EndpointAddr to, std::string alpn);

private:
    friend asio::awaitable<detail::DatagramCounts> detail::datagram_counts(const Endpoint& ep);
    std::shared_ptr<detail::EndpointHandle> h_;
};

}  // namespace quillmere::p2p
