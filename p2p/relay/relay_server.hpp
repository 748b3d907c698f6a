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
    std::chrono::milliseconds auth_timeout{10000};
    // A client that answers nothing, pings included, for this long is dropped.
    std::chrono::milliseconds idle_timeout{30000};
    std::size_t max_clients = 10000;
    std::size_t max_queue_bytes = 4 << 20;  // per client, then datagrams drop
    std::function<void(std::string_view)> log;  // one line per event
};

class RelayServer {
public:
    static base::Result<std::shared_ptr<RelayServer>> start(RelayServerOptions options);
    ~RelayServer();
    std::uint16_t port() const;
    std::size_t client_count() const;
    void stop();

    struct Impl;

private:
    explicit RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere::p2p::relay
