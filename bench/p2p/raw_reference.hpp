#pragma once
// The yardstick for the endpoint's figures: ngtcp2 + GnuTLS driven by hand on
// one thread, both ends in one loop over two loopback UDP sockets, with the
// same mutual Ed25519 authentication and packet size as the endpoint, and
// nothing else (no runtime, no coroutines, no buffering of our own).
#include <cstddef>

namespace p2pbench {

// One handshake, both ends established; milliseconds.
double raw_handshake_ms();
// One stream of `bytes` (client to server, ended by FIN) on a fresh
// connection; seconds of the transfer alone.
double raw_stream_seconds(std::size_t bytes);

}  // namespace p2pbench
