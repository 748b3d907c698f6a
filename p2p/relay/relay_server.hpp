#pragma once
// The relay server: accepts WebSocket clients, makes each prove its endpoint
// key, then forwards datagram messages between clients by endpoint id. It
// never sees inside the QUIC packets it carries.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillmere::p2p::relay {

struct RelayServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    // TLS (wss) when both are set: PEM files.
    std::string tls_cert_file;
    std::string tls_key_file;
    // From the TCP connect to the key proof.
    std::chrono::milliseconds auth_timeout{5000};
    // A client that answers nothing, pings included, for this long is dropped.
    std::chrono::milliseconds idle_timeout{30000};
    // Logged-in clients in all: as many as the descriptor limit and memory
    // allow, and no more than this when it is not 0.
    std::size_t max_clients = 0;
    // Logged-in clients from one IPv4 address or IPv6 /64: more than a
    // household or an office of a few dozen people, with their rooms and
    // agents, holds.
    std::size_t max_clients_per_address = 256;
    // Connections that have not proven a key yet, in all and from one address;
    // a new one beyond either pushes out an older one that has not started
    // its login exchange.
    std::size_t max_pending = 512;
    std::size_t max_pending_per_address = 32;
    std::size_t max_queue_bytes = 4 << 20;         // per client, then datagrams drop
    std::size_t max_total_queue_bytes = 64 << 20;  // all clients together
    // A client that takes nothing of what is sent to it for this long is dropped.
    std::chrono::milliseconds stall_timeout{5000};
    std::function<void(std::string_view)> log;  // one line per event
};

class RelayServer {
public:
    static base::Result<std::shared_ptr<RelayServer>> start(RelayServerOptions options);
    ~RelayServer();
    std::uint16_t port() const;
    std::size_t client_count() const;
    // Logged-in clients it takes in all, as sized at start.
    std::size_t client_limit() const;
    // Closes every connection; called off the runtime, it also waits a little
    // for their sessions to end.
    void stop();

    struct Impl;

private:
    explicit RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere::p2p::relay
