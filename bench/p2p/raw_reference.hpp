#pragma once
// The yardstick for the endpoint's figures: ngtcp2 + GnuTLS driven by hand on
// one thread, both ends in one loop over two loopback UDP sockets, with the
// same mutual Ed25519 authentication and packet size as the endpoint, and
// nothing else (no runtime, no coroutines, no buffering of our own).
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace p2pbench {

// Where the reference's QUIC settings may differ from its loopback ones.
struct RawOptions {
    // ngtcp2's BBR; its default Cubic else.
    bool bbr = false;
    // Flow-control windows: the initial ones, per stream and connection, and
    // the bounds of their auto-tuning.
    std::uint64_t stream_window = 1 << 20, conn_window = 2 << 20;
    std::uint64_t max_stream_window = 8 << 20, max_conn_window = 12 << 20;
};

// Two UDP sockets that the caller made (in network namespaces of its own,
// say), each bound to its address; the reference takes them over.
struct RawSockets {
    int client = -1, server = -1;
    sockaddr_in client_addr{}, server_addr{};
};

struct RawStream {
    double seconds = 0;  // the transfer alone
    // The sender's RTT estimates at the end, under the transfer's load.
    double smoothed_rtt_ms = 0, min_rtt_ms = 0;
};

// One handshake, both ends established; milliseconds.
double raw_handshake_ms();
// One stream of `bytes` (client to server, ended by FIN) on a fresh
// connection; seconds of the transfer alone.
double raw_stream_seconds(std::size_t bytes);
// The same over the caller's sockets, with `options`.
RawStream raw_stream(std::size_t bytes, RawSockets sockets, const RawOptions& options);

}  // namespace p2pbench
